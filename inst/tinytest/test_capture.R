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

# Interrupts inside a scope: test_capture_forms.R, for every form.

# Large output does not block: it goes to a file, not a pipe.
big <- child_eval({
  out <- capture_fd_output(system("seq 1 200000"))
  c(length(out), out[200000])
})
expect_equal(big, c("200000", "200000"))

expect_error(capture_fd_output(1, stream = "neither"), "`stream` must be one of")
expect_error(with_output_file(NA_character_, 1), "`to` must be")

# ---- order inside a scope -------------------------------------------------

# printf() from compiled code and R's cat() keep the order they have outside
# a scope (one C stdio buffer), whether R's stdout is a pipe or a file, in
# every form; children keep their place too.
say <- fixture_library()
order_lines <- c(
  "dyn.load(SAY)",
  "f <- function() { .C('say', 'a\\n'); cat('c\\n'); system('echo d'); .C('say', 'e\\n'); cat('f\\n') }",
  "log <- tempfile()",
  "with_output_file(log, f())",
  "both <- tempfile()",
  "with_output_file(both, { f(); message('m') }, stream = 'both')",
  "saveRDS(list(capture = capture_fd_output(invisible(f())),",
  "             echo = capture_fd_output(invisible(f()), echo = TRUE),",
  "             file = readLines(log), both = readLines(both),",
  "             under_sink = {inner <- NULL; capture.output(inner <- capture_fd_output({cat('r1\\n'); system('echo c1'); cat('r2\\n')})); inner}),",
  "        RESULT)")
order_lines <- gsub("SAY", deparse(say), order_lines, fixed = TRUE)
console <- tempfile()
for (redirect in c(paste(">", shQuote(console)), paste("| cat >", shQuote(console)))) {
  got <- run_script(order_lines, redirect)$value
  expect_equal(got$capture, c("a", "c", "d", "e", "f"), info = redirect)
  expect_equal(got$echo, c("a", "c", "d", "e", "f"), info = redirect)
  expect_equal(got$file, c("a", "c", "d", "e", "f"), info = redirect)
  expect_equal(got$both, c("a", "c", "d", "e", "f", "m"), info = redirect)
  # Under another sink, R's output and children keep their order.
  expect_equal(got$under_sink, c("r1", "c1", "r2"), info = redirect)
  expect_equal(readLines(console), c("a", "c", "d", "e", "f"), info = redirect)
}
unlink(console)

# ---- nesting --------------------------------------------------------------

# The innermost scope that takes a stream gets what R writes to it, messages
# included, also under a sink (as in knitr) and in a tinytest file run
# inside a capture.
nested_messages <- child_eval({
  test_file <- tempfile(fileext = ".R")
  writeLines(c("using(zendrel)", "expect_fd_stderr(message('x'), 'x')"), test_file)
  log <- tempfile()
  in_log <- capture_fd_output({
    with_output_file(log, message("to log"), stream = "both")
    message("outer")
  }, stream = "stderr")
  sunk <- NULL
  capture.output(sunk <- capture_fd_output({
    inner <- capture_fd_output(message("hi"), stream = "stderr")
    message("outer")
  }, stream = "stderr"))
  tiny <- NULL
  capture_fd_output(tiny <- as.data.frame(tinytest::run_test_file(test_file, verbose = 0)),
                    stream = "both")
  list(plain = capture_fd_output(capture_fd_output(message("hi"), stream = "stderr"),
                                 stream = "stderr"),
       inner = capture_fd_output(message("hi"), stream = "stderr"),
       log = readLines(log), in_log = in_log, sunk_inner = inner, sunk = sunk,
       tiny = tiny$result, messages = sink.number(type = "message"))
})
expect_equal(nested_messages$inner, "hi")
expect_equal(nested_messages$plain, character(0))
expect_equal(nested_messages$log, "to log")
expect_equal(nested_messages$in_log, "outer")
expect_equal(nested_messages$sunk_inner, "hi")
expect_equal(nested_messages$sunk, "outer")
expect_true(isTRUE(nested_messages$tiny))
expect_equal(nested_messages$messages, 2L)

# ---- debugging through a capture ------------------------------------------

# An error keeps its origin: the traceback, a calling handler outside and
# the condition itself see the frames of the code that failed; the
# condition still carries what was captured, and the streams are back
# before the error's message is shown. A warning raised by the code itself
# names the caller's call.
errors_file <- tempfile()
traced <- run_script(c(
  "f <- function() g()",
  "g <- function() { system('echo in g'); stop('deep') }",
  "seen <- NULL",
  "caught <- tryCatch(withCallingHandlers(capture_fd_output(f()), error = function(e) {",
  "  seen <<- vapply(sys.calls(), function(cl) deparse(cl)[1], '')",
  "}), error = identity)",
  "w <- NULL",
  "withCallingHandlers(capture_fd_output(warning('top')), warning = function(x) {",
  "  w <<- conditionCall(x); invokeRestart('muffleWarning') })",
  "top <- tryCatch(capture_fd_output(stop('here')), error = conditionCall)",
  "saveRDS(list(seen = seen, output = caught$fd_output, call = conditionCall(caught), w = w, top = top), RESULT)",
  "capture_fd_output(f(), stream = 'stderr')"), paste("> /dev/null 2>", shQuote(errors_file)))
shown <- readLines(errors_file)
unlink(errors_file)
# R's own report of the error (what traceback() and recover() walk) goes
# through the user's frames and reaches the real standard error.
expect_true(any(grepl("^Error in g\\(\\) : deep$", shown)), info = paste(shown, collapse = "\n"))
expect_true(any(grepl("^Calls: .*f -> g", shown)), info = paste(shown, collapse = "\n"))
expect_true(all(c("f()", "g()") %in% traced$value$seen), info = paste(traced$value$seen, collapse = " | "))
expect_equal(traced$value$output, "in g")
expect_equal(traced$value$call, quote(g()))
expect_equal(traced$value$w, quote(capture_fd_output(warning("top"))))
expect_equal(traced$value$top, quote(capture_fd_output(stop("here"))))

# ---- values ---------------------------------------------------------------

# A visible value is printed inside the scope, as capture.output() prints
# it; capture_fd_result() gives the value and the output together; and
# local_output_file() reroutes until the calling function returns.
values <- child_eval({
  f <- function(log) {
    local_output_file(log)
    system("echo into the log")
    cat("from R\n")
    "returned"
  }
  log <- tempfile()
  value <- f(log)
  after <- capture_fd_output(system("echo after"))
  list(printed = capture_fd_output(summary(c(1, 2, 3))),
       base = capture.output(summary(c(1, 2, 3))),
       hidden = capture_fd_output(invisible(5)),
       result = capture_fd_result({ system("echo out"); 42 }),
       hidden_result = capture_fd_result(invisible(7))$visible,
       value = value, log = readLines(log), after = after)
})
expect_equal(values$printed, values$base)
expect_equal(values$hidden, character(0))
expect_equal(values$result, list(value = 42, visible = TRUE, output = "out"))
expect_false(values$hidden_result)
expect_equal(values$value, "returned")
expect_equal(values$log, c("into the log", "from R"))
expect_equal(values$after, "after")

# Two local_output_file() calls in one function are undone in reverse
# order: the streams end where they were.
reverse <- child_eval({
  f <- function(a, b) {
    local_output_file(a)
    local_output_file(b, stream = "both")
    system("echo inner; echo inner-err >&2")
  }
  a <- tempfile()
  b <- tempfile()
  before <- c(target_of(1L), target_of(2L))
  f(a, b)
  list(same = identical(before, c(target_of(1L), target_of(2L))),
       a = readLines(a), b = readLines(b))
})
expect_true(reverse$same)
expect_equal(reverse$a, character(0))
expect_equal(reverse$b, c("inner", "inner-err"))

# At the top level (a script's line) and in an environment that is not a
# running function's frame, nothing would put the streams back: refused,
# with the streams untouched.
top <- run_script(c(
  "log <- tempfile()",
  "top <- tryCatch(local_output_file(log), error = conditionMessage)",
  "own <- tryCatch(local_output_file(log, .local_envir = new.env()), error = conditionMessage)",
  "empty <- tryCatch(local_output_file(log, .local_envir = emptyenv()), error = conditionMessage)",
  "saveRDS(list(top = top, own = own, empty = empty, still = capture_fd_output(system('echo still')),",
  "             log = file.exists(log)), RESULT)"))
expect_equal(top$status, 0L)
expect_true(grepl("at the top level", top$value$top, fixed = TRUE))
expect_true(grepl("use with_output_file", top$value$top, fixed = TRUE))
expect_true(grepl("frame of a running function", top$value$own, fixed = TRUE))
expect_true(grepl("frame of a running function", top$value$empty, fixed = TRUE))
expect_equal(top$value$still, "still")
expect_false(top$value$log)

# ---- background children --------------------------------------------------

# A child started inside a capture that outlives it: what it writes after
# the capture was read goes where it would have gone without the scope (the
# stream the file was given to, now back; both streams' late output to
# standard output where they shared one file), in order, and nothing of it
# is captured twice or lost; a relay process passes it on (no thread of R's
# holds it), and nothing of the package's is left in R.
late_roads <- list(
  stdout = list(got = "early", out = c("returned", "late out"),
                err = c("early err", "returned", "late err")),
  stderr = list(got = "early err", out = c("early", "returned", "late out"),
                err = c("returned", "late err")),
  both = list(got = c("early", "early err"), out = c("returned", "late out", "late err"),
              err = "returned"),
  separate = list(got = list(stdout = "early", stderr = "early err"),
                  out = c("returned", "late out"), err = c("returned", "late err")))
for (stream in if (facilities[["late_output"]]) names(late_roads)) {
  out <- tempfile()
  err <- tempfile()
  late <- run_script(c(
    "before <- fd_table()",
    sprintf("got <- capture_fd_output(system('echo early; echo early err >&2; (sleep 0.5; echo late out; sleep 0.1; echo late err >&2) &'), stream = %s)",
            deparse(stream)),
    "during <- .Call(zendrel:::C_threads_running)[['drains']]",
    "cat('returned\\n'); message('returned')",
    "Sys.sleep(1)",
    "saveRDS(list(got = got, during = during, after = .Call(zendrel:::C_threads_running)[['drains']],",
    "             same = identical(fd_table(), before)), RESULT)"),
    sprintf("> %s 2> %s", shQuote(out), shQuote(err)))
  want <- late_roads[[stream]]
  expect_equal(late$value$got, want$got, info = stream)
  expect_equal(late$value$during, 0L, info = stream)
  expect_equal(late$value$after, 0L, info = stream)
  expect_true(late$value$same, info = stream)
  expect_equal(readLines(out), want$out, info = stream)
  expect_equal(readLines(err), want$err, info = stream)
}

# A late child that outlives R itself: what it writes after R has exited
# still reaches the stream, with echo (through the log too) and without,
# and the child runs to its end (no SIGPIPE). (Only where the build goes on
# after R's exit.)
for (echo in if (facilities[["helper_at_exit"]]) c(FALSE, TRUE)) {
  out <- tempfile()
  log <- tempfile()
  done <- tempfile()
  child <- sprintf("(for i in 1 2 3; do sleep 0.3; echo tick $i; done; echo finished > %s) &", done)
  last_line <- if (echo) {
    sprintf("with_output_file(%s, system(%s), echo = TRUE)", deparse(log), deparse(child))
  } else {
    sprintf("got <- capture_fd_output(system(%s))", deparse(child))
  }
  outlived <- run_script(last_line, sprintf("> %s", shQuote(out)))
  expect_equal(outlived$status, 0L, info = echo)
  for (i in 1:50) if (file.exists(done)) break else Sys.sleep(0.1)
  Sys.sleep(0.2)
  expect_true(file.exists(done), info = echo)
  expect_equal(readLines(out), paste("tick", 1:3), info = echo)
  if (echo) expect_equal(readLines(log), paste("tick", 1:3))
}

# However much a late child writes, all of it arrives, to its last byte,
# and what passes it on (the relay, a small program of its own) holds a
# few pages, not R's memory nor the output.
# (The relay is looked for in /proc.)
if (facilities[["linux"]]) {
  out <- tempfile()
  pid_file <- tempfile()
  bounded <- run_script(c(
    sprintf("pid_file <- %s; out <- %s", deparse(pid_file), deparse(out)),
    "big <- numeric(5e7)",
    "got <- capture_fd_output(system(sprintf(\"sh -c 'echo $$ > %s; sleep 0.3; head -c 100000000 /dev/zero; sleep 5' &\", pid_file)))",
    "for (i in 1:100) if (isTRUE(file.size(pid_file) > 0)) break else Sys.sleep(0.05)",
    "pipe <- Sys.readlink(sprintf('/proc/%s/fd/1', readLines(pid_file)))",
    "relayed <- function(p) identical(Sys.readlink(file.path(p, 'fd/0')), pipe) &&",
    "  identical(suppressWarnings(tryCatch(readLines(file.path(p, 'comm')), error = function(e) '')), 'zendrel-relay')",
    "for (i in 1:100) {",
    "  relays <- Filter(relayed, list.dirs('/proc', recursive = FALSE))",
    "  if (length(relays) > 0) break else Sys.sleep(0.05)",
    "}",
    "rss <- function(p) as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('^VmRSS', readLines(file.path(p, 'status')), value = TRUE))) * 1024",
    "held <- vapply(relays, rss, 0)",
    "for (i in 1:200) if (isTRUE(file.size(out) >= 1e8)) break else Sys.sleep(0.05)",
    "saveRDS(list(got = got, relays = length(relays), held = held), RESULT)"),
    sprintf("> %s", shQuote(out)))
  expect_equal(bounded$value$got, character(0))
  expect_equal(file.size(out), 1e8)
  expect_equal(bounded$value$relays, 1L)
  expect_true(all(bounded$value$held < 8e6))
}

# ---- no disk needed -------------------------------------------------------

# Captures work with the temporary directory gone (in memory, or in the
# directory made again), and where they live in memory nothing is cut
# short when the temporary file system is full (where this machine lets
# the test mount a small one).
no_disk <- child_eval({
  unlink(tempdir(), recursive = TRUE)
  length(capture_fd_output(cat(strrep("r", 1e5)), output = "raw"))
})
expect_equal(no_disk, 1e5)
small <- tempfile("zendrel-small-")
dir.create(small)
if (facilities[["memory_captures"]] &&
    system(sprintf("mount -t tmpfs -o size=64k tmpfs %s 2> /dev/null", shQuote(small))) == 0L) {
  full <- child_eval({
    # Filled to the last byte (head stops at "No space left on device").
    system(sprintf("head -c 1048576 /dev/zero > %s 2> /dev/null", file.path(tempdir(), "filler")))
    list(full = file.size(file.path(tempdir(), "filler")) > 0,
         n = length(capture_fd_output(cat(strrep("r", 1e5)), output = "raw")))
  }, env = paste0("TMPDIR=", small))
  system(sprintf("umount %s", shQuote(small)))
  expect_true(full$full)
  expect_equal(full$n, 1e5)
}
unlink(small, recursive = TRUE)

# ---- interrupts -----------------------------------------------------------

# Interrupts at random moments over many captures leave no descriptor, sink
# or connection behind.
interrupted_many <- child_eval({
  storm <- function() {
    done <- tempfile()
    system(sprintf("(for i in $(seq 30); do sleep 0.0$(( $(od -An -N1 -tu1 /dev/urandom) %% 9 + 1 )); kill -INT %d; done; touch %s) > /dev/null 2>&1 &",
                   Sys.getpid(), done))
    hits <- 0L
    n <- 0L
    one <- function() {
      n <<- n + 1L
      switch(n %% 4L + 1L,
        capture_fd_output(cat("x\n")),
        capture_fd_output(message("y"), stream = "separate"),
        capture_fd_output(cat("z\n"), stream = "both", echo = TRUE),
        with_output_file(tempfile(), cat("w\n")))
    }
    # An interrupt may land anywhere, also between two captures: each one
    # is caught and the loop goes on until the sender is done, and a while
    # after, since R takes a pending interrupt only now and then.
    quiet_from <- Inf
    busy <- function() {
      if (is.infinite(quiet_from) && file.exists(done)) quiet_from <<- Sys.time()
      is.infinite(quiet_from) || Sys.time() < quiet_from + 0.5
    }
    repeat {
      finished <- tryCatch({
        while (busy()) one()
        TRUE
      }, interrupt = function(e) {
        hits <<- hits + 1L
        FALSE
      })
      if (finished) break
    }
    hits
  }
  state <- open_state
  before <- state()
  plain <- storm()
  plain_same <- identical(state(), before)
  # Under a sink of the caller's (as in knitr), where R's output and
  # messages are diverted with sinks of the scope's own.
  held <- textConnection(NULL, "w")
  sink(held)
  sink(held, type = "message")
  under <- state()
  sunk <- storm()
  sunk_same <- identical(state(), under)
  sink(type = "message")
  sink()
  close(held)
  list(same = c(plain = plain_same, sunk = sunk_same,
                end = identical(state(), before)),
       hits = c(plain, sunk))
})
expect_equal(interrupted_many$same, c(plain = TRUE, sunk = TRUE, end = TRUE))
expect_true(all(interrupted_many$hits > 0L), info = "no interrupt arrived during the captures")

# ---- connections and sinks the code changes -----------------------------------

# Code that closes every connection (ours and the sinks above them with
# them) under someone else's sink: the capture still returns, and the
# streams are back.
closed_all <- child_eval({
  sink(tempfile())
  got <- capture_fd_output({
    system("echo child")
    closeAllConnections()
  })
  list(got = got, later = capture_fd_output(system("echo later")),
       sinks = sink.number())
})
expect_equal(closed_all$got, "child")
expect_equal(closed_all$later, "later")
# Connections the code opens after that are its own, also the one that
# gets the number the scope's connection had: the scope's end leaves them
# open.
reopened <- child_eval({
  sink(tempfile())
  got <- capture_fd_output({
    closeAllConnections()
    mine <- list(file(tempfile(), "w"), file(tempfile(), "w"))
    system("echo child")
  })
  open <- vapply(mine, function(con) tryCatch(isOpen(con), error = function(e) FALSE), NA)
  list(got = got, open = open)
})
expect_equal(reopened$got, "child")
expect_equal(reopened$open, c(TRUE, TRUE))
# A sink the code leaves open is closed with the scope: one rule, whether
# R writes to the descriptors itself or another sink is active.
left_open <- child_eval({
  plain <- capture_fd_output({
    sink(tempfile())
    cat("into the sink\n")
  })
  plain_after <- sink.number()
  sink(tempfile())
  under <- capture_fd_output({
    sink(tempfile())
    cat("into the sink\n")
  })
  under_after <- sink.number()
  sink()
  list(plain_after = plain_after, under_after = under_after)
})
expect_equal(left_open$plain_after, 0L)
expect_equal(left_open$under_after, 1L)

# A path the locale cannot hold is an error, as R's file functions give,
# never a file named with R's <U+00E9> escapes.
in_c_locale <- child_eval({
  dir <- tempfile()
  dir.create(dir)
  path <- file.path(dir, paste0("r", intToUtf8(233), "sum", intToUtf8(233), ".log"))
  error <- tryCatch(with_output_file(path, cat("x\n")), error = conditionMessage)
  list(error = error, files = list.files(dir))
}, env = c("LC_ALL=C", "LANG=C"))
expect_true(grepl("cannot be written in the encoding of this locale", in_c_locale$error, fixed = TRUE))
expect_equal(in_c_locale$files, character(0))
# A name of raw bytes that cannot be opened: the system's reason.
bytes_path <- "/no/such/dir/\xff.log"
Encoding(bytes_path) <- "bytes"
expect_error(with_output_file(bytes_path, 1), "system error 2, No such file or directory")
# A vector too long for an integer length is named with its length.
expect_error(write_fd(1L, 1:3e9), "not numeric of length 3000000000", fixed = TRUE)

# ---- writers that open their stream anew ---------------------------------

# A child (or R) that opens /dev/stdout or /dev/stderr anew, as shells and
# tools do (with O_TRUNC), adds to the capture or the log in order instead
# of erasing what it held: every road, every way of opening it.
reopeners <- c(
  shell = "system('echo b > /dev/stderr')",
  shell_stdout = "system('echo b > /dev/stdout')",
  redirect = "system('echo b 2>/dev/stderr >&2')",
  tee = "system('echo b | tee /dev/stderr > /dev/null')",
  r_file = "cat('b\\n', file = '/dev/stdout')")
for (name in names(reopeners)) {
  code <- sprintf("{ cat('a\\n'); %s; cat('c\\n') }", reopeners[[name]])
  log <- tempfile()
  writeLines("kept", log)
  roads <- child_eval({
    code <- parse(text = code)[[1]]
    captured <- eval(bquote(capture_fd_output(.(code), stream = "both")))
    eval(bquote(with_output_file(.(log), .(code), stream = "both", append = TRUE)))
    fresh <- tempfile()
    eval(bquote(with_output_file(.(fresh), .(code), stream = "both")))
    list(captured = captured, log = readLines(log), fresh = readLines(fresh))
  }, vars = list(code = code, log = log))
  expect_equal(roads$captured, c("a", "b", "c"), info = name)
  expect_equal(roads$log, c("kept", "a", "b", "c"), info = name)
  expect_equal(roads$fresh, c("a", "b", "c"), info = name)
}

# ---- late output however R ends ------------------------------------------

# A background child started in a capture writes on after R has ended, by
# quit() with a status, an error, SIGTERM, SIGHUP or even SIGKILL: R exits at once with
# its own status, the child's lines all reach the stream R's output went
# to, and the child runs to its end.
endings <- list(
  quit = list(line = "quit(status = 3)", status = 3L),
  error = list(line = "stop('the script fails')", status = 1L),
  sigterm = list(line = "tools::pskill(Sys.getpid(), tools::SIGTERM); Sys.sleep(5)", status = NA),
  sighup = list(line = "tools::pskill(Sys.getpid(), tools::SIGHUP); Sys.sleep(5)", status = NA),
  sigkill = list(line = "tools::pskill(Sys.getpid(), tools::SIGKILL); Sys.sleep(5)", status = NA))
for (how in names(endings)) {
  out <- tempfile()
  done <- tempfile()
  started <- Sys.time()
  ended <- run_script(c(
    sprintf("got <- capture_fd_output(system('(for i in 1 2 3; do sleep 0.4; echo tick $i; done; touch %s) &'))", done),
    "cat('R wrote this\\n')",
    endings[[how]]$line), sprintf("> %s 2> /dev/null", shQuote(out)))
  took <- as.numeric(Sys.time() - started, units = "secs")
  if (!is.na(endings[[how]]$status)) expect_equal(ended$status, endings[[how]]$status, info = how)
  expect_true(took < 1.2, info = sprintf("%s: R took %.2f s to end", how, took))
  for (i in 1:50) if (file.exists(done)) break else Sys.sleep(0.1)
  Sys.sleep(0.1)
  expect_true(file.exists(done), info = how)
  expect_equal(readLines(out), c("R wrote this", paste("tick", 1:3)), info = how)
}

# A pipeline whose reader leaves (`| head -n 1`): the late child's writes
# all succeed (no SIGPIPE, no EPIPE), and with echo its log still gets
# every line.
for (echo in c(FALSE, TRUE)) {
  log <- tempfile()
  done <- tempfile()
  # Every write must succeed: a failed one (EPIPE) ends the child too.
  child <- sprintf("(for i in 1 2 3 4 5; do sleep 0.2; echo line $i || exit 1; done; touch %s) &", done)
  line <- if (echo) {
    sprintf("with_output_file(%s, system(%s), echo = TRUE)", deparse(log), deparse(child))
  } else {
    sprintf("got <- capture_fd_output(system(%s))", deparse(child))
  }
  run_script(line, "| head -n 1 > /dev/null")
  for (i in 1:50) if (file.exists(done)) break else Sys.sleep(0.1)
  expect_true(file.exists(done), info = echo)
  if (echo) {
    Sys.sleep(0.1)
    expect_equal(readLines(log), paste("line", 1:5))
  }
}

# Late output goes to the stream as it was when the scope ended, never to
# a file that took the stream's descriptor number since: through the relay,
# and through the thread that stands in where the relay cannot start.
if (facilities[["linux"]]) {
  for (road in c("relay", "thread")) {
    out <- tempfile()
    other <- tempfile()
    moved <- run_script(c(
      if (road == "thread") without_relay(),
      "got <- suppressWarnings(capture_fd_output(system('(sleep 0.5; echo late) &')))",
      "saved <- zendrel:::private_copy(1L, 'copy')",
      "zendrel:::close_fd(1L)",
      sprintf("con <- file(%s, 'w')", deparse(other)),
      "on_one <- identical(normalizePath(Sys.readlink('/proc/self/fd/1')), normalizePath(summary(con)$description))",
      "Sys.sleep(1)",
      "close(con)",
      "invisible(zendrel:::reroute(1L, saved, drop = TRUE))",
      "saveRDS(on_one, RESULT)"), sprintf("> %s", shQuote(out)))
    expect_true(moved$value, info = road)
    expect_equal(readLines(out), "late", info = road)
    expect_equal(readLines(other), character(0), info = road)
  }
}

# Many background captures at a low descriptor limit (256): R keeps nothing
# of theirs, so every late output passes on (none dropped, none unsaid).
out <- tempfile()
run_script("for (i in 1:300) capture_fd_output(system(sprintf('(sleep 1; echo late %d) &', i)))",
           paste(">", shQuote(out), "2>&1"), before = "ulimit -n 256 &&")
for (i in 1:50) if (length(readLines(out)) >= 300L) break else Sys.sleep(0.1)
Sys.sleep(0.1)
expect_equal(sort(readLines(out)), sort(sprintf("late %d", 1:300)))

# Where the relay cannot start (its program missing), late output still
# passes on while R runs, and a warning says how many cannot outlive R.
out <- tempfile()
norelay <- run_script(c(
  without_relay(),
  "w <- NULL",
  "got <- withCallingHandlers(capture_fd_output(system('(sleep 0.5; echo late) &')),",
  "  warning = function(x) { w <<- conditionMessage(x); invokeRestart('muffleWarning') })",
  "Sys.sleep(1.5)",
  "saveRDS(list(w = w, got = got), RESULT)"), sprintf("> %s", shQuote(out)))
expect_true(grepl("^1 late output\\(s\\) of background children pass on only while R runs", norelay$value$w),
            info = norelay$value$w)
expect_equal(readLines(out), "late")

# ---- slow files and two echoes -------------------------------------------

# A log that is a FIFO whose reader is slow: the scope returns only once
# the FIFO has taken everything the code wrote (the script quits right
# after, and nothing the scope holds then reaches the FIFO), and a reader
# slower than the bound (lowered here to a second) is said. The code's
# output fits in the pipes on the way where they have their usual size,
# so the code returns at once and the scope is what waits; where they are
# smaller (a system short of pipe memory), the code itself waits for the
# reader, and then nothing is left for the scope to say.
slow_fifo <- list(waits = list(bound = NULL, reader_sleeps = 1),
                  warns = list(bound = 1000L, reader_sleeps = 6))
for (case in names(slow_fifo)) {
  fifo <- tempfile()
  out <- tempfile()
  if (system(paste("mkfifo", shQuote(fifo))) != 0L) break
  spec <- slow_fifo[[case]]
  slow <- run_script(c(
    if (!is.null(spec$bound)) sprintf("assignInNamespace('echo_settle_ms', %dL, 'zendrel')", spec$bound),
    sprintf("system(\"(exec 3< %s; sleep %d; cat <&3 > %s) &\")", fifo, spec$reader_sleeps,
            if (case == "waits") out else "/dev/null"),
    "w <- NULL",
    "took <- system.time(withCallingHandlers(",
    sprintf("  with_output_file(%s, code <- system.time(system('head -c 150000 /dev/zero'))[['elapsed']]),", deparse(fifo)),
    "  warning = function(x) { w <<- conditionMessage(x); invokeRestart('muffleWarning') }))[['elapsed']]",
    "saveRDS(list(took = took, code = code, w = w), RESULT)",
    "quit(save = 'no')"))
  said <- sprintf("%s: returned after %.2f s (the code after %.2f s), warning: %s", case,
                  slow$value$took, slow$value$code, if (is.null(slow$value$w)) "none" else slow$value$w)
  if (case == "waits") {
    for (i in 1:60) if (isTRUE(file.size(out) >= 150000)) break else Sys.sleep(0.1)
    Sys.sleep(0.2)
    expect_true(slow$value$took >= 0.9, info = said)
    expect_null(slow$value$w, info = said)
    expect_equal(file.size(out), 150000, info = said)
  } else {
    expect_true(slow$value$took - slow$value$code < 4, info = said)
    expect_true(isTRUE(grepl("may be incomplete", slow$value$w)) ||
                  slow$value$code >= spec$reader_sleeps - 1, info = said)
  }
  unlink(c(fifo, out))
}

# Both streams echoed, their old streams in two places: each stream's echo
# reaches its own, whole (R's own output and messages as a child's), and
# the capture or the log has both (read apart, the two streams' lines may
# interleave there otherwise than written); every road.
code <- "{ cat('R out\\n'); message('R err'); system('echo to out; echo to err >&2; echo out again') }"
two_roads <- c(
  capture = sprintf("got <- capture_fd_output(%s, stream = 'both', echo = TRUE)", code),
  file = sprintf("log <- tempfile(); with_output_file(log, %s, stream = 'both', echo = TRUE); got <- readLines(log)", code))
# Run after run: the two streams' drains write into one file at once, and
# a piece of one overwriting a piece of the other shows only now and then.
for (road in names(two_roads)) {
  out <- tempfile()
  err <- tempfile()
  two <- run_script(c("runs <- list()", "for (k in 1:60) {", two_roads[[road]], "runs[[k]] <- got", "}",
                      "saveRDS(runs, RESULT)"),
                    sprintf("> %s 2> %s", shQuote(out), shQuote(err)))
  whole <- vapply(two$value, function(got) {
    identical(sort(got), sort(c("R out", "R err", "to out", "to err", "out again")))
  }, NA)
  expect_equal(sum(whole), 60L, info = road)
  expect_equal(readLines(out), rep(c("R out", "to out", "out again"), 60), info = road)
  expect_equal(readLines(err), rep(c("R err", "to err"), 60), info = road)
}
