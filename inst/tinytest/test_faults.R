source("helpers.R")

# The package library's own system calls failing, one at a time, at each
# step of a scope's life (a preloaded shim, fixtures/fault_shim.c, armed
# anew for each step): poll (the collector's and the drains' waits, the
# checks at the end), read and write (of the pipe, the file, the echo),
# pipe and dup (the scope's opening). Whatever fails, the result is right
# or a warning or an error says what went wrong, never a silent wrong
# result (and a failed wait or read, which takes nothing, loses nothing),
# and descriptors 1 and 2 are back where they were, with nothing of the
# scope's left open once its threads have ended.
shim <- fault_shim()
if (nzchar(shim)) {
  swept <- child_eval({
    dyn.load(shim)
    arm <- function(spec) invisible(.C("fault_arm", spec))
    out_file <- tempfile()
    saved_out <- set_stdout_file(out_file)
    streams <- c(target_of(1L), target_of(2L))
    before <- fd_table()
    want <- strrep("x", 150000)
    write_x <- "head -c 150000 /dev/zero | tr '\\0' x"
    # Each road gives what it captured, logged or echoed: `want` each.
    roads <- list(
      capture = function() paste(capture_fd_output(system(write_x)), collapse = ""),
      both = function() paste(capture_fd_output(system(paste(write_x, ">&2")), stream = "both"), collapse = ""),
      log = function() {
        log <- tempfile()
        with_output_file(log, system(write_x))
        paste(readLines(log, warn = FALSE), collapse = "")
      },
      echo = function() {
        from <- file.size(out_file)
        got <- paste(capture_fd_output(system(write_x), echo = TRUE), collapse = "")
        bytes <- readBin(out_file, "raw", file.size(out_file))
        c(got, rawToChar(bytes[seq.int(from + 1, length.out = length(bytes) - from)]))
      })
    faults <- c(poll = 12L, read = 5L, write = 5L, pipe = 24L, dup = 24L)
    results <- list()
    for (call in names(faults)) for (road in names(roads)) for (step in 1:6) {
      arm(sprintf("%s:-1:%d:%d:1", call, step, faults[[call]]))
      said <- character(0)
      got <- tryCatch(withCallingHandlers(roads[[road]](), warning = function(w) {
        said <<- c(said, conditionMessage(w))
        invokeRestart("muffleWarning")
      }), error = function(e) {
        said <<- c(said, paste("error:", conditionMessage(e)))
        NULL
      })
      arm("")
      results[[length(results) + 1L]] <- list(
        case = sprintf("%s at step %d, %s", call, step, road), call = call, said = said,
        right = !is.null(got) && all(got == want),
        streams = identical(c(target_of(1L), target_of(2L)), streams))
    }
    for (k in 1:50) if (.Call(zendrel:::C_threads_running)[["drains"]] == 0L) break else Sys.sleep(0.1)
    same <- identical(fd_table(), before)
    later <- capture_fd_output(system("echo later"))
    set_stdout(saved_out, drop = TRUE)
    list(results = results, same = same, later = later)
  }, vars = list(shim = shim), env = with_fault(shim, ""), timeout = 120)
  cases <- vapply(swept$results, `[[`, "", "case")
  unsaid <- vapply(swept$results, function(r) !r$right && length(r$said) == 0L, NA)
  moved <- vapply(swept$results, function(r) !r$streams, NA)
  # A wait or a read that fails once takes nothing out of the pipe: it is
  # tried again, and nothing is lost (nor is a writer killed).
  lost <- vapply(swept$results, function(r) r$call %in% c("poll", "read") && !r$right, NA)
  expect_equal(cases[unsaid], character(0), info = "a wrong result, unsaid")
  expect_equal(cases[lost], character(0), info = "a failed wait or read lost output")
  expect_equal(cases[moved], character(0), info = "the streams not put back")
  expect_equal(length(cases), 5L * 4L * 6L)
  expect_true(swept$same)
  expect_equal(swept$later, "later")
}
