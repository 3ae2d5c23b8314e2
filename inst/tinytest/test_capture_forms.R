source("helpers.R")
say <- fixture_library()

# Both streams apart, each in the order it was written, with writes of R,
# compiled code and a child interleaved between them.
apart <- child_eval({
  dyn.load(say)
  capture_fd_output({
    cat("out 1\n")
    message("err 1")
    .C("say", "out 2\n")
    .C("say_err", "err 2\n")
    system("echo out 3; echo err 3 >&2")
    write_fd(2L, charToRaw("err 4\n"))
    cat("out 4\n")
  }, stream = "separate")
}, vars = list(say = say))
expect_equal(apart$stdout, c("out 1", "out 2", "out 3", "out 4"))
expect_equal(apart$stderr, c("err 1", "err 2", "err 3", "err 4"))

# Merged, the true order across both streams.
merged <- child_eval({
  dyn.load(say)
  capture_fd_output({
    cat("1\n"); .C("say_err", "2\n"); system("echo 3"); message("4"); invisible(.C("say", "5\n"))
  }, stream = "both")
}, vars = list(say = say))
expect_equal(merged, as.character(1:5))

# Result forms: the text exactly as written, bytes as they are, lines.
forms <- child_eval({
  text <- capture_fd_output(cat("a\n\nb\r\nno newline"), output = "text")
  raw <- capture_fd_output(invisible(write_fd(1L, as.raw(c(0x41, 0, 0xff, 0x0a)))), output = "raw")
  lines <- capture_fd_output(cat("a\n\nb\r\nlast"))
  utf8 <- capture_fd_output(cat("caf\u00e9\n"), output = "text")
  nul <- error_of(capture_fd_output(invisible(write_fd(1L, as.raw(c(0x41, 0))))))
  empty <- list(capture_fd_output(invisible()), capture_fd_output(invisible(), output = "text"),
                capture_fd_output(invisible(), output = "raw"))
  list(text = text, raw = raw, lines = lines, utf8 = utf8, utf8_enc = Encoding(utf8),
       nul = nul, empty = empty)
})
expect_equal(forms$text, "a\n\nb\r\nno newline")
expect_equal(forms$raw, as.raw(c(0x41, 0, 0xff, 0x0a)))
expect_equal(forms$lines, c("a", "", "b", "last"))
expect_equal(forms$utf8, "caf\u00e9\n")
expect_equal(forms$utf8_enc, "UTF-8")
expect_true(grepl("output = \"raw\"", forms$nul, fixed = TRUE))
expect_equal(forms$empty, list(character(0), "", raw(0)))

# C stdio is flushed on entry and exit: printf output without a newline or
# fflush, while descriptor 1 is a pipe (fully buffered), lands in the scope
# that printed it, not in the next one.
flushed <- child_eval({
  dyn.load(say)
  .C("say", "before ")
  first <- capture_fd_output(invisible(.C("say", "first")), output = "text")
  second <- capture_fd_output(invisible(.C("say", "second")), output = "text")
  errs <- capture_fd_output(.C("say_err", "err"), stream = "stderr", output = "text")
  log <- tempfile()
  with_output_file(log, .C("say", "logged"))
  list(first = first, second = second, errs = errs, log = readLines(log, warn = FALSE))
}, vars = list(say = say))
expect_equal(flushed$first, "first")
expect_equal(flushed$second, "second")
expect_equal(flushed$errs, "err")
expect_equal(flushed$log, "logged")

# R's own output is captured under a sink too (as in knitr or
# capture.output), and the sink gets none of it.
sunk <- child_eval({
  inner <- NULL
  outer <- capture.output(inner <- capture_fd_output({
    cat("R line\n")
    print(1:3)
    system("echo child line")
  }))
  after <- capture.output(cat("sink works after\n"))
  list(outer = outer, inner = inner, after = after, sinks = sink.number())
})
expect_equal(sunk$inner, c("R line", "[1] 1 2 3", "child line"))
expect_equal(sunk$outer, character(0))
expect_equal(sunk$after, "sink works after")
expect_equal(sunk$sinks, 0L)

# An error inside a capture reaches the caller as the code raised it, with
# what was captured up to then; the streams are back.
failing <- child_eval({
  before <- fd_table()
  f <- function() stop(structure(class = c("my_error", "error", "condition"),
                                 list(message = "mine", call = quote(f()))))
  e1 <- tryCatch(capture_fd_output({
    cat("step 1\n")
    system("echo step 2")
    f()
  }), error = identity)
  e2 <- tryCatch(capture_fd_output({
    message("to stderr")
    stop("plain")
  }, stream = "separate"), error = identity)
  e3 <- tryCatch(capture_fd_output({
    cat("echoed\n")
    stop("with echo")
  }, echo = TRUE), error = identity)
  list(class1 = class(e1), call1 = conditionCall(e1), out1 = e1$fd_output,
       call2 = deparse(conditionCall(e2))[1], out2 = e2$fd_output,
       out3 = e3$fd_output, msg3 = conditionMessage(e3),
       same = identical(fd_table(), before), sinks = sink.number())
})
expect_equal(failing$class1, c("my_error", "error", "condition"))
expect_equal(failing$call1, quote(f()))
expect_equal(failing$out1, c("step 1", "step 2"))
expect_equal(failing$call2, "capture_fd_output({")
expect_equal(failing$out2, list(stdout = character(0), stderr = "to stderr"))
expect_equal(failing$out3, "echoed")
expect_equal(failing$msg3, "with echo")
expect_true(failing$same)
expect_equal(failing$sinks, 0L)

# Interrupts inside every form put everything back; a file keeps what was
# written before.
interrupts <- child_eval({
  before <- fd_table()
  log <- tempfile()
  forms <- list(
    file_kept = function(code) with_output_file(log, code),
    lines = function(code) capture_fd_output(code),
    separate = function(code) capture_fd_output(code, stream = "separate"),
    echo = function(code) capture_fd_output(code, echo = TRUE),
    file = function(code) with_output_file(tempfile(), code, stream = "both"),
    file_echo = function(code) with_output_file(tempfile(), code, echo = TRUE))
  got <- vapply(forms, function(form) {
    tryCatch(form({
      cat("before the interrupt\n")
      tools::pskill(Sys.getpid(), tools::SIGINT)
      Sys.sleep(5)
      "not reached"
    }), interrupt = function(e) "interrupted")
  }, "")
  list(got = got, same = identical(fd_table(), before), sinks = sink.number(),
       log = readLines(log))
})
expect_equal(interrupts$log, "before the interrupt")
expect_true(all(interrupts$got == "interrupted"))
expect_true(interrupts$same)
expect_equal(interrupts$sinks, 0L)

# Each form nests inside the others; output goes to the innermost scope
# that takes its stream, and everything comes back.
nested <- child_eval({
  before <- fd_table()
  log <- tempfile()
  inner <- NULL
  middle <- NULL
  outer <- capture_fd_output({
    system("echo outer out; echo outer err >&2")
    with_output_file(log, {
      system("echo log")
      middle <- capture_fd_output({
        system("echo middle")
        inner <- capture_fd_output(system("echo inner"), echo = TRUE)
        cat("middle again\n")
      })
      cat("log again\n")
    }, echo = TRUE)
  }, stream = "separate")
  list(outer = outer, middle = middle, inner = inner, log = readLines(log),
       same = identical(fd_table(), before))
})
expect_equal(nested$inner, "inner")
expect_equal(nested$middle, c("middle", "inner", "middle again"))
expect_equal(nested$log, c("log", "log again"))
expect_equal(nested$outer$stdout, c("outer out", "log", "log again"))
expect_equal(nested$outer$stderr, "outer err")
expect_true(nested$same)

expect_error(capture_fd_output(1, output = "lines2"), "`output` must be one of")
expect_error(capture_fd_output(1, encoding = NA), "`encoding` must be")
expect_error(capture_fd_output(1, echo = NA), "`echo` must be")
expect_error(with_output_file(tempfile(), 1, stream = "separate"), "`stream` must be one of")

# Encodings, as a table: each case's bytes read as text and as lines, in
# a UTF-8 locale and in the C locale, give the same string with the same
# mark: valid UTF-8 marked UTF-8 and anything else "bytes" by default;
# "bytes" and "latin1" mark what is not plain ASCII (R never marks ASCII);
# another encoding is converted to UTF-8.
mark_cases <- list(
  list(name = "valid UTF-8", bytes = c(0x63, 0x61, 0x66, 0xc3, 0xa9), encoding = "UTF-8",
       value = "caf\u00e9", mark = "UTF-8"),
  list(name = "invalid UTF-8", bytes = c(0x61, 0xff), encoding = "UTF-8",
       value = NULL, mark = "bytes"),
  list(name = "bytes named", bytes = c(0x63, 0x61, 0x66, 0xc3, 0xa9), encoding = "bytes",
       value = NULL, mark = "bytes"),
  list(name = "latin1 named", bytes = c(0x63, 0x61, 0x66, 0xe9), encoding = "latin1",
       value = "caf\u00e9", mark = "latin1"),
  list(name = "converted", bytes = c(0x63, 0xe9), encoding = "CP1252",
       value = "c\u00e9", mark = "UTF-8"),
  list(name = "ASCII", bytes = c(0x61, 0x62), encoding = "latin1",
       value = "ab", mark = "unknown"))
read_marks <- function() {
  lapply(mark_cases, function(case) {
    write <- function() invisible(write_fd(1L, as.raw(c(case$bytes, 0x0a))))
    text <- capture_fd_output(write(), output = "text", encoding = case$encoding)
    lines <- capture_fd_output(write(), encoding = case$encoding)
    list(text = text, text_bytes = charToRaw(text), text_mark = Encoding(text),
         lines = lines, lines_bytes = charToRaw(lines), lines_mark = Encoding(lines))
  })
}
for (locale in c("LC_ALL=C.UTF-8", "LC_ALL=C")) {
  got <- child_eval(read_marks(), vars = list(mark_cases = mark_cases, read_marks = read_marks),
                    env = locale)
  for (k in seq_along(mark_cases)) {
    case <- mark_cases[[k]]
    info <- paste(case$name, locale)
    expect_equal(got[[k]]$text_mark, case$mark, info = info)
    expect_equal(got[[k]]$lines_mark, case$mark, info = info)
    if (is.null(case$value)) {
      # Left as the bytes they are.
      expect_equal(got[[k]]$text_bytes, as.raw(c(case$bytes, 0x0a)), info = info)
      expect_equal(got[[k]]$lines_bytes, as.raw(case$bytes), info = info)
    } else {
      expect_equal(got[[k]]$text, paste0(case$value, "\n"), info = info)
      expect_equal(got[[k]]$lines, case$value, info = info)
    }
  }
}

# Lines keep their marks however they end (CRLF included). A name the
# system does not know is refused before the code runs. Text with a NUL is
# an error that carries the bytes.
marks <- child_eval({
  utf8_crlf <- capture_fd_output(system("printf 'caf\\303\\251\\r\\nplain\\r\\n'"))
  ran <- FALSE
  bad <- error_of(capture_fd_output(ran <- TRUE, encoding = "no-such-encoding"))
  nul <- tryCatch(capture_fd_output(system("printf 'a\\000b\\n'")), error = identity)
  list(utf8 = utf8_crlf, utf8_enc = Encoding(utf8_crlf),
       bad = bad, ran = ran, nul_class = class(nul), nul_bytes = nul$fd_output)
}, env = "LC_ALL=C")
expect_equal(marks$utf8, c("caf\u00e9", "plain"))
expect_equal(marks$utf8_enc, c("UTF-8", "unknown"))
expect_true(grepl("`encoding` must be an encoding this system knows", marks$bad), info = marks$bad)
expect_false(marks$ran)
expect_equal(marks$nul_class, c("zendrel_capture_error", "error", "condition"))
expect_equal(marks$nul_bytes, as.raw(c(0x61, 0x00, 0x62, 0x0a)))

# Lines: a final empty line is kept, a final newline adds none; compiled
# code writing through a FILE of its own on descriptor 1, never flushed, is
# captured (C stdio is flushed at both ends of a scope).
ends <- child_eval({
  dyn.load(say)
  list(blank = capture_fd_output(cat("a\n\n")),
       own = capture_fd_output(invisible(.C("say_own", "own stdio"))),
       after = capture_fd_output(invisible(.C("say_own", "again"))))
}, vars = list(say = say))
expect_equal(ends$blank, c("a", ""))

# In lines, only a carriage return before a newline is dropped; raw output
# is the bytes whatever encoding is named.
cr_and_raw <- child_eval({
  list(cr = capture_fd_output(system("printf 'a\\r\\nb\\r'")),
       mid = capture_fd_output(system("printf 'x\\ry\\n'")),
       raw = capture_fd_output(system("printf 'caf\\351'"), output = "raw", encoding = "latin1"),
       raw_utf8 = capture_fd_output(system("printf 'a\\377'"), output = "raw", encoding = "UTF-8"))
})
expect_equal(cr_and_raw$cr, c("a", "b\r"))
expect_equal(cr_and_raw$mid, "x\ry")
expect_identical(cr_and_raw$raw, as.raw(c(0x63, 0x61, 0x66, 0xe9)))
expect_identical(cr_and_raw$raw_utf8, as.raw(c(0x61, 0xff)))
expect_equal(ends$own, "own stdio")
expect_equal(ends$after, "again")

# An interrupt inside a capture carries the output so far, as an error
# does; a condition that crosses two captures carries both outputs (the
# outer one's, then the inner one's), in each output form.
carried <- child_eval({
  interrupt_now <- function() {
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Sys.sleep(5)
  }
  list(
    interrupt = tryCatch(capture_fd_output({
      cat("before\n")
      system("echo child")
      interrupt_now()
    }), interrupt = function(i) i$fd_output),
    nested_interrupt = tryCatch(capture_fd_output({
      system("echo outer")
      capture_fd_output({ system("echo inner"); interrupt_now() })
    }), interrupt = function(i) i$fd_output),
    nested_lines = tryCatch(capture_fd_output({
      system("echo outer")
      capture_fd_output({ system("echo inner"); stop("x") })
    }), error = function(e) e$fd_output),
    nested_text = tryCatch(capture_fd_output({
      system("echo outer")
      capture_fd_output({ system("echo inner"); stop("x") }, output = "text")
    }, output = "text"), error = function(e) e$fd_output),
    nested_separate = tryCatch(capture_fd_output({
      system("echo o1; echo e1 >&2")
      capture_fd_output({ system("echo o2; echo e2 >&2"); stop("x") }, stream = "separate")
    }, stream = "separate"), error = function(e) e$fd_output),
    after = capture_fd_output(system("echo after")))
})
expect_equal(carried$interrupt, c("before", "child"))
expect_equal(carried$nested_interrupt, c("outer", "inner"))
expect_equal(carried$nested_lines, c("outer", "inner"))
expect_equal(carried$nested_text, "outer\ninner\n")
expect_equal(carried$nested_separate, list(stdout = c("o1", "o2"), stderr = c("e1", "e2")))
expect_equal(carried$after, "after")

# The frames a calling handler sees after an error in a large capture: the
# code's own frames, then only the two R makes to call the capture's own
# handler (as it makes them to call any), then the one that raises the
# error again (stop(condition), a call that does not carry the output), then
# the handler's.
frames <- child_eval({
  seen <- NULL
  tryCatch(withCallingHandlers(
    capture_fd_output({ cat(1:20000, sep = "\n"); stop("x") }),
    error = function(e) seen <<- vapply(sys.calls(), function(cl) paste(deparse(cl), collapse = ""), "")),
    error = function(e) NULL)
  seen
})
after <- frames[-seq_len(match('stop("x")', frames))]
expect_equal(length(after), 4L, info = paste(after, collapse = "\n"))
expect_true(startsWith(after[1], ".handleSimpleError("))
expect_equal(after[2], "h(simpleError(msg, call))")
expect_equal(after[3], "stop(condition)")
expect_false(any(grepl("^stop\\(", frames[-match(c('stop("x")', "stop(condition)"), frames)])))

# In a latin1 session, R's own output is latin1 text: read as capture.output()
# reads it (valid UTF-8 still marked UTF-8).
if (any(grepl("^en_US\\.iso88591$", system("locale -a", intern = TRUE), ignore.case = TRUE))) {
  in_latin1 <- child_eval({
    x <- rawToChar(as.raw(c(0x63, 0x61, 0x66, 0xe9)))
    list(ours = capture_fd_output(cat(x, "\n")), base = capture.output(cat(x, "\n")),
         utf8 = Encoding(capture_fd_output(system("printf 'caf\\303\\251\\n'"))),
         latin1 = l10n_info()[["Latin-1"]])
  }, env = c("LC_ALL=en_US.ISO-8859-1", "LANG=en_US.ISO-8859-1"))
  expect_true(in_latin1$latin1)
  expect_identical(in_latin1$ours, in_latin1$base)
  expect_equal(Encoding(in_latin1$ours), "latin1")
  expect_equal(in_latin1$utf8, "UTF-8")
}

# The scope of a capture with every option at its default, made without
# the checks, is the one the checks make.
checked <- zendrel:::capture_scope(eval(formals(capture_fd_output)$stream),
                                   eval(formals(capture_fd_output)$output), "UTF-8", FALSE)
unchecked <- zendrel:::capture_default_scope()
for (field in c("targets", "echo", "divert", "form", "steps")) {
  expect_identical(unchecked[[field]], checked[[field]], info = field)
}
