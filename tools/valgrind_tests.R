# Runs the codec, PEM and write tests under valgrind (tools/test starts R
# with -d valgrind) and prints one line of counts.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1]
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(zendrel, lib.loc = lib))
dir <- system.file("tinytest", package = "zendrel", lib.loc = lib)
old <- setwd(dir)
results <- lapply(c("test_base64.R", "test_pem.R", "test_write.R"), function(f)
  as.data.frame(tinytest::run_test_file(f, verbose = 0)))
setwd(old)
df <- do.call(rbind, results)
cat(sprintf("valgrind tinytest: %d passed, %d failed\n", sum(df$result), sum(!df$result)))
