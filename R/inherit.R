# The close-on-exec sweep: every open descriptor from 3 up (from 0 with
# std = TRUE), not only those that a walk from 0 reaches, so the standard
# streams stay inheritable and system() children still get them. Leans on
# zendrel/fd.cpp (close_range, or a walk of the open descriptors).
disable_fd_inheritance <- function(std = FALSE) {
  std <- check_flag(std, "std")
  result <- .Call(C_fd_cloexec_all, if (std) 0L else 3L)
  if (!failed(result)) return(invisible(result))
  warning(failure_condition(result))
  # What the function has always returned: the descriptors not marked, NA
  # where none could be found.
  invisible(if (result$reason == "no_fd_list") NA_integer_ else result$at)
}
