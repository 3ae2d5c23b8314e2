# Output sent to a file: for a block of code (with_output_file()) or until
# the calling function returns (local_output_file()). Both share one setter
# (output_file_open) and one restorer (scope_end, scope.R), so they cannot
# drift apart.

with_output_file <- function(path, code,
                             stream = c("stdout", "stderr", "both"),
                             append = FALSE, echo = FALSE) {
  path <- check_path(path)
  stream <- check_stream(stream)
  append <- check_flag(append, "append")
  echo <- check_flag(echo, "echo")
  scope <- new_scope()
  on.exit(scope_end(scope))
  output_file_open(scope, path, stream, append, echo)
  code
}

local_output_file <- function(path, stream = c("stdout", "stderr", "both"),
                              append = FALSE, echo = FALSE,
                              .local_envir = parent.frame()) {
  path <- check_path(path)
  stream <- check_stream(stream)
  append <- check_flag(append, "append")
  echo <- check_flag(echo, "echo")
  if (!is.environment(.local_envir)) {
    stop_arg(".local_envir", "an environment (the frame to restore on exit of)", .local_envir)
  }
  scope <- new_scope()
  # Registered before anything changes, and ahead of the frame's other
  # exit code, so that nested changes unwind in reverse order.
  do.call(base::on.exit, list(bquote(.(scope_end)(.(scope))), TRUE, FALSE),
          envir = .local_envir)
  output_file_open(scope, path, stream, append, echo)
  invisible(path)
}

# Both streams into one open file: one file position, the true order.
output_file_open <- function(scope, path, stream, append, echo) {
  fd <- scope_file(scope, path, append)
  targets <- switch(stream,
    stdout = c(fd, target_none),
    stderr = c(target_none, fd),
    both = c(fd, fd))
  scope_open(scope, targets, echo)
}
