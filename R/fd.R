# Descriptors and their checks: the standard streams, private copies,
# opening files for streams, flushing what R and C stdio hold, the system's
# errors in the functions' own words; and write_fd() and client_path().
# Leans on zendrel/fd.cpp (through C_ routines) and, for writing, on the
# contract's routine.

std_streams <- c(stdout = 1L, stderr = 2L)

closed_stream <- structure(NA_integer_, class = "zendrel_closed_stream")

flush_std <- function() {
  flush(stdout())
  flush(stderr())
  .Call(C_flush_stdio)
}

# A private copy of fd: close-on-exec, numbered 3 or more; `what` says
# what cannot be done without it.
private_copy <- function(fd, what) {
  copy <- .Call(C_fd_dup, fd, 3L)
  if (failed(copy)) stop(failure_condition(copy, what = what))
  copy
}

# NULL, or the failure of close (which a caller that wrote to fd reports).
close_fd <- function(fd) invisible(.Call(C_fd_close, fd))

# Whether stream `which` is open; an error if it is open but not for
# writing, or if its status cannot be told (only a descriptor that is not
# open makes the check fail with EBADF: any other failure says nothing of
# whether it is open, and the stream is left as it is).
check_stream_writable <- function(which) {
  state <- .Call(C_fd_status, which)
  if (failed(state)) stop(failure_condition(state, names(std_streams)[which]))
  if (read_only(state)) stream_read_only(which)
  state != seam$status[["not_open"]]
}

# Whether a status of C_fd_status (not a failure) is that of an open
# descriptor that is open for reading only.
read_only <- function(state) {
  state >= 0L && bitwAnd(state, seam$status[["access"]]) == seam$status[["read_only"]]
}

stream_read_only <- function(which, fd = which) {
  stop(failure_condition(failure("stream_read_only", at = which), fd = fd))
}

# A descriptor given by the caller: open, and open for writing where it is
# to be written to.
check_open_fd <- function(fd, writing_for = NULL) {
  state <- .Call(C_fd_status, fd)
  if (failed(state)) stop(failure_condition(state, sprintf("descriptor %d", fd)))
  if (state == seam$status[["not_open"]]) {
    stop(sprintf("`fd` (%d) is not an open descriptor", fd), call. = FALSE)
  }
  if (!is.null(writing_for) && read_only(state)) {
    stream_read_only(writing_for, fd)
  }
  invisible(fd)
}

# Opens a file for a stream: created (mode 0644 less the umask), emptied or
# appended to; a private descriptor. `name`: the argument that gave it.
open_output <- function(path, append, name = "to") {
  fd <- .Call(C_fd_open_output, path, append)
  if (failed(fd)) stop(failure_condition(fd, file_where(path, name)))
  fd
}

# The routines of the contract's library (client) that the R functions
# call, as .Call(client$name, ...) beside the package's own
# .Call(C_name, ...): by their registered addresses (filled in when the
# package loads, R/zzz.R), as R's checks take the package's first library
# (zendrel) as its own, and a .Call of client's symbols for a call into
# another package.
client <- new.env(parent = emptyenv())

# The installed library, for R processes that load it without attaching the
# package (dyn.load() and the registered routines).
client_path <- function() {
  libs <- system.file("libs", package = "zendrel", mustWork = TRUE)
  if (nzchar(.Platform$r_arch)) libs <- file.path(libs, .Platform$r_arch)
  file.path(libs, paste0("client", .Platform$dynlib.ext))
}

write_fd <- function(fd, data) {
  fd <- check_fd(fd)
  data <- check_raw(data, "data")
  check_open_fd(fd)
  # What R and C stdio hold goes first, so that bytes written here keep
  # their place after output printed before.
  flush_std()
  # R's SIGPIPE handler would turn a write to a pipe whose reader has gone
  # into "ignoring SIGPIPE signal"; held off, the write fails with EPIPE
  # and the routine reports it in its own words.
  held <- .Call(C_sigpipe_hold)
  on.exit(.Call(C_sigpipe_release, held))
  tryCatch(.Call(client$write, fd, data), error = function(e) {
    stop(contract_error(e, sprintf("cannot write to descriptor %d", fd)))
  })
}
