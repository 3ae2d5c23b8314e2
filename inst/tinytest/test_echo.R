source("helpers.R")

# Echo passes output on as it is written, to where the stream went before,
# while capturing it too: 100 MB go through without blocking the writer,
# with a reader on the other side. Where the echo cannot ask how much the
# reader's pipe holds (pipe_size), it writes smaller pieces, and on a busy
# machine may drop what is over its backlog: then a warning says how much,
# and what arrived and what was said to be dropped add up.
counted <- tempfile()
big <- with_reader(c(
  "n <- 1e8",
  "dropped <- 0",
  "count_dropped <- function(w) { m <- conditionMessage(w); if (startsWith(m, 'the echo fell behind')) { dropped <<- dropped + as.numeric(regmatches(m, regexpr('[0-9]+', m))); invokeRestart('muffleWarning') } }",
  "got <- withCallingHandlers(capture_fd_output(system(sprintf('head -c %.0f /dev/zero | tr \"\\\\\\\\0\" x', n)), output = 'raw', echo = TRUE), warning = count_dropped)",
  "logged <- tempfile()",
  "withCallingHandlers(with_output_file(logged, system('head -c 5000000 /dev/zero | tr \"\\\\\\\\0\" y'), echo = TRUE), warning = count_dropped)",
  "saveRDS(list(captured = length(got), all_x = all(got == charToRaw('x')), logged = file.size(logged), dropped = dropped), RESULT)"),
  paste("wc -c >", shQuote(counted)))
expect_equal(big$status, 0L)
expect_equal(big$value$captured, 1e8)
expect_true(big$value$all_x)
expect_equal(big$value$logged, 5e6)
if (facilities[["pipe_size"]]) expect_equal(big$value$dropped, 0)
expect_equal(as.numeric(readLines(counted)) + big$value$dropped, 1e8 + 5e6)

# A background child that outlives the scope keeps writing to the original
# stream through the drain: its late output arrives, it is not killed by
# SIGPIPE, and the scope returns without waiting for it.
seen <- tempfile()
late <- with_reader(c(
  "status_file <- tempfile()",
  "t0 <- Sys.time()",
  "got <- capture_fd_output({",
  "  system(sprintf('(sleep 1; echo late; echo $? > %s) > /dev/stdout 2>&1 < /dev/null &', status_file))",
  "  cat('now\\n')",
  "}, echo = TRUE)",
  "returned_after <- as.numeric(Sys.time() - t0, units = 'secs')",
  "for (i in 1:100) if (file.exists(status_file)) break else Sys.sleep(0.1)",
  "Sys.sleep(0.2)",
  "saveRDS(list(got = got, returned_after = returned_after, status = readLines(status_file)), RESULT)"),
  paste("cat >", shQuote(seen)))
expect_equal(late$status, 0L)
expect_equal(late$value$got, "now")
expect_true(late$value$returned_after < 1)
expect_equal(late$value$status, "0")
expect_equal(readLines(seen), c("now", "late"))

# Echoed, R's own output is shown where R's output went before the scope,
# and a child's where the descriptor went; the capture has both, in order.
# Where R's output went was a sink of the user's (a file), capture.output(),
# or a sink of another capture of ours (which takes both in order, as its
# descriptor).
out <- tempfile()
elsewhere <- run_script(c(
  "code <- quote(capture_fd_output({ cat('from R\\n'); system('echo from a child') }, echo = TRUE))",
  "f <- tempfile()",
  "sink(f); in_sink <- eval(code); sink()",
  "cat('--\\n')",
  "seen_by_base <- capture.output(in_base <- eval(code))",
  "cat('--\\n')",
  "g <- tempfile()",
  "sink(g); outer <- capture_fd_output(inner <- eval(code)); sink()",
  "said <- quote(capture_fd_output({ message('said'); system('echo from a child >&2') }, stream = 'stderr', echo = TRUE))",
  "plain_messages <- eval(said)",
  "taken <- character(0)",
  "taken_messages <- withCallingHandlers(eval(said), message = function(m) {",
  "  taken <<- c(taken, conditionMessage(m)); invokeRestart('muffleMessage') })",
  "saveRDS(list(in_sink = in_sink, sink_file = readLines(f), in_base = in_base,",
  "             seen_by_base = seen_by_base, outer = outer, inner = inner,",
  "             outer_sink_file = readLines(g), plain_messages = plain_messages,",
  "             taken_messages = taken_messages, taken = taken), RESULT)"),
  sprintf("> %s 2> %s", shQuote(out), shQuote(err <- tempfile())))
both <- c("from R", "from a child")
expect_equal(elsewhere$value$in_sink, both)
expect_equal(elsewhere$value$sink_file, "from R")
expect_equal(elsewhere$value$in_base, both)
expect_equal(elsewhere$value$seen_by_base, "from R")
expect_equal(elsewhere$value$inner, both)
expect_equal(elsewhere$value$outer, both)
expect_equal(elsewhere$value$outer_sink_file, character(0))
expect_equal(readLines(out), c("from a child", "--", "from a child", "--"))
# Messages: echoed where no handler outside takes them; a handler outside
# that takes them gets each once (as without the capture), and the echo
# leaves them out; the capture has them either way.
expect_equal(elsewhere$value$plain_messages, c("said", "from a child"))
expect_equal(elsewhere$value$taken_messages, c("said", "from a child"))
expect_equal(elsewhere$value$taken, "said\n")
expect_equal(readLines(err), c("said", "from a child", "from a child"))

# Echo of standard error, and of both streams, each to its own old stream.
both <- child_eval({
  out <- tempfile()
  err <- tempfile()
  got <- (function() {
    local_output_file(out)
    local_output_file(err, stream = "stderr")
    capture_fd_output({
      system("echo to out; echo to err >&2")
    }, stream = "separate", echo = TRUE)
  })()
  list(got = got, out = readLines(out), err = readLines(err))
})
expect_equal(both$got, list(stdout = "to out", stderr = "to err"))
expect_equal(both$out, "to out")
expect_equal(both$err, "to err")

# A reader that falls behind never costs the capture anything: the file
# gets everything first; when the echo cannot keep up by the bound, the
# capture is still complete and a warning says the echo fell behind.
# (The bound is lowered for the test.)
behind <- with_reader(c(
  "assignInNamespace('echo_settle_ms', 1000L, 'zendrel')",
  "w <- NULL",
  "got <- withCallingHandlers(capture_fd_output(system('head -c 200000 /dev/zero | tr \"\\\\\\\\0\" a'), output = 'raw', echo = TRUE),",
  "  warning = function(x) { w <<- conditionMessage(x); invokeRestart('muffleWarning') })",
  "saveRDS(list(n = length(got), all_a = all(got == charToRaw('a')), warning = w), RESULT)"),
  "(sleep 4; cat > /dev/null)")
expect_equal(behind$value$n, 2e5)
expect_true(behind$value$all_a)
expect_true(grepl("^the echo fell behind", behind$value$warning), info = behind$value$warning)

# A slow reader and a background child that still holds the pipe: the
# capture has everything written before the scope ended, by the drain's
# own accounting of what is in flight and still in the pipe (the child
# never lets the pipe reach end of file while the scope waits).
held <- with_reader(c(
  "got <- capture_fd_output(system('(sleep 4) & head -c 150000 /dev/zero'), output = 'raw', echo = TRUE)",
  "saveRDS(length(got), RESULT)"),
  "(sleep 1; cat > /dev/null)")
expect_equal(held$value, 150000)

# Children started in an echo scope hold no descriptor of the drain's; a
# scope whose code rerouted the stream again and kept the copy leaves no
# drain running and nothing open but that copy; with standard output
# closed, the scope judges it closed (nothing of its own took slot 1) and
# closes it again.
drain_fds <- child_eval({
  listed <- function() sort(capture_fd_output(system("ls /proc/$$/fd")))
  plain <- listed()
  echoed <- NULL
  capture_fd_output(echoed <- listed(), echo = TRUE)
  before <- fd_table()
  log <- tempfile()
  kept <- NULL
  capture_fd_output({
    kept <- set_stdout_file(log)
    cat("to the log\n")
  }, echo = TRUE)
  left <- setdiff(names(fd_table()), names(before))
  running <- .Call(zendrel:::C_threads_running)[["drains"]]
  zendrel:::close_fd(kept)
  saved <- zendrel:::private_copy(1L, "copy")
  zendrel:::close_fd(1L)
  closed_during <- NULL
  # R may reuse a free slot 1 for a connection of its own: check it is
  # really closed at the moment of the call.
  closed_before <- .Call(zendrel:::C_fd_status, 1L)
  got <- capture_fd_output({
    closed_during <- .Call(zendrel:::C_fd_status, 1L)
    system("echo into the capture")
  }, echo = TRUE)
  closed_after <- .Call(zendrel:::C_fd_status, 1L)
  zendrel:::reroute(1L, saved, drop = TRUE)
  list(plain = plain, echoed = echoed, left = left, kept = kept, running = running,
       log = readLines(log), closed_before = closed_before, closed_during = closed_during, got = got,
       closed_after = closed_after)
})
expect_equal(drain_fds$echoed, drain_fds$plain)
expect_equal(drain_fds$left, as.character(drain_fds$kept))
expect_equal(drain_fds$running, 0L)
expect_equal(drain_fds$log, "to the log")
expect_equal(drain_fds$closed_before, zendrel:::seam$status[["not_open"]])
expect_true(drain_fds$closed_during >= 0L)
expect_equal(drain_fds$got, "into the capture")
expect_equal(drain_fds$closed_after, zendrel:::seam$status[["not_open"]])

# Both streams into one file with echo keep the order in which they were
# written, in the file and on the console they share, run after run.
console <- tempfile()
ordered <- run_script(c(
  "in_order <- 0L",
  "for (i in 1:20) {",
  "  log <- tempfile()",
  "  with_output_file(log, system('for i in 1 2 3 4 5; do echo out$i; echo err$i >&2; done'),",
  "                   stream = 'both', echo = TRUE)",
  "  in_order <- in_order + identical(readLines(log), paste0(c('out', 'err'), rep(1:5, each = 2)))",
  "}",
  "saveRDS(in_order, RESULT)"), paste(">", shQuote(console), "2>&1"))
expect_equal(ordered$status, 0L)
expect_equal(ordered$value, 20L)
expect_equal(readLines(console), rep(paste0(c("out", "err"), rep(1:5, each = 2)), 20))

# One stream echoed, R's own output and messages keep on the console they
# share the order in which they were written, as without the scope: each
# message waits for the echo of what came before it, and a message taken
# into the echoed stream is passed on before R goes on. Every road that
# echoes one stream, run after run.
roads <- c(
  file_stdout = "with_output_file(log, body(), echo = TRUE)",
  file_stderr = "with_output_file(log, body(), stream = 'stderr', echo = TRUE)",
  capture_stdout = "invisible(capture_fd_output(body(), echo = TRUE))",
  capture_stderr = "invisible(capture_fd_output(body(), stream = 'stderr', echo = TRUE))",
  nested = "invisible(capture_fd_output(with_output_file(log, body(), echo = TRUE), echo = TRUE))")
console <- tempfile()
own_order <- run_script(c(
  "log <- tempfile()",
  "body <- function() for (i in 1:5) { cat('out', i, '\\n', sep = ''); message('err', i) }",
  "for (k in 1:10) {",
  sprintf("  %s", roads),
  "}",
  "saveRDS(TRUE, RESULT)"), paste(">", shQuote(console), "2>&1"))
expect_equal(own_order$status, 0L)
shown <- readLines(console)
expect_equal(length(shown), 10L * 10L * length(roads))
# Ten lines a run, the roads in turn.
runs <- split(shown, (seq_along(shown) - 1L) %/% 10L)
interleaved <- paste0(c("out", "err"), rep(1:5, each = 2))
for (k in seq_along(roads)) {
  mine <- runs[seq(k, length(runs), by = length(roads))]
  expect_equal(sum(vapply(mine, identical, NA, interleaved)), 10L, info = names(roads)[k])
}

# An interrupt that comes while a scope puts the streams back (waiting for
# a stalled echo reader) is delivered inside the call, where the caller's
# tryCatch(interrupt = ) sees it.
stalled <- run_script(c(
  "system(sprintf('(sleep 1; kill -INT %d) > /dev/null 2>&1 &', Sys.getpid()))",
  "r <- tryCatch({",
  "  capture_fd_output(system('head -c 300000 /dev/zero'), echo = TRUE, output = 'raw')",
  "  'returned'",
  "}, interrupt = function(i) 'caught')",
  "saveRDS(r, RESULT)"), "| (sleep 3; cat > /dev/null)")
expect_equal(stalled$value, "caught")

# After an echo scope whose code started a short background child, the
# relay passes the child's late output on: R keeps no descriptor and no
# thread for it, neither while the child lives nor after.
short_child <- child_eval({
  before <- fd_table()
  threads <- length(list.files("/proc/self/task"))
  got <- capture_fd_output(system("(sleep 0.3; echo late) > /dev/stdout 2>&1 &"), echo = TRUE)
  during <- length(list.files("/proc/self/task"))
  for (k in 1:40) {
    if (identical(fd_table(), before)) break
    Sys.sleep(0.1)
  }
  list(same = identical(fd_table(), before), threads = length(list.files("/proc/self/task")),
       before_threads = threads, during = during)
})
expect_true(short_child$same)
expect_equal(short_child$threads, short_child$before_threads)
# The relay, a process of its own, passes the late output on: no thread.
expect_equal(short_child$during, short_child$before_threads)

# A fork of R that exits (a parallel worker calling quit()) while a
# background child's output is relayed touches nothing of it: the relay
# passes it on once, to the log and the echo, and R holds no thread.
out <- tempfile()
log <- tempfile()
forked <- run_script(c(
  sprintf("log <- %s", deparse(log)),
  "with_output_file(log, system('(sleep 1; echo tick) &'), echo = TRUE)",
  "job <- parallel::mcparallel(quit(save = 'no'))",
  "invisible(suppressWarnings(parallel::mccollect(job, timeout = 5)))",
  "for (i in 1:50) if (.Call(zendrel:::C_threads_running)[['drains']] == 0L) break else Sys.sleep(0.1)",
  "saveRDS(list(running = .Call(zendrel:::C_threads_running)[['drains']]), RESULT)"),
  sprintf("> %s", shQuote(out)))
expect_equal(forked$value$running, 0L)
for (i in 1:50) if (length(readLines(log)) > 0L) break else Sys.sleep(0.1)
Sys.sleep(0.1)
expect_equal(readLines(out), "tick")
expect_equal(readLines(log), "tick")

# An echoing capture whose reader has gone, while a background child holds
# the stream: the bytes dropped for the reader that has gone count as
# passed on, so the scope returns at once (before the child's marker, 3 s
# on), not at the 10-second bound.
marker <- tempfile()
gone <- run_script(c(
  sprintf("marker <- %s", deparse(marker)),
  "system(\"sleep 0.3\")",
  "got <- capture_fd_output({",
  "  system(sprintf('(sleep 3; touch %s) > /dev/stdout 2>&1 < /dev/null &', marker))",
  "  system('head -c 200000 /dev/zero')",
  "}, echo = TRUE, output = 'raw')",
  "saveRDS(list(n = length(got), marker_yet = file.exists(marker)), RESULT)"), "| head -c 1 > /dev/null")
expect_equal(gone$value$n, 200000L)
expect_false(gone$value$marker_yet)

# A file that takes no data (a full disk, /dev/full) is said the same way
# with echo or without, on every stream; /dev/null takes everything.
if (file.exists("/dev/full")) {
  refused <- child_eval({
    warned <- function(code) {
      w <- NA_character_
      withCallingHandlers(code, warning = function(x) {
        w <<- conditionMessage(x)
        invokeRestart("muffleWarning")
      })
      w
    }
    c(stdout = warned(with_output_file("/dev/full", system("echo a"), stream = "stdout")),
      stderr = warned(with_output_file("/dev/full", system("echo b >&2"), stream = "stderr")),
      both = warned(with_output_file("/dev/full", system("echo a; echo b >&2"), stream = "both")),
      echo = warned(with_output_file("/dev/full", system("echo a"), echo = TRUE)),
      null = warned(with_output_file("/dev/null", system("echo a"))))
  })
  for (road in c("stdout", "stderr", "both", "echo")) {
    expect_true(grepl("may be incomplete", refused[[road]]), info = road)
  }
  expect_true(is.na(refused[["null"]]))
}

# An echo whose writes fail otherwise than for a reader that has gone (the
# old stream a full device): the capture is whole and a warning says why
# the echo stopped.
if (file.exists("/dev/full")) {
  full <- run_script(c(
    "w <- NULL",
    "got <- withCallingHandlers(capture_fd_output(system('echo kept'), echo = TRUE),",
    "  warning = function(x) { w <<- conditionMessage(x); invokeRestart('muffleWarning') })",
    "saveRDS(list(got = got, w = w), RESULT)"), "> /dev/full")
  expect_equal(full$value$got, "kept")
  expect_true(grepl("^the echo stopped: writing to the old stream failed", full$value$w), info = full$value$w)
}

# Echo to a standard output that another writer made non-blocking (the
# same open file, shared), while a second writer fills the same pipe with
# NUL bytes (through an open of its own, which blocks) and the reader is
# slow, so that the pipe is often full when the echo writes: every byte is
# passed on, waiting for room, or what the echo could not pass on in time
# is said (the two add up); neither the echo nor the relay of a late child
# that writes after the scope stops for want of room.
count <- tempfile()
go <- tempfile()
nonblocking <- with_reader(c(
  "system(\"perl -MFcntl -e 'fcntl(STDOUT, F_SETFL, fcntl(STDOUT, F_GETFL, 0) | O_NONBLOCK) or die'\")",
  "system('(head -c 8000000 /dev/zero > /dev/stdout) &')",
  sprintf("dropped <- 0; said <- character(0); go <- %s", deparse(go)),
  "got <- withCallingHandlers(capture_fd_output(system(sprintf('(while [ ! -e %s ]; do sleep 0.05; done; yes z | head -c 1000000) & yes x | head -c 2000000', go)), echo = TRUE, output = 'raw'),",
  "  warning = function(w) {",
  "    m <- conditionMessage(w)",
  "    if (startsWith(m, 'the echo fell behind')) dropped <<- dropped + as.numeric(regmatches(m, regexpr('[0-9]+', m))) else said <<- c(said, m)",
  "    invokeRestart('muffleWarning')",
  "  })",
  "invisible(file.create(go))",
  "saveRDS(list(n = length(got), dropped = dropped, said = said), RESULT)"),
  sprintf("(sleep 1; tr -d '\\000' | wc -c > %s)", shQuote(count)))
expect_equal(nonblocking$value$n, 2e6)
expect_equal(nonblocking$value$said, character(0))
expect_equal(as.numeric(readLines(count)) + nonblocking$value$dropped, 3e6)

# An echoing capture ends as a plain one does, at once: what a background
# child writes a moment after the scope is late output, passed on to the
# stream, never taken into the capture.
out <- tempfile()
prompt <- run_script(c(
  "got <- capture_fd_output(system('(sleep 0.1; echo late) &'), echo = TRUE)",
  "Sys.sleep(0.5)",
  "saveRDS(got, RESULT)"), sprintf("> %s", shQuote(out)))
expect_equal(prompt$value, character(0))
expect_equal(readLines(out), "late")
