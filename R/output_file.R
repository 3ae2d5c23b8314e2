# Output sent to a file: for a block of code (with_output_file()) or until
# the calling function returns (local_output_file()). Both share one setter
# (output_file_steps$open) and one restorer (scope_close and scope_release,
# scope.R), so they cannot drift apart.

with_output_file <- function(path, code,
                             stream = c("stdout", "stderr", "both"),
                             append = FALSE, echo = FALSE) {
  scope <- output_file_scope(path, stream, append, echo)
  run <- .Call(C_scope_run, scope, environment(),
               if (scope$stream == "stdout") output_file_steps else output_file_steps_stderr, FALSE)
  if (run$visible) run$value else invisible(run$value)
}

local_output_file <- function(path, stream = c("stdout", "stderr", "both"),
                              append = FALSE, echo = FALSE,
                              .local_envir = parent.frame()) {
  scope <- output_file_scope(path, stream, append, echo)
  if (!is.environment(.local_envir)) {
    stop_arg(".local_envir", "an environment (the frame to restore on exit of)", .local_envir)
  }
  # Only a running function's frame has an exit to put the streams back
  # at: at the top level (a script's line, the console) or in an
  # environment of its own, they would stay rerouted for the session.
  if (!any(vapply(sys.frames(), identical, NA, .local_envir))) {
    stop(if (identical(.local_envir, globalenv())) {
      "local_output_file() at the top level would reroute the streams for the rest of the session; use with_output_file(path, code) there, or call it inside a function"
    } else {
      "`.local_envir` must be the frame of a running function (the streams are put back when it returns), not an environment of its own"
    }, call. = FALSE)
  }
  # Registered before anything changes, and ahead of the frame's other
  # exit code, so that nested changes unwind in reverse order.
  do.call(base::on.exit, list(bquote(.(local_end)(.(scope))), TRUE, FALSE),
          envir = .local_envir)
  suspendInterrupts(output_file_steps$open(scope))
  invisible(scope$path)
}

local_end <- function(scope) {
  failure <- .Call(C_scope_end_held, scope, scope_end)
  if (inherits(failure, "error")) stop(failure)
}

output_file_scope <- function(path, stream, append, echo) {
  scope <- new_scope()
  scope$path <- check_path(path)
  scope$stream <- check_stream(stream)
  scope$append <- check_flag(append, "append")
  scope$echo <- check_flag(echo, "echo")
  scope
}

# What C_scope_run calls for a file (see scope.R). Both streams go
# into one open file: one file position, the true order.
output_file_steps <- list(
  open = function(scope) {
    fd <- scope_file(scope, scope$path, scope$append)
    targets <- switch(scope$stream,
      stdout = scope_targets(stdout = fd),
      stderr = scope_targets(stderr = fd),
      both = scope_targets(fd, fd))
    scope_open(scope, targets, scope$echo)
  },
  close = function(scope) scope_close(scope),
  failed = NULL,
  abandon = function(scope) scope_close(scope),
  release = function(scope) scope_release(scope))
output_file_steps_stderr <- c(output_file_steps, list(message = take_message))
