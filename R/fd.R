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
