# The close-on-exec sweep: every open descriptor from 3 up (from 0 with
# std = TRUE), not only those that a walk from 0 reaches, so the standard
# streams stay inheritable and system() children still get them. Leans on
# zendrel/fd.cpp (close_range, or a walk of the open descriptors).
disable_fd_inheritance <- function(std = FALSE) {
  std <- check_flag(std, "std")
  failed <- .Call(C_fd_cloexec_all, if (std) 0L else 3L)
  if (length(failed) > 0L) {
    warning(if (anyNA(failed)) {
      "could not list the open descriptors; none was marked close-on-exec"
    } else {
      sprintf("could not mark descriptor%s %s close-on-exec",
              if (length(failed) > 1L) "s" else "", paste(failed, collapse = ", "))
    }, call. = FALSE)
  }
  invisible(failed)
}
