source("helpers.R")

# Children started in the background of a non-interactive shell (a test
# lane run with `&`) inherit SIGINT ignored, and R keeps it so: the child
# R processes here get it back at its default, as R in a terminal has it
# (env's --default-signal, where env has it, put before the command).
sigint_default <- if (system("env --default-signal=INT true", ignore.stderr = TRUE) == 0L) {
  "env --default-signal=INT"
} else {
  character(0)
}

# Scopes nested in scopes are put back innermost first, however an
# interrupt unwinds them: afterwards descriptors 1 and 2 are the streams R
# started with (same file: device and inode), never a capture file of an
# outer scope that nobody reads.

# A file scope that ends with its function's frame, inside a capture: the
# capture's interrupt handler runs before the frame's exit code does.
framed <- child_eval({
  originals <- vapply(1:2, function(fd) zendrel:::private_copy(fd, "copy"), 0L)
  same <- function() vapply(1:2, function(fd) {
    .Call(zendrel:::C_fd_same_file, sprintf("/proc/self/fd/%d", originals[fd]), fd)
  }, NA)
  log <- tempfile()
  logged <- function() {
    local_output_file(log, stream = "both")
    cat("in the log\n")
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Sys.sleep(5)
  }
  got <- tryCatch(capture_fd_output(logged(), stream = "both"),
                  interrupt = function(i) "interrupted")
  cat("after\n")
  list(got = got, same = same(), log = readLines(log),
       after = capture_fd_output(cat("captured after\n")))
}, env = sigint_default)
expect_equal(framed$got, "interrupted")
expect_equal(framed$same, c(TRUE, TRUE))
expect_equal(framed$log, "in the log")
expect_equal(framed$after, "captured after")

# The storm of repeated SIGINTs over nested scopes of every kind is a soak,
# run apart from the suites: tools/soak_nesting.
