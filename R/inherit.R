disable_fd_inheritance <- function() {
  .Call(zendrel_disable_inheritance)
  invisible(NULL)
}
