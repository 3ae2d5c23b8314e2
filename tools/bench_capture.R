# Capture costs, measured beside their peers in one R process (never part
# of the tests): a small capture against capture.output(), the time a
# capture adds around system(), and 200 MB of output as 2 million lines
# against system(intern = TRUE), each in a fresh process for its peak
# memory.
#
# Usage: Rscript tools/bench_capture.R [--small] (with zendrel and bench
# installed; --small: only the small capture's two interleaved rows)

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
if (!identical(args, "--small")) {
  show(bench::mark(capture_fd_output(cat("x\n")), capture.output(cat("x\n")),
                   check = FALSE, min_iterations = 5000))
}
# Two calls interleaved call by call, n times: on a busy machine whole runs
# move by more than the difference, and in turn both see the same noise.
# The times of each, in seconds. The two calls are written into the loop
# itself, as if by hand, so that nothing but them lies between the clocks.
interleaved <- function(first, second, n) {
  loop <- bquote({
    a <- b <- numeric(.(n))
    for (i in seq_len(.(n))) {
      t0 <- bench::hires_time()
      .(substitute(first))
      t1 <- bench::hires_time()
      .(substitute(second))
      t2 <- bench::hires_time()
      a[i] <- t1 - t0
      b[i] <- t2 - t1
    }
    list(first = a, second = b)
  })
  eval(loop, new.env(parent = parent.frame()))
}
said_against <- function(label, t) {
  cat(sprintf("%s: capture_fd_output() median %.1f us, capture.output() %.1f us (ratio %.2f)\n",
              label, median(t$first) * 1e6, median(t$second) * 1e6,
              median(t$first) / median(t$second)))
}
said_against("interleaved", interleaved(capture_fd_output(cat("x\n")), capture.output(cat("x\n")), 20000))
# The same under a sink of someone else's (a knitted chunk, a notebook
# cell without the hook, capture.output() around it), where R's own output
# goes through a sink of the scope's. Said once the sink is gone.
held <- textConnection(NULL, "w")
sink(held)
under <- interleaved(capture_fd_output(cat("x\n")), capture.output(cat("x\n")), 20000)
sink()
close(held)
said_against("interleaved under a sink", under)
if (identical(args, "--small")) quit(save = "no")
cat("\n== around system(\"true\"), the two interleaved call by call\n")
t <- interleaved(system("true"), capture_fd_output(system("true")), 2000)
cat(sprintf("system(\"true\"): median %.3f ms; inside capture_fd_output(): median %.3f ms; added: %.3f ms (median of the differences)\n",
            1000 * median(t$first), 1000 * median(t$second), 1000 * median(t$second - t$first)))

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
