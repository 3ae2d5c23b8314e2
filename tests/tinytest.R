if (requireNamespace("tinytest", quietly = TRUE)) {
  results <- as.data.frame(tinytest::test_package("zendrel"))
  # One line of counts, for the test driver (tools/test).
  cat(sprintf("tinytest: %d passed, %d failed\n", sum(results$result), sum(!results$result)))
}
