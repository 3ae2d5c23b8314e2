source("helpers.R")

# Output of R, of compiled code and of a child program, where
# capture.output() sees only R's.
seen <- child_eval({
  code <- quote({
    cat("R line\n")
    write_fd(1L, charToRaw("compiled line\n"))
    system("echo child line")
  })
  list(ours = capture_fd_output(eval(code)),
       base = capture.output(eval(code)),
       errs = capture_fd_output({
         message("R message")
         system("echo child error >&2")
         cat("not captured\n")
       }, stream = "stderr"),
       both = capture_fd_output({
         cat("one\n")
         system("echo two >&2")
         message("three")
         system("echo four")
       }, stream = "both"))
})
expect_equal(seen$ours, c("R line", "compiled line", "child line"))
expect_equal(seen$base, "R line")
expect_equal(seen$errs, c("R message", "child error"))
expect_equal(seen$both, c("one", "two", "three", "four"))

# Streams come back after an error, scopes nest, and the value is returned.
scoped <- child_eval({
  before <- fd_table()
  outer <- tempfile()
  inner <- tempfile()
  err <- error_of(with_output_file(outer, {
    cat("outer 1\n")
    value <- with_output_file(inner, {
      system("echo inner")
      "inner value"
    })
    cat("outer 2\n")
    stop("boom")
  }))
  inner_lines <- readLines(inner)
  value <- with_output_file(inner, 42, stream = "stderr")
  list(err = err, outer = readLines(outer), inner = inner_lines,
       value = value, same = identical(fd_table(), before))
})
expect_equal(scoped$err, "boom")
expect_equal(scoped$outer, c("outer 1", "outer 2"))
expect_equal(scoped$inner, "inner")
expect_equal(scoped$value, 42)
expect_true(scoped$same)

# An interrupt inside the scope restores the streams too.
interrupted <- child_eval({
  before <- fd_table()
  path <- tempfile()
  got <- tryCatch(with_output_file(path, {
    cat("before the interrupt\n")
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Sys.sleep(5)
    "not reached"
  }), interrupt = function(e) "interrupted")
  list(got = got, same = identical(fd_table(), before), lines = readLines(path))
})
expect_equal(interrupted$got, "interrupted")
expect_true(interrupted$same)
expect_equal(interrupted$lines, "before the interrupt")

# Large output does not block: it goes to a file, not a pipe.
big <- child_eval({
  out <- capture_fd_output(system("seq 1 200000"))
  c(length(out), out[200000])
})
expect_equal(big, c("200000", "200000"))

expect_error(capture_fd_output(1, stream = "neither"), "`stream` must be one of")
expect_error(with_output_file(NA_character_, 1), "`path` must be")
