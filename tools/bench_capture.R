# Capture costs, measured beside their peers in one R process (never part
# of the tests): a small capture against capture.output(), the time a
# capture adds around system(), and 200 MB of output as 2 million lines
# against system(intern = TRUE), each in a fresh process for its peak
# memory.
#
# Usage: Rscript tools/bench_capture.R (with zendrel and bench installed)

suppressPackageStartupMessages(library(zendrel))
args <- commandArgs(trailingOnly = TRUE)

if (length(args) == 2L && args[1L] == "--lines") {
  # One run of the large case, in a process of its own.
  cmd <- "seq -f '%099g' 1 2000000"
  elapsed <- system.time(lines <- switch(args[2L],
    zendrel = capture_fd_output(system(cmd)),
    intern = system(cmd, intern = TRUE)))[["elapsed"]]
  stopifnot(length(lines) == 2e6)
  cat(sprintf("%s %.3f\n", args[2L], elapsed))
  quit(save = "no")
}

show <- function(m) {
  print(data.frame(expression = as.character(m$expression),
                   min = format(m$min), median = format(m$median),
                   row.names = NULL), right = FALSE)
}

cat("== a small capture against capture.output()\n")
show(bench::mark(capture_fd_output(cat("x\n")), capture.output(cat("x\n")),
                 check = FALSE, min_iterations = 5000))
# The same two interleaved call by call: on a busy machine whole runs move
# by more than the difference, and in turn both see the same noise.
ours <- theirs <- numeric(20000)
for (i in seq_along(ours)) {
  t0 <- bench::hires_time()
  capture_fd_output(cat("x\n"))
  t1 <- bench::hires_time()
  capture.output(cat("x\n"))
  t2 <- bench::hires_time()
  ours[i] <- t1 - t0
  theirs[i] <- t2 - t1
}
cat(sprintf("interleaved: capture_fd_output() median %.1f us, capture.output() %.1f us (ratio %.2f)\n",
            median(ours) * 1e6, median(theirs) * 1e6, median(ours) / median(theirs)))
# The same under a sink of someone else's (a knitted chunk, a notebook
# cell without the hook, capture.output() around it), where R's own output
# goes through a sink of the scope's.
held <- textConnection(NULL, "w")
sink(held)
for (i in seq_along(ours)) {
  t0 <- bench::hires_time()
  capture_fd_output(cat("x\n"))
  t1 <- bench::hires_time()
  capture.output(cat("x\n"))
  t2 <- bench::hires_time()
  ours[i] <- t1 - t0
  theirs[i] <- t2 - t1
}
sink()
close(held)
cat(sprintf("interleaved under a sink: capture_fd_output() median %.1f us, capture.output() %.1f us (ratio %.2f)\n",
            median(ours) * 1e6, median(theirs) * 1e6, median(ours) / median(theirs)))
cat("\n== around system(\"true\"), the two interleaved call by call\n")
# The machine's noise moves whole runs by more than the difference; taken
# call by call, in turn, both see the same noise.
plain <- captured <- numeric(2000)
for (i in seq_along(plain)) {
  t0 <- bench::hires_time()
  system("true")
  t1 <- bench::hires_time()
  capture_fd_output(system("true"))
  t2 <- bench::hires_time()
  plain[i] <- t1 - t0
  captured[i] <- t2 - t1
}
cat(sprintf("system(\"true\"): median %.3f ms; inside capture_fd_output(): median %.3f ms; added: %.3f ms (median of the differences)\n",
            1000 * median(plain), 1000 * median(captured), 1000 * median(captured - plain)))

cat("\n== 200 MB as 2 million lines, each run in a fresh process (time, peak RSS)\n")
rscript <- file.path(R.home("bin"), "Rscript")
me <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
time_bin <- Sys.which("time")
if (!nzchar(time_bin) && file.exists("/usr/bin/time")) time_bin <- "/usr/bin/time"
for (round in 1:2) {
  for (who in c("intern", "zendrel")) {
    out <- system2(time_bin, c("-f", "'peak %M KB'", shQuote(rscript), shQuote(me), "--lines", who),
                   stdout = TRUE, stderr = TRUE)
    cat(paste(out, collapse = "  "), "\n")
  }
}
baseline <- system2(time_bin, c("-f", "'peak %M KB'", shQuote(rscript), "-e", "'library(zendrel)'"),
                    stdout = TRUE, stderr = TRUE)
cat("R with zendrel loaded, doing nothing:", paste(baseline, collapse = " "), "\n")
