source("helpers.R")

# The sweep marks 0-2 and the descriptors R holds open, so a child program
# does not inherit them; without the sweep it does.
swept <- child_eval({
  path <- tempfile()
  con <- file(path, "w")
  fd <- fd_of(path)
  listing <- function() {
    as.integer(capture_fd_output(system("ls /proc/self/fd")))
  }
  before <- listing()
  marked_before <- close_on_exec(fd)
  result <- disable_fd_inheritance()
  after <- listing()
  again <- disable_fd_inheritance()
  list(fd = fd, before = before, after = after, result = result,
       again = again, marked_before = marked_before,
       marked = vapply(c(0:2, fd), close_on_exec, NA))
})
expect_false(swept$marked_before)
expect_true(swept$fd %in% swept$before)
expect_false(swept$fd %in% swept$after)
expect_null(swept$result)
expect_null(swept$again)
expect_equal(swept$marked, c(TRUE, TRUE, TRUE, TRUE))
