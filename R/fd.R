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

system_error <- function(text, code) {
  stop(sprintf("%s (system error %d, %s)", text, code,
               .Call(C_system_error_text, code)), call. = FALSE)
}

# A private copy of fd: close-on-exec, numbered 3 or more.
private_copy <- function(fd, what) {
  copy <- .Call(C_fd_dup, fd, 3L)
  if (copy < 0L) system_error(what, -copy)
  copy
}

close_fd <- function(fd) invisible(.Call(C_fd_close, fd))

# Whether stream `which` is open; an error if it is open but not for
# writing, or if its status cannot be told (only a descriptor that is not
# open makes the check fail with EBADF: any other failure says nothing of
# whether it is open, and the stream is left as it is).
check_stream_writable <- function(which) {
  state <- .Call(C_fd_status, which)
  if (state < 0L && state != -seam$errno[["not_open"]]) {
    system_error(sprintf("Cannot tell whether %s is open (its status check failed); it was left as it is",
                         names(std_streams)[which]), -state)
  }
  if (read_only(state)) stream_read_only(which)
  state >= 0L
}

# Whether a status of C_fd_status is that of an open descriptor that is
# open for reading only.
read_only <- function(state) {
  state >= 0L && bitwAnd(state, seam$status[["access"]]) == seam$status[["read_only"]]
}

stream_read_only <- function(which, fd = which) {
  stop(sprintf("cannot reroute %s: descriptor %d is open for reading only, not for writing%s",
               names(std_streams)[which], fd,
               if (fd == which) " (R may be reading its input from it)" else ""),
       call. = FALSE)
}

# A descriptor given by the caller: open, and open for writing where it is
# to be written to.
check_open_fd <- function(fd, writing_for = NULL) {
  state <- .Call(C_fd_status, fd)
  if (state == -seam$errno[["not_open"]]) {
    stop(sprintf("`fd` (%d) is not an open descriptor", fd), call. = FALSE)
  }
  if (state < 0L) {
    system_error(sprintf("Cannot tell whether descriptor %d is open (its status check failed)", fd), -state)
  }
  if (!is.null(writing_for) && read_only(state)) {
    stream_read_only(writing_for, fd)
  }
  invisible(fd)
}

# Opens a file for a stream: created (mode 0644 less the umask), emptied or
# appended to; a private descriptor.
open_output <- function(path, append, name) {
  fd <- .Call(C_fd_open_output, path, append)
  # The name as it can be shown, whatever its bytes.
  if (fd < 0L) system_error(sprintf("Cannot open new %s file `%s`", name, shorten(path, Inf)), -fd)
  fd
}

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
  # By the routine's registered address: R's checks take the package's
  # first library (zendrel) as its own and client's symbols for another
  # package's.
  tryCatch(.Call(zendrel_write$address, fd, data), error = function(e) {
    stop(in_own_words(e, sprintf("cannot write to descriptor %d", fd)))
  })
}

# The error of a contract routine, in the R function's words: what failed,
# then the system's explanation, without the routine's source location.
in_own_words <- function(e, what) {
  text <- conditionMessage(e)
  why <- regmatches(text, regexpr("\\(system error [0-9]+, [^)]*\\)", text))
  simpleError(if (length(why)) paste(what, why) else what)
}
