# tinytest expectations for what a call writes to descriptor 1 or 2: the
# output of compiled code and child programs, which tinytest's own
# expect_stdout() (a sink) cannot see. Leans on capture (capture.R);
# registered as a tinytest extension only once tinytest is loaded (zzz.R),
# so that loading zendrel loads nothing else.
#
# The call is a promise, forced once where capture_fd_output() runs it, so
# that it is evaluated where it stands in the test file (its variables, a
# loop's, a helper function's arguments), as tinytest's expect_stdout()
# evaluates its own; tinytest's wrapper (using()) passes it on untouched.

# Their arguments are those of tinytest's expect_stdout(), in its order,
# so that a positional `info` is the same in both, and a call without a
# pattern checks only that the call runs.
expect_fd_stdout <- function(current, pattern = ".*", info = NA_character_, ...) {
  fd_expectation(current, "stdout", pattern, info, expectation_call(sys.call(), sys.parent()), ...)
}

expect_fd_stderr <- function(current, pattern = ".*", info = NA_character_, ...) {
  fd_expectation(current, "stderr", pattern, info, expectation_call(sys.call(), sys.parent()), ...)
}

# The expectation as the test file wrote it: through tinytest's wrapper
# (registered by using()), this function is called as fun(...) and the
# wrapper's own call is the file's. Called directly in a test file
# (library(zendrel) in place of using(zendrel), or zendrel::), tinytest
# would not record the result and the file would pass whatever happens:
# the file stops with an error instead.
expectation_call <- function(call, parent) {
  if (parent > 0L && identical(call[[1L]], as.name("fun")) &&
      identical(topenv(environment(sys.function(parent))), asNamespace("tinytest"))) {
    return(sys.call(parent))
  }
  if (running_tinytest()) {
    stop(sprintf("%s() in a tinytest file needs using(zendrel) in that file (in place of library(zendrel)), or tinytest does not record its result",
                 sub("^zendrel::", "", paste(deparse(call[[1L]]), collapse = ""))), call. = FALSE)
  }
  call
}

# Whether a tinytest run of a test file is on the stack.
running_tinytest <- function() {
  if (!isNamespaceLoaded("tinytest")) return(FALSE)
  run <- get("run_test_file", envir = asNamespace("tinytest"))
  for (k in rev(seq_len(sys.nframe()))) {
    if (identical(sys.function(k), run)) return(TRUE)
  }
  FALSE
}

fd_expectation <- function(current, stream, pattern, info, call, ...) {
  if (!is.character(pattern) || length(pattern) != 1L || is.na(pattern)) {
    stop_arg("pattern", "a single string", pattern)
  }
  # Before the call runs: a file that tinytest would not record stops here.
  force(call)
  # Matched as tinytest's expect_stdout() matches: the lines joined by
  # newlines, without a final newline.
  text <- sub("\n$", "", capture_fd_output(current, stream = stream, output = "string"))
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
