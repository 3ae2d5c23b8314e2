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
  .Call(zendrel_write, fd, data)
}
