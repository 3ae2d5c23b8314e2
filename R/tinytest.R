# tinytest expectations for what a call writes to descriptor 1 or 2: the
# output of compiled code and child programs, which tinytest's own
# expect_stdout() (a sink) cannot see. Registered as a tinytest extension
# when the package loads.

expect_fd_stdout <- function(current, pattern, ..., info = NA_character_) {
  fd_expectation(substitute(current), parent.frame(), "stdout", pattern, info,
                 sys.call(sys.parent(1)), ...)
}

expect_fd_stderr <- function(current, pattern, ..., info = NA_character_) {
  fd_expectation(substitute(current), parent.frame(), "stderr", pattern, info,
                 sys.call(sys.parent(1)), ...)
}

fd_expectation <- function(expr, envir, stream, pattern, info, call, ...) {
  if (!is.character(pattern) || length(pattern) != 1L || is.na(pattern)) {
    stop_arg("pattern", "a single string", pattern)
  }
  # Matched as tinytest's expect_stdout() matches: the lines joined by
  # newlines, without a final newline.
  text <- sub("\n$", "", capture_fd_output(eval(expr, envir), stream = stream,
                                           output = "text"))
  ok <- grepl(pattern, text, ...)
  diff <- if (ok) NA_character_ else {
    sprintf("Expected %s output matching '%s', got %s", stream, pattern,
            if (nzchar(text)) encodeString(text, quote = "'") else "none")
  }
  tinytest::tinytest(ok, call = call, diff = diff,
                     short = if (ok) NA_character_ else "data", info = info)
}

.onLoad <- function(libname, pkgname) {
  if (requireNamespace("tinytest", quietly = TRUE)) {
    tinytest::register_tinytest_extension(pkgname, c("expect_fd_stdout", "expect_fd_stderr"))
  }
}
