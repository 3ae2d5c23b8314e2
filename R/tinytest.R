# tinytest expectations for what a call writes to descriptor 1 or 2: the
# output of compiled code and child programs, which tinytest's own
# expect_stdout() (a sink) cannot see. Leans on capture (capture.R);
# registered as a tinytest extension only once tinytest is loaded (zzz.R),
# so that loading zendrel loads nothing else.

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
  ok <- tryCatch(grepl(pattern, text, ...), error = function(e) {
    stop(sprintf("`pattern` cannot be matched: %s", conditionMessage(e)), call. = FALSE)
  }, warning = function(w) {
    stop(sprintf("`pattern` cannot be matched: %s", conditionMessage(w)), call. = FALSE)
  })
  diff <- if (ok) NA_character_ else {
    sprintf("Expected %s output matching '%s', got %s", stream, pattern,
            if (nzchar(text)) encodeString(text, quote = "'") else "none")
  }
  tinytest::tinytest(ok, call = call, diff = diff,
                     short = if (ok) NA_character_ else "data", info = info)
}

tinytest_extension <- c("expect_fd_stdout", "expect_fd_stderr")

register_with_tinytest <- function(...) {
  tinytest::register_tinytest_extension("zendrel", tinytest_extension)
}
