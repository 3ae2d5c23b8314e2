# Arguments and values that were renamed so that one word means one thing
# across the package are still accepted by their old names, with the same
# result, and arguments given by position keep their places.

source("helpers.R")

# output = "text" is the old name of output = "string".
for (stream in c("stdout", "both", "separate")) {
  write <- function() {
    cat("a\n\nno newline")
    if (stream != "stdout") system("echo err >&2")
  }
  expect_identical(capture_fd_output(write(), stream = stream, output = "text"),
                   capture_fd_output(write(), stream = stream, output = "string"), info = stream)
}
expect_identical(capture_fd_result(cat("x"), output = "text")$output, "x")

# `path` is the old name of `to` for the functions that write to a file.
log <- tempfile()
old <- list(
  named_code = function() with_output_file(path = log, code = cat("one\n")),
  code_by_position = function() with_output_file(path = log, cat("one\n")),
  stream_by_position = function() with_output_file(path = log, {
    cat("one\n")
    system("echo two >&2")
  }, "both"),
  partial_name = function() with_output_file(pa = log, cat("one\n")),
  local = function() {
    (function() {
      local_output_file(path = log, stream = "both")
      cat("one\n")
    })()
  },
  local_stream_by_position = function() {
    (function() {
      local_output_file(path = log, "both")
      system("echo one >&2")
    })()
  })
expected <- list(stream_by_position = c("one", "two"))
for (name in names(old)) {
  unlink(log)
  old[[name]]()
  want <- if (is.null(expected[[name]])) "one" else expected[[name]]
  expect_equal(readLines(log), want, info = name)
}
seen <- withVisible(with_output_file(path = log, invisible(7)))
expect_identical(seen, list(value = 7, visible = FALSE))
expect_identical(withVisible(with_output_file(path = log, 7)), list(value = 7, visible = TRUE))
expect_error(with_output_file(to = log, path = log, 1), "`path` is the old name of `to`", fixed = TRUE)
expect_error(with_output_file(path = NA_character_, 1), "`to` must be", fixed = TRUE)
unlink(log)

# set_stdout_file() and set_stderr_file() move descriptor 1 or 2: in a
# child process.
by_hand <- child_eval({
  out <- tempfile()
  err <- tempfile()
  saved_out <- set_stdout_file(path = out)
  saved_err <- set_stderr_file(path = err, TRUE)
  system("echo to out; echo to err >&2")
  set_stdout(saved_out, drop = TRUE)
  set_stderr(saved_err, drop = TRUE)
  list(out = readLines(out), err = readLines(err))
})
expect_equal(by_hand, list(out = "to out", err = "to err"))
