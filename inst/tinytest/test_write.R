source("helpers.R")
source("child_helpers.R")

# Writes reach the descriptor: a file that an R connection holds open.
path <- tempfile()
con <- file(path, open = "wb")
fd <- fd_of(path)
expect_equal(write_fd(fd, charToRaw("hello ")), 6L)
expect_equal(write_fd(as.double(fd), charToRaw("world")), 5L)
expect_equal(write_fd(fd, raw(0)), 0L)
close(con)
expect_equal(readLines(path, warn = FALSE), "hello world")
unlink(path)

# A descriptor that is not open: said in the function's own words, before
# the routine is called.
expect_equal(error_of(write_fd(987L, raw(1))), "`fd` (987) is not an open descriptor")

# Argument checks name the argument and stop before the call.
for (value in not_fd) {
  expect_error(write_fd(value, raw(1)), "`fd` must be", fixed = TRUE,
               info = deparse(value))
}
for (value in list(NULL, "abc", 1:3, list(as.raw(1)), NA, character(0))) {
  expect_error(write_fd(2L, value), "`data` must be a raw vector",
               fixed = TRUE, info = deparse(value))
}
