# Rerouting descriptors 1 and 2. R's own connections buffer their output in C
# stdio, so every reroute and restore flushes them first: what R printed
# before lands where it was meant to go, and nothing printed inside a scope
# is left in a buffer when the scope closes.

flush_std <- function() {
  flush(stdout())
  flush(stderr())
}

set_stdout <- function(fd, drop = FALSE) {
  fd <- check_fd(fd)
  drop <- check_flag(drop, "drop")
  flush_std()
  invisible(.Call(zendrel_set_stdout, fd, drop))
}

set_stderr <- function(fd, drop = FALSE) {
  fd <- check_fd(fd)
  drop <- check_flag(drop, "drop")
  flush_std()
  invisible(.Call(zendrel_set_stderr, fd, drop))
}

set_stdout_file <- function(path) {
  path <- check_path(path)
  flush_std()
  invisible(.Call(zendrel_set_stdout_to_file, path))
}

set_stderr_file <- function(path) {
  path <- check_path(path)
  flush_std()
  invisible(.Call(zendrel_set_stderr_to_file, path))
}

check_stream <- function(stream) {
  check_choice(stream, "stream", c("stdout", "stderr", "both"))
}

with_output_file <- function(path, code,
                             stream = c("stdout", "stderr", "both")) {
  path <- check_path(path)
  stream <- check_stream(stream)
  saved <- list()
  # Registered before the first reroute and reading `saved` as it stands when
  # the scope exits, so that every stream rerouted so far is put back whether
  # code returns, fails or is interrupted. Each reroute and the record of its
  # copy happen with interrupts held off, so no copy goes unrecorded.
  on.exit(restore_streams(saved), add = TRUE)
  suspendInterrupts({
    if (stream == "stderr") {
      saved$stderr <- set_stderr_file(path)
    } else {
      saved$stdout <- set_stdout_file(path)
      if (stream == "both") saved$stderr <- join_stderr_to_stdout()
    }
  })
  code
}

# Points standard error at the open file description of standard output, so
# that the two share one file offset and never overwrite each other. Returns
# the copy of the old standard error.
join_stderr_to_stdout <- function() {
  # A reroute of a stream to its own number leaves the stream as it is and
  # returns a copy of it.
  copy <- set_stdout(1L)
  tryCatch(set_stderr(copy), error = function(e) {
    # Rerouting standard output to its own copy changes nothing but closes
    # the copy.
    .Call(zendrel_set_stdout, copy, TRUE)
    stop(e)
  })
}

restore_streams <- function(saved) {
  flush_std()
  failure <- NULL
  if (!is.null(saved$stderr)) {
    failure <- tryCatch({
      .Call(zendrel_set_stderr, saved$stderr, TRUE)
      NULL
    }, error = identity)
  }
  if (!is.null(saved$stdout)) .Call(zendrel_set_stdout, saved$stdout, TRUE)
  if (!is.null(failure)) stop(failure)
  invisible(NULL)
}

capture_fd_output <- function(code, stream = c("stdout", "stderr", "both")) {
  stream <- check_stream(stream)
  # A file, not a pipe: a pipe read by this same process would block the
  # writer as soon as it filled up.
  path <- tempfile("zendrel-capture-")
  on.exit(unlink(path), add = TRUE)
  with_output_file(path, code, stream = stream)
  readLines(path, warn = FALSE)
}
