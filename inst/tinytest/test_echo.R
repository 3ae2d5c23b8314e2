source("helpers.R")

# Runs an R script whose standard output goes into a pipe read by `reader`
# (a shell command), and returns what the script saved.
with_reader <- function(lines, reader) {
  script <- tempfile(fileext = ".R")
  result <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, result)), add = TRUE)
  writeLines(c("suppressPackageStartupMessages(library(zendrel))",
               gsub("RESULT", deparse(result), lines, fixed = TRUE)), script)
  status <- system(paste(paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))),
                         shQuote(rscript), "--vanilla", shQuote(script), "|", reader))
  list(status = status, value = if (file.exists(result)) readRDS(result))
}

# Echo passes output on as it is written, to where the stream went before,
# while capturing it too: 100 MB go through without blocking the writer,
# with a reader on the other side.
counted <- tempfile()
big <- with_reader(c(
  "n <- 1e8",
  "got <- capture_fd_output(system(sprintf('head -c %.0f /dev/zero | tr \"\\\\\\\\0\" x', n)), output = 'raw', echo = TRUE)",
  "logged <- tempfile()",
  "with_output_file(logged, system('head -c 5000000 /dev/zero | tr \"\\\\\\\\0\" y'), echo = TRUE)",
  "saveRDS(list(captured = length(got), all_x = all(got == charToRaw('x')), logged = file.size(logged)), RESULT)"),
  paste("wc -c >", shQuote(counted)))
expect_equal(big$status, 0L)
expect_equal(big$value$captured, 1e8)
expect_true(big$value$all_x)
expect_equal(big$value$logged, 5e6)
expect_equal(as.numeric(readLines(counted)), 1e8 + 5e6)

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

# Echo of standard error, and of both streams, each to its own old stream.
both <- child_eval({
  out <- tempfile()
  err <- tempfile()
  saved_out <- set_stdout_file(out)
  saved_err <- set_stderr_file(err)
  got <- capture_fd_output({
    system("echo to out; echo to err >&2")
  }, stream = "separate", echo = TRUE)
  set_stderr(saved_err, drop = TRUE)
  set_stdout(saved_out, drop = TRUE)
  list(got = got, out = readLines(out), err = readLines(err))
})
expect_equal(both$got, list(stdout = "to out", stderr = "to err"))
expect_equal(both$out, "to out")
expect_equal(both$err, "to err")
