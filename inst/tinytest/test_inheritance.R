source("helpers.R")

# disable_fd_inheritance() marks every open descriptor from 3 up, also those
# above gaps in the numbering, and leaves 0-2 alone, so that system()
# children still get their standard streams.
swept <- child_eval({
  paths <- replicate(12, tempfile())
  cons <- lapply(paths, function(p) file(p, "w"))
  fds <- vapply(paths, fd_of, 0L)
  # Gaps below the highest ones, as closed connections leave them.
  for (k in 2:8) close(cons[[k]])
  open_fds <- fds[-(2:8)]
  listing <- function() as.integer(capture_fd_output(system("ls /proc/$$/fd")))
  before <- listing()
  result <- disable_fd_inheritance()
  after <- listing()
  echo <- capture_fd_output(status <- system("echo hi"))
  std_marked <- vapply(0:2, close_on_exec, NA)
  disable_fd_inheritance(std = TRUE)
  list(open_fds = open_fds, before = before, after = after, result = result,
       echo = echo, status = status, std_marked = std_marked,
       all_marked = vapply(c(0:2, open_fds), close_on_exec, NA))
})
expect_true(all(swept$open_fds %in% swept$before))
expect_equal(intersect(swept$open_fds, swept$after), integer(0))
expect_equal(swept$result, integer(0))
expect_equal(swept$echo, "hi")
expect_equal(swept$status, 0L)
expect_equal(swept$std_marked, c(FALSE, FALSE, FALSE))
expect_true(all(swept$all_marked))
expect_error(disable_fd_inheritance(std = NA), "`std` must be TRUE or FALSE")

# The library's own sweep routine keeps its walk: 0-2 are marked, and from
# 16 up it ends at the first gap.
walk <- child_eval({
  con <- file(tempfile(), "w")
  fd <- fd_of(summary(con)$description)
  .Call(zendrel:::zendrel_disable_inheritance)
  list(fd = fd, marked = vapply(c(0:2, fd), close_on_exec, NA))
})
expect_true(walk$fd < 16)
expect_equal(walk$marked, c(TRUE, TRUE, TRUE, TRUE))
