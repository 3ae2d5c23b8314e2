# Runs the package's tinytest files against an installed copy and prints one
# line of counts for the test driver. Each file runs on its own: a file that
# stops with an error is counted as a failure and named, and the other
# files still run.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1]
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(zendrel, lib.loc = lib))
dir <- system.file("tinytest", package = "zendrel", lib.loc = lib)
files <- sort(list.files(dir, pattern = "^test.*\\.[rR]$", full.names = TRUE))
passed <- 0L
failed <- 0L
for (file in files) {
  results <- tryCatch(tinytest::run_test_file(file, verbose = 0), error = function(e) e)
  if (inherits(results, "error")) {
    failed <- failed + 1L
    cat(sprintf("%s stopped with an error: %s\n", basename(file), conditionMessage(results)))
    next
  }
  ok <- vapply(results, isTRUE, NA)
  passed <- passed + sum(ok)
  failed <- failed + sum(!ok)
  for (k in which(!ok)) {
    shown <- tryCatch(paste(format(results[[k]]), collapse = "\n"),
                      error = function(e) sprintf("(a failure that cannot be printed: %s)", conditionMessage(e)))
    cat(sprintf("---- %s\n%s\n", basename(file), shown))
  }
}
cat(sprintf("tinytest: %d passed, %d failed\n", passed, failed))
