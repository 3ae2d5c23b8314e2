# Runs the package's tinytest files against an installed copy and prints one
# line of counts for the test driver.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1]
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(zendrel, lib.loc = lib))
dir <- system.file("tinytest", package = "zendrel", lib.loc = lib)
results <- tinytest::run_test_dir(dir, verbose = 0)
df <- as.data.frame(results)
failed <- df[!df$result, , drop = FALSE]
if (nrow(failed) > 0) print(results[!df$result])
cat(sprintf("tinytest: %d passed, %d failed\n", sum(df$result), nrow(failed)))
