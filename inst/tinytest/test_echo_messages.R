source("helpers.R")

# Messages echoed by a capture, in a script whose standard error is a file
# (the terminal, or a log): a capture around an echoing capture gets each
# message once, as the echoing one does, and nothing reaches the terminal
# that the outer capture takes; an echoed message goes where R would have
# written it without the capture: to a message sink in place
# (sink(con, type = "message"), capture.output(type = "message")), not
# past it to the terminal.
terminal <- tempfile()
echoed <- run_script(c(
  "inner <- function(...) capture_fd_output(message('m'), stream = 'stderr', echo = TRUE, ...)",
  "nested <- list()",
  "nested$stderr <- list(outer = capture_fd_output(stream = 'stderr', y <- inner()), inner = y)",
  "nested$both <- list(outer = capture_fd_output(stream = 'both', y <- capture_fd_output({ cat('o\\n'); message('m') }, stream = 'both', echo = TRUE)), inner = y)",
  "nested$echoing <- list(outer = capture_fd_output(stream = 'stderr', echo = TRUE, y <- inner()), inner = y)",
  "log <- tempfile()",
  "with_output_file(log, stream = 'stderr', y <- inner())",
  "nested$file <- list(outer = readLines(log), inner = y)",
  "con <- textConnection('sunk', 'w')",
  "sink(con, type = 'message')",
  "y <- capture_fd_output({ message('to the sink'); system('echo child >&2') }, stream = 'stderr', echo = TRUE)",
  "sink(type = 'message')",
  "close(con)",
  "sunk_file <- tempfile()",
  "fcon <- file(sunk_file, 'w')",
  "sink(fcon, type = 'message')",
  "y_file <- capture_fd_output(message('to the file'), stream = 'stderr', echo = TRUE)",
  "sink(type = 'message')",
  "close(fcon)",
  "got <- capture.output(y_output <- capture_fd_output(message('to capture.output'), stream = 'stderr', echo = TRUE), type = 'message')",
  "both_sunk <- capture.output(type = 'message', {",
  "  xs <- capture_fd_output(stream = 'stderr', ys <- inner())",
  "  xs_echo <- capture_fd_output(stream = 'stderr', echo = TRUE, ys_echo <- inner())",
  "})",
  "nested$sunk <- list(outer = xs, inner = ys, echoing_outer = xs_echo, echoing_inner = ys_echo, sunk = both_sunk)",
  "message('plain')",
  "saveRDS(list(nested = nested, sink = list(y = y, sunk = sunk), file = list(y = y_file, sunk = readLines(sunk_file)),",
  "             output = list(y = y_output, got = got)), RESULT)"),
  paste("2>", shQuote(terminal)))
got <- echoed$value
expect_equal(echoed$status, 0L)
expect_equal(got$nested$stderr, list(outer = "m", inner = "m"))
expect_equal(got$nested$both, list(outer = c("o", "m"), inner = c("o", "m")))
expect_equal(got$nested$echoing, list(outer = "m", inner = "m"))
expect_equal(got$nested$file, list(outer = "m", inner = "m"))
# Under a message sink: the echoing outer capture's echo goes to the sink.
expect_equal(got$nested$sunk, list(outer = "m", inner = "m", echoing_outer = "m", echoing_inner = "m", sunk = "m"))
expect_equal(got$sink, list(y = c("to the sink", "child"), sunk = "to the sink"))
expect_equal(got$file, list(y = "to the file", sunk = "to the file"))
expect_equal(got$output, list(y = "to capture.output", got = "to capture.output"))
# The terminal: the echoing outer capture's echo, the child (which writes
# to the descriptor, not to R's sink), and the plain message after.
expect_equal(readLines(terminal), c("m", "child", "plain"))
unlink(terminal)
