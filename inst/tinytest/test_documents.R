source("helpers.R")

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

# A document comes out as without the hook, plus the descriptor-level
# output after the expression that wrote it: with the hook set in the
# setup chunk (in every one of several documents knitted in one session),
# set before knit() from the calling code, or set twice; figures stay where
# knitr puts them.
documents <- child_eval({
  # knitr writes figures below the working directory: the session's
  # temporary one, not the test directory.
  setwd(tempdir())
  knit_doc <- function(setup, body) {
    doc <- tempfile(fileext = ".Rmd")
    writeLines(c("```{r setup, include = FALSE}", setup, "```", "", body), doc)
    out <- knitr::knit(doc, output = tempfile(fileext = ".md"), quiet = TRUE)
    gsub("unnamed-chunk-[0-9]+", "chunk", readLines(out))
  }
  plots <- c("```{r}", "plot(1); boxplot(1:10); 1 + 1", "```")
  child <- c("```{r}", "system('echo from a child')", "1 + 1", "```")
  plain_plots <- knit_doc("x <- 1", plots)
  plain_child <- knit_doc("x <- 1", child)
  hooked <- list(
    first = knit_doc("zendrel::knit_fd_output()", child),
    second = knit_doc("zendrel::knit_fd_output()", child),
    twice = knit_doc("zendrel::knit_fd_output(); zendrel::knit_fd_output()", child),
    plots = knit_doc("zendrel::knit_fd_output()", plots))
  zendrel::knit_fd_output()
  hooked$before <- knit_doc("x <- 1", child)
  hooked$before_plots <- knit_doc("x <- 1", plots)
  list(plain_plots = plain_plots, plain_child = plain_child, hooked = hooked)
})
# The source block is split where the child's output comes in; the rest is
# knitr's own.
with_child_output <- c("", "", "", "```r", "system('echo from a child')", "```", "",
                       "```", "## from a child", "```", "", "```r", "1 + 1", "```", "",
                       "```", "## [1] 2", "```")
expect_false("## from a child" %in% documents$plain_child)
for (name in c("first", "second", "twice", "before")) {
  expect_equal(documents$hooked[[name]], with_child_output, info = name)
}
expect_equal(documents$hooked$plots, documents$plain_plots)
expect_equal(documents$hooked$before_plots, documents$plain_plots)
expect_true(any(grepl("^```r$", documents$hooked$before)))

# A chunk with error = FALSE stops the document as it would without the
# hook: what a child wrote before the error reaches the real stdout, and
# R's trace ends in the user's function. A NUL byte does not stop the
# document; a chunk option fd_output that is not TRUE or FALSE does, with a
# message that names it.
run_knit <- function(body, setup = "zendrel::knit_fd_output()", after = character(0)) {
  doc <- tempfile(fileext = ".Rmd")
  writeLines(c("```{r setup, include = FALSE}", setup, "```", "", body), doc)
  out <- tempfile(fileext = ".md")
  console <- tempfile()
  status <- run_script(c(sprintf("knitr::knit(%s, output = %s, quiet = TRUE)", deparse(doc), deparse(out)),
                         after),
                       paste(">", shQuote(console), "2>&1"))$status
  list(status = status, console = readLines(console), md = if (file.exists(out)) readLines(out))
}
stopped <- run_knit(c("```{r, error = FALSE}",
                      "f <- function() { system('echo before the error'); stop('boom') }", "f()", "```"))
expect_true(stopped$status != 0L)
expect_true("before the error" %in% stopped$console, info = paste(stopped$console, collapse = "\n"))
expect_true(any(grepl("^Calls: .* -> f$", stopped$console)), info = paste(stopped$console, collapse = "\n"))
nul <- run_knit(c("```{r}", "system('printf \"a\\\\000b\\\\n\"')", "```", "", "```{r}", "1 + 1", "```"))
expect_equal(nul$status, 0L)
expect_true("## ab" %in% nul$md, info = paste(nul$md, collapse = "\n"))
expect_true(any(grepl("NUL byte", nul$md)), info = paste(nul$md, collapse = "\n"))
expect_true("## [1] 2" %in% nul$md)
bad_option <- run_knit(c("```{r, fd_output = 'no'}", "1", "```"))
expect_true(bad_option$status != 0L)
expect_true(any(grepl("chunk option `fd_output` must be TRUE or FALSE", bad_option$console)),
            info = paste(bad_option$console, collapse = "\n"))

# A background child started in a capture inside a chunk, writing after
# the capture: its output goes where it would have gone without the
# capture. With the hook, into the chunk while the chunk still runs, and
# to the terminal once it has ended; without the hook, to the terminal.
# (Only where the build passes late output on.)
late_chunks <- c("```{r}",
                 "x <- zendrel::capture_fd_output(system('(sleep 0.3; echo late one) &'))",
                 "Sys.sleep(1)",
                 "```", "",
                 "```{r}",
                 "y <- zendrel::capture_fd_output(system('(sleep 0.3; echo late two) &'))",
                 "```")
for (setup in if (facilities[["late_output"]]) c("zendrel::knit_fd_output()", "x <- 1")) {
  late_doc <- run_knit(late_chunks, setup, after = "Sys.sleep(1)")
  hooked <- setup != "x <- 1"
  shown <- paste(c(late_doc$md, "----", late_doc$console), collapse = "\n")
  expect_equal(late_doc$status, 0L, info = shown)
  expect_equal("## late one" %in% late_doc$md, hooked, info = shown)
  expect_equal("late one" %in% late_doc$console, !hooked, info = shown)
  expect_true("late two" %in% late_doc$console, info = shown)
  expect_false("## late two" %in% late_doc$md, info = shown)
}

# Echo in a chunk without the hook: R's own output and messages are shown
# in the document, where they went before the capture; a child's output
# goes to the terminal, where the descriptor went; the capture has both, in
# order.
echo_doc <- run_knit(c("```{r}",
                       "x <- zendrel::capture_fd_output({ cat('from R\\n'); system('echo from a child') }, echo = TRUE)",
                       "cat(x, sep = '|')",
                       "y <- zendrel::capture_fd_output({ message('a message'); system('echo to stderr >&2') }, stream = 'stderr', echo = TRUE)",
                       "cat(y, sep = '|')",
                       "```"), setup = "x <- 1")
shown <- paste(c(echo_doc$md, "----", echo_doc$console), collapse = "\n")
expect_equal(echo_doc$status, 0L, info = shown)
expect_true(all(c("## from R", "## from R|from a child", "## a message", "## a message|to stderr") %in%
                echo_doc$md), info = shown)
expect_false(any(c("## from a child", "## to stderr") %in% echo_doc$md), info = shown)
expect_true(all(c("from a child", "to stderr") %in% echo_doc$console), info = shown)
expect_false(any(c("from R", "a message") %in% echo_doc$console), info = shown)

# Inside a chunk, a capture that takes standard error takes the code's
# messages (knitr's handler would take them into the document), with the
# hook or without.
messages_in_chunks <- child_eval({
  setwd(tempdir())
  knit_doc <- function(setup) {
    doc <- tempfile(fileext = ".Rmd")
    writeLines(c("```{r setup, include = FALSE}", setup, "```", "",
                 "```{r}",
                 "got <- zendrel::capture_fd_output(message('m'), stream = 'stderr')",
                 "both <- zendrel::capture_fd_output({ message('m2'); system('echo c') }, stream = 'both')",
                 "cat(got, both, sep = '|')",
                 "```"), doc)
    readLines(knitr::knit(doc, output = tempfile(fileext = ".md"), quiet = TRUE))
  }
  list(plain = knit_doc("x <- 1"), hooked = knit_doc("zendrel::knit_fd_output()"))
})
for (doc in messages_in_chunks) {
  expect_true("## m|m2|c" %in% doc, info = paste(doc, collapse = "\n"))
  expect_false(any(grepl("^## m$", doc)))
}

# Three and more expressions writing to the descriptor: each piece after
# its own expression (each piece starts where the one before ended).
pieces <- child_eval({
  setwd(tempdir())
  doc <- tempfile(fileext = ".Rmd")
  writeLines(c("```{r setup, include = FALSE}", "zendrel::knit_fd_output()", "```", "",
               "```{r}",
               "system('echo one')",
               "system('echo two')",
               "system('echo three')",
               "system('echo four')",
               "```"), doc)
  readLines(knitr::knit(doc, output = tempfile(fileext = ".md"), quiet = TRUE))
})
at_line <- function(text) which(pieces == text)[1]
order <- c(at_line("system('echo one')"), at_line("## one"), at_line("system('echo two')"),
           at_line("## two"), at_line("system('echo three')"), at_line("## three"),
           at_line("system('echo four')"), at_line("## four"))
expect_false(anyNA(order), info = paste(pieces, collapse = "\n"))
expect_false(is.unsorted(order), info = paste(pieces, collapse = "\n"))
expect_equal(sum(pieces == "## one"), 1L)

# Within one expression, R's output and what compiled code and children
# write keep the order in which they were written, also around messages,
# warnings, a printed value and figures; pieces of only comments (in the
# middle or at the end of a chunk) change nothing. With an evaluate that
# does not offer the steps this needs, each piece goes after its
# expression, as the first document above shows, and the document is
# otherwise the same.
ordered_doc <- c(
  "```{r}",
  "for (f in c('a', 'b')) { cat('processing', f, '\\n'); system(paste('echo tool', f)) }",
  "g <- function() { system('echo child first'); message('then a message'); cat('then R\\n'); warning('a warning'); system('echo last') }",
  "g()",
  "{ system('echo before the value'); 42 }",
  "# only a comment",
  "```", "",
  "```{r}",
  "system('echo x'); plot(1); system('echo y')",
  "# trailing comment",
  "```")
ordered <- child_eval({
  setwd(tempdir())
  knit_doc <- function() {
    doc <- tempfile(fileext = ".Rmd")
    writeLines(c("```{r setup, include = FALSE}", "zendrel::knit_fd_output()", "```", "", body), doc)
    readLines(knitr::knit(doc, output = tempfile(fileext = ".md"), quiet = TRUE))
  }
  ordered <- knit_doc()
  assignInNamespace("flow_ordered", function() FALSE, "zendrel")
  list(ordered = ordered, pieces = knit_doc())
}, vars = list(body = ordered_doc))
doc <- trimws(ordered$ordered, "right")
line <- function(text) which(doc == trimws(text, "right"))[1]
shown <- paste(doc, collapse = "\n")
in_order <- function(...) {
  at <- vapply(c(...), line, 0L)
  expect_false(anyNA(at), info = shown)
  expect_false(is.unsorted(at), info = shown)
}
in_order("## processing a", "## tool a", "## processing b", "## tool b")
in_order("## child first", "## then a message", "## then R", "## Warning in g(): a warning", "## last")
in_order("{ system('echo before the value'); 42 }", "## before the value", "## [1] 42",
         "# only a comment")
expect_equal(line("## [1] 42") - line("## before the value"), 1L)
figure <- grep("^!\\[plot of chunk", doc)[1]
expect_true(line("## x") < figure && figure < line("## y"), info = shown)
expect_true(line("## y") < line("# trailing comment"), info = shown)
# Without the steps: the same lines, each piece after its expression.
pieces <- trimws(ordered$pieces, "right")
expect_true(all(c("## processing a", "## tool a", "## child first", "## last", "## [1] 42",
                  "## x", "## y") %in% pieces), info = paste(pieces, collapse = "\n"))
expect_true(which(pieces == "## processing b")[1] < which(pieces == "## tool a")[1],
            info = paste(pieces, collapse = "\n"))
