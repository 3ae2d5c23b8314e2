source("helpers.R")

# The old streams come back exactly as they were, for every combination of
# descriptors 0-2 open (as R started), closed, or redirected to a file when
# a scope starts: same numbers, same targets, same close-on-exec flags, and
# the scope's output in its file or capture.
table <- child_eval({
  originals <- vapply(0:2, function(fd) zendrel:::private_copy(fd, "copy"), 0L)
  # Descriptor 0 is put in place with a copy at the lowest free number;
  # 1 and 2 as streams, through the package.
  on_slot <- function(fd, source) {
    zendrel:::close_fd(fd)
    if (fd == 0L) {
      .Call(zendrel:::C_fd_dup, source, 0L)
    } else {
      zendrel:::reroute(fd, zendrel:::private_copy(source, "copy"), drop = TRUE)
    }
  }
  put_back <- function() for (fd in 0:2) on_slot(fd, originals[fd + 1L])
  flags <- function() vapply(0:2, function(fd) .Call(zendrel:::C_fd_status, fd), 0L)
  states <- expand.grid(fd0 = c("open", "closed", "file"), fd1 = c("open", "closed", "file"),
                        fd2 = c("open", "closed", "file"), stringsAsFactors = FALSE)
  rows <- list()
  for (k in seq_len(nrow(states))) {
    for (stream in c("stdout", "stderr", "both")) {
      redirected <- tempfile()
      for (fd in 0:2) {
        state <- states[k, fd + 1L]
        if (state == "closed") zendrel:::close_fd(fd)
        if (state == "file") {
          file <- zendrel:::open_output(redirected, TRUE, "test")
          on_slot(fd, file)
          zendrel:::close_fd(file)
        }
      }
      before <- fd_table()
      before_flags <- flags()
      log <- tempfile()
      # Only to the streams the scope takes: the others may be closed.
      command <- switch(stream, stdout = "echo out", stderr = "echo err >&2",
                        both = "echo out; echo err >&2")
      with_output_file(log, {
        system(command)
        write_fd(if (stream == "stderr") 2L else 1L, charToRaw("compiled\n"))
      }, stream = stream)
      captured <- capture_fd_output(system(command), stream = stream)
      same <- identical(fd_table(), before) && identical(flags(), before_flags)
      system("echo after-out; echo after-err >&2")
      put_back()
      rows[[length(rows) + 1L]] <- list(
        state = paste(states[k, ], collapse = "/"), stream = stream, same = same,
        log = readLines(log), captured = captured,
        redirected = if (file.exists(redirected)) readLines(redirected) else character(0))
    }
  }
  rows
})
for (row in table) {
  info <- paste(row$state, row$stream)
  expect_true(row$same, info = info)
  want_log <- switch(row$stream, stdout = c("out", "compiled"), stderr = c("err", "compiled"),
                     both = c("out", "err", "compiled"))
  expect_equal(row$log, want_log, info = info)
  expect_equal(row$captured, switch(row$stream, stdout = "out", stderr = "err",
                                    both = c("out", "err")), info = info)
  # Output after the scope goes where the streams pointed before it: into
  # the redirect file for streams redirected there, nowhere for closed ones.
  states <- strsplit(row$state, "/")[[1]]
  want_after <- c(if (states[2] == "file") "after-out", if (states[3] == "file") "after-err")
  if (states[2] != "file" && states[3] != "file") want_after <- character(0)
  # Streams not taken by the scope still got the scope's output.
  in_file <- row$redirected[row$redirected %in% c("after-out", "after-err")]
  expect_equal(sort(in_file), sort(want_after), info = info)
}

# A standard stream open for reading only (R reads its script through
# descriptor 1 when started with it closed) is refused, and the script goes
# on.
read_only <- run_script(c(
  "r <- tryCatch(set_stdout_file(tempfile()), error = conditionMessage)",
  "s <- tryCatch(capture_fd_output(1), error = conditionMessage)",
  "saveRDS(list(r = r, s = s, still = 'running'), RESULT)"), "1>&-")
got <- read_only$value
expect_true(grepl("open for reading only", got$r), info = got$r)
expect_true(grepl("open for reading only", got$s), info = got$s)
expect_equal(got$still, "running")
expect_equal(read_only$status, 0L)

# set_stderr(1), the shell's 2>&1: standard output stays open and working.
joined <- child_eval({
  out <- tempfile()
  saved_out <- set_stdout_file(out)
  saved_err <- set_stderr(1L)
  cat("R output\n")
  system("echo child error >&2")
  open_1 <- .Call(zendrel:::C_fd_status, 1L) >= 0L
  captured <- capture_fd_output(cat("captured\n"))
  cat("after\n")
  set_stderr(saved_err, drop = TRUE)
  set_stdout(saved_out, drop = TRUE)
  list(open_1 = open_1, captured = captured, lines = readLines(out))
})
expect_true(joined$open_1)
expect_equal(joined$captured, "captured")
expect_equal(joined$lines, c("R output", "child error", "after"))

# Copies of the old streams do not reach children: a program started in a
# scope holds 0-2 and what was inheritable before, nothing of the package's.
leaks <- child_eval({
  inheritable <- Filter(function(fd) !close_on_exec(as.integer(fd)), names(fd_table()))
  # ls lists the descriptors of the shell that system() started.
  inside <- capture_fd_output(system("ls /proc/$$/fd"))
  saved <- set_stdout_file(tempfile())
  marked <- close_on_exec(saved)
  set_stdout(saved, drop = TRUE)
  list(extra = setdiff(inside, c(inheritable, "0", "1", "2")), marked = marked)
})
expect_equal(leaks$extra, character(0))
expect_true(leaks$marked)

# A path marked as bytes works, as the help page says.
bytes_path <- child_eval({
  p <- paste0(tempdir(), "/caf\xe9.log")
  Encoding(p) <- "bytes"
  with_output_file(p, system("echo bytes"))
  system(sprintf("cat '%s'/caf*.log", tempdir()), intern = TRUE)
})
expect_equal(bytes_path, "bytes")

# write_fd to a pipe whose reader has gone: the documented EPIPE error, and
# R goes on (no SIGPIPE reaches R's handler).
epipe <- child_eval({
  con <- pipe("true", open = "wb")
  Sys.sleep(0.5)
  fd <- as.integer(names(fd_table())[grepl("^pipe:", fd_table())])
  fd <- max(fd[vapply(fd, function(f) bitwAnd(.Call(zendrel:::C_fd_status, f), zendrel:::seam$status[["access"]]) == zendrel:::seam$status[["write_only"]], NA)])
  # The reader may take a moment to go.
  for (i in 1:50) {
    first <- error_of(write_fd(fd, charToRaw("lost\n")))
    if (!is.na(first)) break
    Sys.sleep(0.1)
  }
  second <- error_of(write_fd(fd, charToRaw("lost\n")))
  list(first = first, second = second, alive = TRUE)
})
expect_true(grepl("^cannot write to descriptor [0-9]+ \\(system error 32, Broken pipe\\)$", epipe$first),
            info = epipe$first)
expect_equal(epipe$second, epipe$first)
expect_true(epipe$alive)

# Two nested scopes on the same file share it: nothing overwritten, no NUL.
nested <- child_eval({
  path <- tempfile()
  with_output_file(path, {
    cat("outer 1\n")
    with_output_file(path, system("echo inner"))
    cat("outer 2\n")
  })
  raw <- readBin(path, "raw", 1000)
  list(lines = readLines(path), nul = any(raw == as.raw(0)))
})
expect_equal(nested$lines, c("outer 1", "inner", "outer 2"))
expect_false(nested$nul)

# Append adds to a log instead of emptying it.
appended <- child_eval({
  path <- tempfile()
  writeLines("first", path)
  with_output_file(path, system("echo second"), append = TRUE)
  saved <- set_stderr_file(path, append = TRUE)
  system("echo third >&2")
  set_stderr(saved, drop = TRUE)
  readLines(path)
})
expect_equal(appended, c("first", "second", "third"))

# R whose standard output is open for reading and writing (as on a
# terminal, or started with 1<>file) is rerouted like any other; and
# set_stdout(2), the shell's 1>&2, leaves standard error open.
both_ways <- tempfile()
rw <- run_script(c(
  "got <- capture_fd_output(system('echo captured'))",
  "log <- tempfile()",
  "with_output_file(log, system('echo logged'))",
  "saved <- set_stdout(2L)",
  "err_open <- .Call(zendrel:::C_fd_status, 2L) >= 0L",
  "set_stdout(saved, drop = TRUE)",
  "cat('after\\n')",
  "saveRDS(list(got = got, log = readLines(log), err_open = err_open,",
  "             mode = bitwAnd(.Call(zendrel:::C_fd_status, 1L), zendrel:::seam$status[[\"access\"]])), RESULT)"),
  paste("1<>", shQuote(both_ways), "2> /dev/null"))
expect_equal(rw$value$got, "captured")
expect_equal(rw$value$log, "logged")
expect_true(rw$value$err_open)
expect_equal(rw$value$mode, zendrel:::seam$status[["read_write"]])
expect_equal(readLines(both_ways), "after")
unlink(both_ways)

# System calls of the package's library that fail, one at a time, with a
# preloaded shim of the tests' (fixtures/fault_shim.c): a status check that
# fails leaves the stream alone (never taken for closed), a stream that
# cannot be put back at once is tried again with its old copy kept; the
# stream ends where it was in every case.
shim <- fault_shim()
if (nzchar(shim)) {
  faults <- list(
    list(spec = "fcntl:1:1:5:1", result = "cannot tell whether a standard stream is open"),
    list(spec = "fcntl:2:1:5:1", result = "cannot tell whether a standard stream is open", stream = "both"),
    list(spec = "dup2:1:2:5:1", result = "^in$"),
    list(spec = "dup2:1:2:16:3", result = "^in$"),
    list(spec = "dup2:1:2:5:6", result = "cannot put a standard stream back"))
  for (fault in faults) {
    got <- child_eval({
      before <- c(target_of(1L), target_of(2L))
      r <- tryCatch(paste(capture_fd_output(system("echo in"), stream = stream), collapse = ""),
                    error = conditionMessage)
      list(result = r, same = identical(before, c(target_of(1L), target_of(2L))),
           later = capture_fd_output(system("echo later")))
    }, vars = list(stream = if (is.null(fault$stream)) "stdout" else fault$stream),
    env = with_fault(shim, fault$spec))
    expect_true(grepl(fault$result, got$result), info = paste(fault$spec, got$result))
    expect_true(got$same, info = fault$spec)
    expect_equal(got$later, "later", info = fault$spec)
  }
}

# A stream that cannot be put back at all in its scope's call (every try
# fails) keeps its old stream, and the next scope's end puts it back, as
# the error says; an earlier scope tried again and failing again is a
# warning of the next scope (whose own output is whole), and the scope
# after it tries again. (Standard error's first put-back is the shim's
# second call onto descriptor 2; a scope tries 12 times; a later scope's
# end, 6.)
if (file.exists(shim)) {
  for (times in c(12L, 18L)) {
    got <- child_eval({
      before <- c(target_of(1L), target_of(2L))
      first <- error_of(capture_fd_output(system("echo in >&2"), stream = "stderr"))
      stuck <- !identical(before, c(target_of(1L), target_of(2L)))
      warned <- NULL
      later <- withCallingHandlers(capture_fd_output(system("echo later")), warning = function(w) {
        warned <<- conditionMessage(w)
        invokeRestart("muffleWarning")
      })
      third <- capture_fd_output(system("echo third"))
      list(first = first, stuck = stuck, later = later, warned = warned, third = third,
           same = identical(before, c(target_of(1L), target_of(2L))))
    }, env = with_fault(shim, sprintf("dup2:2:2:5:%d", times)))
    info <- paste("failing", times, "times")
    expect_true(grepl("^cannot put a standard stream back .*the next scope's end tries again", got$first),
                info = paste(info, got$first))
    expect_true(got$stuck, info = info)
    expect_equal(got$later, "later", info = info)
    expect_equal(got$third, "third", info = info)
    expect_true(got$same, info = info)
    if (times == 12L) {
      expect_null(got$warned, info = info)
    } else {
      expect_true(grepl("earlier scope still cannot be put back", got$warned), info = paste(info, got$warned))
    }
  }
}
