source("helpers.R")
source("storm.R", local = TRUE)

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

# Repeated SIGINTs from another process over nested scopes of every kind
# (storm.R): a short storm here, long ones in the soak (tools/soak_nesting).
# At least one interrupt reaches each storm, however loaded the machine:
# every signal is sent while the scopes run.
expect_storm_held(interrupt_storm(40L), min_hits = 1L)

# A scope ended in a handler (a capture's, of an error or an interrupt)
# while frames inside it still hold sinks of their own, which they take off
# as they unwind: cat() to a connection other than the current output
# (it puts that connection on R's sink stack while it writes), a function's
# sink() with on.exit(sink()), capture.output(). Afterwards the caller's
# sinks are as they were, nothing warns, and R's output after goes to the
# caller's sink. Every road, plain and nested, under the caller's output
# and message sinks and with none.
held_sinks <- child_eval({
  log <- tempfile()
  framed <- function(code) {
    local_output_file(log, stream = "both")
    code
  }
  roads <- list(
    capture = function(code) capture_fd_output(code),
    capture_both = function(code) capture_fd_output(code, stream = "both"),
    capture_echo = function(code) capture_fd_output(code, stream = "both", echo = TRUE),
    file = function(code) with_output_file(log, code, stream = "both"),
    capture_in_capture = function(code) capture_fd_output(capture_fd_output(code, stream = "both")),
    file_in_capture = function(code) capture_fd_output(with_output_file(log, code, stream = "both"),
                                                      stream = "both"),
    frame_in_capture = function(code) capture_fd_output(framed(code), stream = "both"))
  sunk <- function() {
    sink(tempfile())
    on.exit(sink())
  }
  codes <- list(
    cat_error = quote(cat("a", sin, file = stderr())),
    sink_error = quote({
      sunk()
      sink(tempfile())
      on.exit(sink())
      stop("boom")
    }),
    capture_output_error = quote(capture.output(stop("boom"))),
    sink_interrupt = quote((function() {
      sink(tempfile())
      on.exit(sink())
      tools::pskill(Sys.getpid(), tools::SIGINT)
      Sys.sleep(5)
    })()),
    # The interrupt is pending when cat() starts, which takes it within
    # its first hundred writes (Sys.sleep() would take it at once, held
    # off or not).
    cat_interrupt = quote(suspendInterrupts({
      tools::pskill(Sys.getpid(), tools::SIGINT)
      until <- Sys.time() + 0.05
      while (Sys.time() < until) NULL
      allowInterrupts(cat(rep("x", 300), file = stderr()))
    })))
  one <- function(road, code) {
    warned <- character(0)
    ended <- withCallingHandlers(
      tryCatch({
        road(eval(code))
        "returned"
      }, error = function(e) "error", interrupt = function(i) "interrupt"),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    list(ended = ended, warned = warned, sinks = sink.number(),
         message = sink.number(type = "message"))
  }
  held <- textConnection(NULL, "w")
  results <- list()
  for (caller in c("sinks", "none")) {
    for (r in names(roads)) for (k in names(codes)) {
      # Each case from the same start, whatever the one before left.
      while (sink.number() > 0L) sink()
      sink(type = "message")
      if (caller == "sinks") {
        sink(held)
        sink(held, type = "message")
      }
      got <- one(roads[[r]], codes[[k]])
      if (caller == "sinks") {
        cat("after", r, k, "\n")
        got$message <- got$message == as.integer(held)
      } else {
        got$message <- got$message == 2L
      }
      results[[paste(caller, r, k)]] <- got
    }
  }
  while (sink.number() > 0L) sink()
  sink(type = "message")
  list(results = results, held = textConnectionValue(held))
}, env = sigint_default)
# What is not as it should be, case by case.
wrong <- unlist(lapply(names(held_sinks$results), function(case) {
  got <- held_sinks$results[[case]]
  ended <- if (grepl("interrupt", case)) "interrupt" else "error"
  sinks <- if (startsWith(case, "sinks")) 1L else 0L
  said <- c(if (!identical(got$ended, ended)) sprintf("ended by %s", got$ended),
            if (length(got$warned)) sprintf("warned: %s", paste(got$warned, collapse = "; ")),
            if (!identical(got$sinks, sinks)) sprintf("%d output sinks", got$sinks),
            if (!isTRUE(got$message)) "the message sink changed")
  if (length(said)) sprintf("%s: %s", case, paste(said, collapse = ", "))
}))
expect_equal(wrong, NULL, info = paste(wrong, collapse = " | "))
expect_equal(sum(grepl("after ", held_sinks$held, fixed = TRUE)), length(held_sinks$results) / 2)
