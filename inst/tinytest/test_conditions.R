source("helpers.R")

# Any condition that a handler outside a capture takes, unwinding it,
# carries the output so far in `fd_output`, as errors and interrupts do:
# warnings, messages the capture does not take, conditions of their own,
# in every output form; across two captures, both outputs. A condition
# that does not unwind the capture leaves it whole.
say <- fixture_library()
carried <- child_eval({
  dyn.load(say)
  custom <- function() {
    signalCondition(structure(class = c("progress", "condition"),
                              list(message = "half way", call = NULL)))
  }
  before <- fd_table()
  got <- list(
    warning = tryCatch(capture_fd_output({
      cat("before\n")
      system("echo child")
      warning("careful")
      cat("never\n")
    }), warning = function(w) list(w$fd_output, conditionMessage(w))),
    message = tryCatch(capture_fd_output({
      cat("before\n")
      message("note")
      cat("never\n")
    }), message = function(m) list(m$fd_output, conditionMessage(m))),
    custom = tryCatch(capture_fd_output({
      system("echo child")
      custom()
    }), progress = function(p) list(p$fd_output, conditionMessage(p))),
    any_condition = tryCatch(capture_fd_output({
      cat("before\n")
      warning("careful")
    }), condition = function(w) list(w$fd_output, class(w)[1L])),
    both = tryCatch(capture_fd_output({
      cat("out\n")
      system("echo err >&2")
      warning("careful")
    }, stream = "both"), warning = function(w) w$fd_output),
    separate = tryCatch(capture_fd_output({
      cat("out\n")
      system("echo err >&2")
      warning("careful")
    }, stream = "separate"), warning = function(w) w$fd_output),
    text = tryCatch(capture_fd_output({
      cat("a\nb")
      warning("careful")
    }, output = "text"), warning = function(w) w$fd_output),
    raw = tryCatch(capture_fd_output({
      cat("ab")
      warning("careful")
    }, output = "raw"), warning = function(w) w$fd_output),
    nested = tryCatch(capture_fd_output({
      system("echo outer")
      capture_fd_output({
        system("echo inner")
        warning("careful")
      })
    }), warning = function(w) w$fd_output),
    # Compiled code's output waiting in C stdio's buffer is part of it.
    compiled = tryCatch(capture_fd_output({
      .C("say", "compiled\n")
      warning("careful")
    }), warning = function(w) w$fd_output),
    result = tryCatch(capture_fd_result({
      cat("before\n")
      warning("careful")
    }), warning = function(w) w$fd_output),
    # Taken inside the capture: the capture goes on, whole.
    inside = capture_fd_output({
      cat("before\n")
      tryCatch(warning("careful"), warning = function(w) cat("handled\n"))
      cat("after\n")
    }))
  # A calling handler outside that muffles the warning sees it once, and
  # the capture goes on; one that lets it go sees it once before the
  # tryCatch() around it takes it with the output.
  seen <- 0L
  muffled <- withCallingHandlers(capture_fd_output({
    cat("a\n")
    warning("careful")
    cat("b\n")
  }), warning = function(w) {
    seen <<- seen + 1L
    invokeRestart("muffleWarning")
  })
  let_go <- 0L
  passed <- tryCatch(withCallingHandlers(capture_fd_output({
    cat("a\n")
    warning("careful")
  }), warning = function(w) let_go <<- let_go + 1L), warning = function(w) w$fd_output)
  c(got, list(muffled = list(muffled, seen), passed = list(passed, let_go),
              same = identical(fd_table(), before)))
}, vars = list(say = say))
expect_equal(carried$warning, list(c("before", "child"), "careful"))
expect_equal(carried$message, list("before", "note\n"))
expect_equal(carried$custom, list("child", "half way"))
expect_equal(carried$any_condition, list("before", "simpleWarning"))
expect_equal(carried$both, c("out", "err"))
expect_equal(carried$separate, list(stdout = "out", stderr = "err"))
expect_equal(carried$text, "a\nb")
expect_identical(carried$raw, charToRaw("ab"))
expect_equal(carried$nested, c("outer", "inner"))
expect_equal(carried$compiled, "compiled")
expect_equal(carried$result, "before")
expect_equal(carried$inside, c("before", "handled", "after"))
expect_equal(carried$muffled, list(c("a", "b"), 1L))
expect_equal(carried$passed, list("a", 1L))
expect_true(carried$same)

# In a test file as people write them.
as_written <- child_eval({
  file <- tempfile(fileext = ".R")
  writeLines(c(
    "library(zendrel)",
    "slow <- function() { system('echo step 1'); warning('slow'); system('echo step 2') }",
    "w <- tryCatch(capture_fd_output(slow()), warning = function(w) w)",
    "expect_equal(conditionMessage(w), 'slow')",
    "expect_equal(w$fd_output, 'step 1')",
    "expect_equal(capture_fd_output(suppressWarnings(slow())), c('step 1', 'step 2'))"), file)
  results <- as.data.frame(tinytest::run_test_file(file, verbose = 0))
  list(result = results$result, diff = results$diff)
})
expect_equal(as_written$result, c(TRUE, TRUE, TRUE), info = paste(as_written$diff, collapse = "; "))

# A capture that cannot be read as asked when a condition leaves it: the
# condition says why in `capture_problem` (no warning, which the caller's
# tryCatch(warning = ) would take in its place), and keeps what
# can be kept (NULL where the file cannot be read, the bytes of text with
# a NUL); the streams are back. The tests' fault injector fails the
# library's reads of the capture (fixtures/fault_shim.c).
unread <- child_eval({
  warned <- character(0)
  keep_warning <- function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  }
  nul <- withCallingHandlers(tryCatch(capture_fd_output({
    system("printf 'a\\000b\\n'")
    stop("boom")
  }), error = function(e) e), warning = keep_warning)
  list(nul = list(output = nul$fd_output, why = nul$capture_problem, message = conditionMessage(nul)),
       warned = warned)
})
expect_identical(unread$nul$output, as.raw(c(0x61, 0x00, 0x62, 0x0a)))
expect_true(grepl("NUL", unread$nul$why), info = unread$nul$why)
expect_equal(unread$nul$message, "boom")
expect_equal(unread$warned, character(0))

shim <- fault_shim()
if (nzchar(shim)) {
  failing <- child_eval({
    # Whether the shim is the one the library's reads reach (a sanitizer's
    # runtime preloaded before it takes pread itself): the first read fails.
    active <- !is.na(error_of(capture_fd_output(cat("probe\n"))))
    warned <- character(0)
    before <- fd_table()
    keep_warning <- function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
    got <- lapply(list(
      error = quote(tryCatch(capture_fd_output({ cat("x\n"); stop("boom") }), error = function(e) e)),
      warning = quote(tryCatch(capture_fd_output({ cat("x\n"); warning("careful") }), warning = function(w) w))),
      function(call) {
        e <- withCallingHandlers(eval(call), warning = keep_warning)
        list(output = e$fd_output, why = e$capture_problem)
      })
    c(got, list(active = active, warned = warned, same = identical(fd_table(), before),
                later = capture_fd_output(cat("later\n"))))
  }, env = with_fault(shim, "pread:-1:1:5:3"))
  for (case in if (failing$active) c("error", "warning")) {
    expect_null(failing[[case]]$output, info = case)
    expect_true(grepl("^cannot read the captured output \\(system error 5, ", failing[[case]]$why),
                info = paste(case, failing[[case]]$why))
  }
  expect_equal(failing$warned, character(0))
  expect_true(failing$same)
  expect_equal(failing$later, "later")
}
