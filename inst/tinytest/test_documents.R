source("helpers.R")

# tinytest expectations for descriptor-level output, used as a package
# author would: a test file that loads zendrel with using().
expectations <- child_eval({
  file <- tempfile(fileext = ".R")
  writeLines(c(
    "using(zendrel)",
    "expect_fd_stdout(system('echo hi; echo there'), '^hi\\nthere$')",
    "expect_fd_stderr(system('echo oops >&2'), 'oops')",
    "expect_fd_stdout(write_fd(1, charToRaw('compiled')), 'compiled', fixed = TRUE)",
    "expect_fd_stdout(system('echo hi'), 'bye')",
    "expect_fd_stderr(NULL, '.')"), file)
  results <- as.data.frame(tinytest::run_test_file(file, verbose = 0))
  list(result = results$result, diff = results$diff)
})
expect_equal(expectations$result, c(TRUE, TRUE, TRUE, FALSE, FALSE))
expect_equal(expectations$diff[4], "Expected stdout output matching 'bye', got 'hi'")
expect_equal(expectations$diff[5], "Expected stderr output matching '.', got none")
expect_error(expect_fd_stdout(1, NA), "`pattern` must be")

# A real knit of R Markdown to Markdown: output of R, of compiled code and
# of a child program lands in the chunk, after the expression that wrote it.
if (!requireNamespace("knitr", quietly = TRUE)) {
  exit_file("knitr is not installed: the document tests are skipped")
}
say <- fixture_library()
knitted <- child_eval({
  doc <- tempfile(fileext = ".Rmd")
  writeLines(c(
    "```{r setup, include = FALSE}",
    "zendrel::knit_fd_output()",
    "dyn.load(say)",
    "```",
    "",
    "```{r first}",
    "cat('from R\\n')",
    "invisible(.C('say', 'from compiled code\\n'))",
    "system('echo from a child')",
    "system('echo to standard error >&2')",
    "```",
    "",
    "```{r second, fd_output = FALSE}",
    "x <- 1",
    "```",
    "",
    "```{r third}",
    "invisible(.C('say', 'no newline'))",
    "```"), doc)
  out <- knitr::knit(doc, output = tempfile(fileext = ".md"), quiet = TRUE)
  readLines(out)
}, vars = list(say = say))
at <- function(text) which(knitted == text)[1]
expect_true(all(!is.na(c(at("## from R"), at("## from compiled code"), at("## from a child"),
                         at("## to standard error"), at("## no newline")))),
            info = paste(knitted, collapse = "\n"))
# Each output follows its own expression, in order.
expect_true(at("cat('from R\\n')") < at("## from R"))
expect_true(at("## from R") < at("invisible(.C('say', 'from compiled code\\n'))"))
expect_true(at("invisible(.C('say', 'from compiled code\\n'))") < at("## from compiled code"))
expect_true(at("## from compiled code") < at("system('echo from a child')"))
expect_true(at("system('echo from a child')") < at("## from a child"))
expect_true(at("## from a child") < at("## to standard error"))
