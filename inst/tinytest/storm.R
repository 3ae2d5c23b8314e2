# The interrupt storm, shared by test_nesting.R (a short one) and the soak
# (soak_nesting.R, run by tools/soak_nesting: long ones, many at once):
# repeated SIGINTs from another process over nested scopes of every kind,
# first at the console, then under sinks of the caller's. Sourced after
# helpers.R.

# Children started in the background of a non-interactive shell (a test
# lane run with `&`) inherit SIGINT ignored, and R keeps it so: the child
# R processes here get it back at its default, as R in a terminal has it
# (env's --default-signal, where env has it, put before the command).
sigint_default <- if (system("env --default-signal=INT true", ignore.stderr = TRUE) == 0L) {
  "env --default-signal=INT"
} else {
  character(0)
}

# A child R under two storms of `signals` SIGINTs each, 10 to 30 ms apart,
# over a capture in a capture (with echo or not, one stream or both), a
# file scope in a capture and a capture in it, a frame's file scope in a
# capture. An interrupt may land anywhere, also in a handler of an inner
# scope before it has put its streams back, or inside R's cat() while it
# holds a connection on the sink stack. Returns what the child found:
# same (per storm: descriptors 1 and 2 the streams R started with, the
# descriptor table and R's sink levels as they were), hits (interrupts
# taken per storm), differs (what is not as it was, in words), after (a
# capture after both).
interrupt_storm <- function(signals) {
  eval(substitute(child_eval(CODE, vars = list(signals = signals), env = sigint_default),
                  list(CODE = storm_code)))
}

storm_code <- quote({
  originals <- vapply(1:2, function(fd) zendrel:::private_copy(fd, "copy"), 0L)
  # R's own error, if one ends the child, written where the parent sees it:
  # to the standard error R started with (under the second storm the
  # caller's message sink would take it).
  options(error = function() {
    write_fd(originals[[2L]], charToRaw(paste0("R stopped: ", geterrmessage())))
  })
  same <- function() vapply(1:2, function(fd) {
    .Call(zendrel:::C_fd_same_file, sprintf("/proc/self/fd/%d", originals[fd]), fd)
  }, NA)
  state <- function() list(fds = fd_table(), sinks = sink.number(),
                           messages = sink.number(type = "message"))
  log <- tempfile()
  framed <- function() {
    local_output_file(log, stream = "both")
    capture_fd_output(cat("z\n"), stream = "both")
  }
  forms <- list(
    function() capture_fd_output(capture_fd_output(cat("i\n"))),
    function() capture_fd_output(capture_fd_output(cat("i\n"), echo = TRUE)),
    function() capture_fd_output(stream = "both", {
      cat("o\n")
      capture_fd_output(stream = "both", echo = TRUE, {
        cat("i\n")
        system("true")
        message("m")
      })
    }),
    function() capture_fd_output(with_output_file(log, stream = "both", {
      cat("x\n")
      capture_fd_output(cat("z\n"), echo = TRUE)
    })),
    function() capture_fd_output(framed(), stream = "both"))
  storm <- function() {
    done <- tempfile()
    system(sprintf("(for i in $(seq %d); do sleep 0.0$(( $(od -An -N1 -tu1 /dev/urandom) %% 3 + 1 )); kill -INT %d; done; touch %s) > /dev/null 2>&1 &",
                   signals, Sys.getpid(), done))
    hits <- 0L
    n <- 0L
    quiet_from <- Inf
    busy <- function() {
      if (is.infinite(quiet_from) && file.exists(done)) quiet_from <<- Sys.time()
      is.infinite(quiet_from) || Sys.time() < quiet_from + 0.5
    }
    # Interrupts are taken only inside the loop's body, so that none lands
    # between two rounds (which would end the child): the last one is sent
    # half a second before the loop ends.
    suspendInterrupts(repeat {
      finished <- tryCatch(allowInterrupts({
        while (busy()) {
          n <- n + 1L
          forms[[n %% length(forms) + 1L]]()
        }
        TRUE
      }), interrupt = function(e) {
        hits <<- hits + 1L
        FALSE
      })
      if (finished) break
    })
    hits
  }
  before <- state()
  plain <- storm()
  plain_after <- state()
  plain_same <- c(same(), identical(plain_after, before))
  # Under sinks of the caller's (as in knitr, or capture.output()), where
  # the scopes divert R's output and messages with sinks of their own.
  held <- textConnection(NULL, "w")
  sink(held)
  sink(held, type = "message")
  under <- state()
  sunk <- storm()
  sunk_after <- state()
  sunk_same <- c(same(), identical(sunk_after, under))
  sink(type = "message")
  sink()
  close(held)
  # What differs, said where the state is not as it was.
  differs <- function(a, b) {
    paste(c(if (!identical(a$fds, b$fds)) sprintf("descriptors %s, now %s",
                                                 paste(setdiff(names(a$fds), names(b$fds)), collapse = " "),
                                                 paste(sprintf("%s=%s", names(b$fds), b$fds)[!names(b$fds) %in% names(a$fds) |
                                                   !(b$fds %in% a$fds)], collapse = " ")),
            if (!identical(a$sinks, b$sinks)) sprintf("output sinks %d, now %d", a$sinks, b$sinks),
            if (!identical(a$messages, b$messages)) sprintf("message sink %d, now %d", a$messages, b$messages)),
          collapse = "; ")
  }
  list(same = rbind(plain = plain_same, sunk = sunk_same), hits = c(plain, sunk),
       differs = c(plain = differs(before, plain_after), sunk = differs(under, sunk_after)),
       after = capture_fd_output(cat("captured after\n")))
})

# The storm's expectations: everything as it was after each storm, at
# least min_hits interrupts taken in each, a capture working after.
expect_storm_held <- function(stormed, min_hits) {
  expect_equal(unname(stormed$same), matrix(TRUE, 2, 3),
               info = paste(names(stormed$differs), stormed$differs, sep = ": ", collapse = " | "))
  expect_true(all(stormed$hits >= min_hits),
              info = sprintf("too few interrupts arrived during the captures (%s)",
                             paste(stormed$hits, collapse = ", ")))
  expect_equal(stormed$after, "captured after")
}
