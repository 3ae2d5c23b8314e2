# The installed library, for R processes that load it without attaching the
# package (dyn.load() and the registered routines).
client_path <- function() {
  file.path(system.file("libs", .Platform$r_arch, package = "zendrel",
                        mustWork = TRUE),
            paste0("client", .Platform$dynlib.ext))
}

write_fd <- function(fd, data) {
  fd <- check_fd(fd)
  data <- check_raw(data, "data")
  # R's SIGPIPE handler would turn a write to a pipe whose reader has gone
  # into "ignoring SIGPIPE signal"; held off, the write fails with EPIPE
  # and the routine reports it in its own words.
  held <- .Call(zendrel_sigpipe_hold)
  on.exit(.Call(zendrel_sigpipe_release, held))
  # By the routine's registered address: R's checks take the package's
  # first library (zendrel) as its own and client's symbols for another
  # package's.
  .Call(zendrel_write$address, fd, data)
}
