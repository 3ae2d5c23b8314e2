# Output sent to a file: for a block of code (with_output_file()) or until
# the calling function returns (local_output_file()). Both take the same
# steps (output_file_steps: the file opened first, let go last; the
# scope's own steps for the rest) through the same driver: C_scope_run
# for the block, its two halves (scope_begin() and scope_end()) for the
# frame, so they cannot drift apart.

with_output_file <- function(to, code,
                             stream = c("stdout", "stderr", "both"),
                             append = FALSE, echo = FALSE, path) {
  if (!missing(path)) return(eval.parent(with_new_name(sys.call(), sys.function(), "path", "to")))
  scope <- output_file_scope(to, stream, append, echo)
  run <- .Call(C_scope_run, scope, environment(), scope$steps, FALSE)
  if (run$visible) run$value else invisible(run$value)
}

local_output_file <- function(to, stream = c("stdout", "stderr", "both"),
                              append = FALSE, echo = FALSE,
                              .local_envir = parent.frame(), path) {
  if (!missing(path)) {
    # Called again with the caller's frame given, from an environment of
    # its own: an evaluation in the caller's frame itself would take the
    # exit code that belongs to the caller.
    call <- with_new_name(sys.call(), sys.function(), "path", "to")
    call$.local_envir <- .local_envir
    return(eval(call, new.env(parent = parent.frame())))
  }
  scope <- output_file_scope(to, stream, append, echo)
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
  # exit code, so that nested changes unwind in reverse order. Twice: R
  # runs exit code with interrupts as the frame had them, and may take one
  # before the first call has held them off; the jump that interrupt makes
  # runs the rest of the frame's exit code, the second call, which ends
  # the scope (or does nothing, if the first did).
  end <- bquote(.(scope_end)(.(scope)))
  do.call(base::on.exit, list(end, TRUE, FALSE), envir = .local_envir)
  do.call(base::on.exit, list(end, TRUE, FALSE), envir = .local_envir)
  scope_begin(scope)
  invisible(scope$path)
}

output_file_scope <- function(path, stream, append, echo) {
  path <- check_path(path, "to")
  stream <- check_stream(stream)
  append <- check_flag(append, "append")
  scope <- new_scope(echo = check_flag(echo, "echo"))
  scope$path <- path
  scope$stream <- stream
  scope$append <- append
  # A block's scope takes its messages where it takes standard error; a
  # frame's has no handler to take them with (the stderr steps' message
  # step is for C_scope_run's calling handler alone).
  scope$steps <- if (stream != "stdout") {
    output_file_steps_stderr
  } else if (scope$echo) {
    output_file_steps_echo
  } else {
    output_file_steps
  }
  scope
}

# What C_scope_run calls for a file (see scope_steps()): the file opened
# first (its descriptor the streams' target), and let go last. Both
# streams go into one open file: one file position, the true order.
output_file_steps <- scope_steps(
  open = function(scope) {
    fd <- scope_file(scope, scope$path, scope$append)
    scope$targets <- switch(scope$stream,
      stdout = scope_targets(stdout = fd),
      stderr = scope_targets(stderr = fd),
      both = scope_targets(fd, fd))
  },
  release = forget_scope_file)
output_file_steps_stderr <- c(output_file_steps, list(message = take_message))
# With echo, R's messages and warnings wait for the echo of what was
# written before them (keep_console_order()).
output_file_steps_echo <- c(output_file_steps, list(condition = function(condition, scope) {
  if (inherits(condition, c("message", "warning"))) keep_console_order(scope)
}))
