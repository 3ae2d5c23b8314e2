source("helpers.R")

# Many background children that write around the moment their capture is
# read and all exit at once, in several forked workers (mclapply): each
# child's lines arrive, every one once, in the capture where they came
# before its end and on the stream after it (with echo, on the stream
# either way). A pipe has no window between the capture's last read and
# its end for a line to fall through; this holds it under load.
if (.Platform$OS.type == "unix" && facilities[["late_output"]]) {
  # Two under R CMD check, which limits a test's processes to two.
  workers <- if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) 2L else 8L
  captures <- 30L
  lines <- 20L
  shim <- fault_shim()
  # Plain, and with the library's looks at whether a pipe has hung up
  # slowed (a preloaded shim, fixtures/fault_shim.c), so that children exit
  # in the moment between the capture's last read and that look.
  slowed <- c(with_fault(shim, ""), "ZENDREL_SLOW_POLL=3")
  for (how in c("plain", if (nzchar(shim)) "slowed")) for (echo in c(FALSE, TRUE)) {
    out <- tempfile()
    file.create(out)
    stressed <- run_script(c(
      sprintf("workers <- %dL; captures <- %dL; lines <- %dL; echo <- %s", workers, captures, lines, echo),
      "child <- function(w, k) sprintf(paste0(",
      "  \"(i=0; while [ $i -lt %d ]; do i=$((i+1)); echo w%d-c%d-$i; \",",
      "  \"[ $((i %% 5)) = 0 ] && [ %d = 1 ] && sleep 0.00$(( (%d * 7 + i) %% 10 )); done) &\"), lines, w, k, k %% 2, w)",
      "got <- parallel::mclapply(seq_len(workers), function(w) {",
      "  unlist(lapply(seq_len(captures), function(k) capture_fd_output(system(child(w, k)), echo = echo)))",
      "}, mc.cores = workers)",
      "saveRDS(got, RESULT)"), sprintf(">> %s", shQuote(out)),
      env = if (how == "slowed") slowed else character(0))
    all <- sprintf("w%d-c%d-%d", rep(seq_len(workers), each = captures * lines),
                   rep(rep(seq_len(captures), each = lines), workers), seq_len(lines))
    captured <- unlist(stressed$value)
    expect_equal(length(stressed$value), workers, info = paste(how, "echo:", echo))
    expect_true(all(captured %in% all), info = paste(how, "echo:", echo))
    expect_equal(anyDuplicated(captured), 0L, info = paste(how, "echo:", echo))
    # Echoed, every line reaches the stream; else those not captured.
    want <- if (echo) all else setdiff(all, captured)
    for (i in 1:100) if (length(readLines(out)) >= length(want)) break else Sys.sleep(0.1)
    Sys.sleep(0.2)
    arrived <- readLines(out)
    expect_equal(sort(arrived), sort(want), info = paste(how, "echo:", echo))
    unlink(out)
  }
}
