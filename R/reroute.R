# Rerouting descriptors 1 and 2 by hand (set_stdout() and friends), with
# the promise that the old streams come back exactly as they were: open on
# what they referred to, or closed if they were closed. Leans on the
# descriptor helpers of fd.R and on the contract's routines; the scoped
# forms are in scope.R.
#
# How it is kept:
# - The copy of an old stream is close-on-exec and numbered 3 or more, so a
#   child started inside a scope never holds R's original stream (it would
#   keep a pipe reading from R open long after the scope), and it cannot be
#   taken for a standard stream. A stream that was closed has no copy: a
#   marker (closed_stream) stands for it, and putting it back closes the
#   stream again.
# - The descriptor that a stream is pointed at is consumed, unless it is a
#   standard stream itself (set_stderr(1), the shell's 2>&1), which is
#   copied first so that it stays open.
# - A stream that is open but not for writing (a script read on descriptor
#   1, say) is left alone: rerouting it would take R's input away.
# - R's connections and C stdio are flushed before every change, so that
#   what was printed lands where the stream pointed when it was printed.

# Points standard stream `which` at fd (consumed) with the library client's
# routine, letting the old stream go.
client_set_std <- function(which, fd) {
  if (which == 1L) .Call(client$set_stdout, fd, TRUE) else .Call(client$set_stderr, fd, TRUE)
}

# Points stream `which` at `fd` (NA: closes the stream), consumed on
# success, keeping a copy of the old stream unless drop. On failure fd is
# closed only if it is ours (a file or copy made here). Returns the copy,
# the closed-stream marker if the stream was closed, or NULL when dropped.
reroute <- function(which, fd, drop = FALSE, ours = TRUE) {
  # Opened (or copied) before the old stream is copied, so that a failure
  # there leaves nothing behind.
  force(fd)
  name <- names(std_streams)[which]
  release <- function(e) {
    if (ours && !is.na(fd)) close_fd(fd)
    stop(e)
  }
  open <- tryCatch(check_stream_writable(which), error = release)
  saved <- NULL
  if (!drop) {
    saved <- if (open) {
      tryCatch(private_copy(which, paste("cannot reroute", name)), error = release)
    } else {
      closed_stream
    }
  }
  if (is.na(fd)) {
    if (open) close_fd(which)
  } else {
    tryCatch(client_set_std(which, fd), error = function(e) {
      if (!is.null(saved) && !is.na(saved)) close_fd(saved)
      release(contract_error(e, paste("cannot reroute", name)))
    })
  }
  saved
}

# A caller's descriptor for a stream: the closed-stream marker (close it),
# the stream itself (nothing changes), another standard stream (copied, so
# that it stays open), or any other descriptor (consumed).
set_std <- function(which, fd, drop) {
  fd <- check_fd(fd, allow_closed = TRUE)
  drop <- check_flag(drop, "drop")
  if (!is.na(fd)) check_open_fd(fd, writing_for = which)
  flush_std()
  if (!is.na(fd) && fd == which) {
    check_stream_writable(which)
    copy <- if (!drop) private_copy(which, paste("cannot reroute", names(std_streams)[which]))
    return(invisible(copy))
  }
  ours <- !is.na(fd) && fd <= 2L
  if (ours) fd <- private_copy(fd, paste("cannot reroute", names(std_streams)[which]))
  invisible(reroute(which, fd, drop, ours = ours))
}

set_stdout <- function(fd, drop = FALSE) set_std(1L, fd, drop)

set_stderr <- function(fd, drop = FALSE) set_std(2L, fd, drop)

set_std_file <- function(which, path, append) {
  path <- check_path(path, "to")
  append <- check_flag(append, "append")
  check_stream_writable(which)
  flush_std()
  invisible(reroute(which, open_output(path, append)))
}

set_stdout_file <- function(to, append = FALSE, path) {
  if (!missing(path)) return(eval.parent(with_new_name(sys.call(), sys.function(), "path", "to")))
  set_std_file(1L, to, append)
}

set_stderr_file <- function(to, append = FALSE, path) {
  if (!missing(path)) return(eval.parent(with_new_name(sys.call(), sys.function(), "path", "to")))
  set_std_file(2L, to, append)
}

