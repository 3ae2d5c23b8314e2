source("helpers.R")

# A real knit of R Markdown to Markdown: output of R, of compiled code and
# of a child program lands in the chunk, after the expression that wrote it.
if (!requireNamespace("knitr", quietly = TRUE)) {
  exit_file("knitr is not installed: the document tests are skipped")
}
say <- fixture_library()
knitted <- child_eval({
  knit_lines(c("zendrel::knit_fd_output()", "dyn.load(say)"), c(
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
    "```"))
}, vars = list(say = say))
at <- function(text) line_at(knitted, text)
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

# A document comes out as without the hook, with the descriptor-level
# output where R's own output of the same lines would be: a chunk whose
# child prints a line knits as the same chunk that prints it with cat(),
# with the hook set in the setup chunk (in every one of several documents
# knitted in one session), set before knit() from the calling code, or set
# twice; figures stay where knitr puts them.
documents <- child_eval({
  # knitr writes figures below the working directory: the session's
  # temporary one, not the test directory.
  setwd(tempdir())
  knit_doc <- function(setup, body) gsub("unnamed-chunk-[0-9]+", "chunk", knit_lines(setup, body))
  by_child <- "say <- function(x) invisible(system(paste('echo', x)))"
  by_r <- "say <- function(x) cat(x, '\\n', sep = '')"
  plots <- c("```{r}", "plot(1); boxplot(1:10); 1 + 1", "```")
  child <- c("```{r}", "say('from a child')", "1 + 1", "```")
  plain_plots <- knit_doc("x <- 1", plots)
  plain_child <- knit_doc(by_child, child)
  by_cat <- knit_doc(by_r, child)
  hooked <- list(
    first = knit_doc(c("zendrel::knit_fd_output()", by_child), child),
    second = knit_doc(c("zendrel::knit_fd_output()", by_child), child),
    twice = knit_doc(c("zendrel::knit_fd_output(); zendrel::knit_fd_output()", by_child), child),
    plots = knit_doc("zendrel::knit_fd_output()", plots))
  zendrel::knit_fd_output()
  hooked$before <- knit_doc(by_child, child)
  hooked$before_plots <- knit_doc("x <- 1", plots)
  list(plain_plots = plain_plots, plain_child = plain_child, by_cat = by_cat, hooked = hooked)
})
expect_false("## from a child" %in% documents$plain_child)
expect_true("## from a child" %in% documents$by_cat)
for (name in c("first", "second", "twice", "before")) {
  expect_equal(documents$hooked[[name]], documents$by_cat, info = name)
}
expect_equal(documents$hooked$plots, documents$plain_plots)
expect_equal(documents$hooked$before_plots, documents$plain_plots)

# A chunk with error = FALSE stops the document as it would without the
# hook: what a child wrote before the error reaches the real stdout, and
# R's trace ends in the user's function. A NUL byte does not stop the
# document; a chunk option fd_output that is not TRUE or FALSE does, with a
# message that names it.
run_knit <- function(body, setup = "zendrel::knit_fd_output()", after = character(0)) {
  doc <- rmd_file(setup, body)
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
# The innermost call of the trace R shows, as R writes it ("Calls: ... ->
# f") or as knitr does with rlang (a numbered backtrace ending "global f()").
trace_end <- function(console) {
  calls <- grep("^Calls: ", console, value = TRUE)
  if (length(calls)) return(sub("^.* -> ", "", calls[[1L]]))
  steps <- grep("^ *[0-9]+\\. ", console, value = TRUE)
  if (length(steps)) return(sub("^.*[^A-Za-z0-9_.]([A-Za-z0-9_.]+)\\(.*$", "\\1", steps[[length(steps)]]))
  NA_character_
}
expect_equal(trace_end(stopped$console), "f", info = paste(stopped$console, collapse = "\n"))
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
    knit_lines(setup, c(
      "```{r}",
      "got <- zendrel::capture_fd_output(message('m'), stream = 'stderr')",
      "both <- zendrel::capture_fd_output({ message('m2'); system('echo c') }, stream = 'both')",
      "cat(got, both, sep = '|')",
      "```"))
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
  knit_lines("zendrel::knit_fd_output()", c(
    "```{r}",
    "system('echo one')",
    "system('echo two')",
    "system('echo three')",
    "system('echo four')",
    "```"))
})
at_line <- function(text) line_at(pieces, text)
order <- c(at_line("system('echo one')"), at_line("## one"), at_line("system('echo two')"),
           at_line("## two"), at_line("system('echo three')"), at_line("## three"),
           at_line("system('echo four')"), at_line("## four"))
expect_false(anyNA(order), info = paste(pieces, collapse = "\n"))
expect_false(is.unsorted(order), info = paste(pieces, collapse = "\n"))
expect_equal(sum(pieces == "## one"), 1L)

# Within one expression, R's output and what compiled code and children
# write keep the order in which they were written: a loop's steps in turn,
# around messages, warnings and errors (also those that try() prints),
# figures, the printed value and what its print method writes; pieces of
# only comments (in the middle or at the end of a chunk) change nothing. A
# document whose chunks print lines through a child program knits as the
# same document printing them with cat() (with an evaluate that does not
# offer the steps this needs, each piece goes after its expression).
ordered_doc <- c(
  "```{r}",
  "for (i in 1:3) { cat('R', i, '\\n'); say('tool', i) }",
  "cat('a\\n'); say('b'); message('c'); say('d')",
  "g <- function() { say('child first'); message('then a message'); cat('then R\\n'); warning('a warning'); say('last') }",
  "g()",
  "{ say('before the value'); 42 }",
  "structure(1, class = 'noisy')",
  "{ cat('before try\\n'); try(stop('oops')); say('after try') }",
  "# only a comment",
  "```", "",
  "```{r, error = TRUE}",
  "h <- function() { say('before the error'); stop('boom') }",
  "h(); say('same piece')",
  "say('after the error')",
  "```", "",
  "```{r}",
  "say('x'); plot(1); say('y')",
  "{ say('p1'); plot(2); say('p2'); plot(3); say('p3') }",
  "# trailing comment",
  "```")
ordered <- child_eval({
  setwd(tempdir())
  knit_doc <- function(say, hook) {
    # In the global environment, where print() finds the method.
    knit_lines(c(if (hook) "zendrel::knit_fd_output()", say,
                 "print.noisy <- function(x, ...) { say('printing'); cat('R printing\\n'); invisible(x) }"),
               body, envir = globalenv())
  }
  by_child <- "say <- function(...) invisible(system(paste('echo', shQuote(paste(...)))))"
  by_r <- "say <- function(...) cat(paste(...), '\\n', sep = '')"
  ordered <- list(by_child = knit_doc(by_child, TRUE), by_cat = knit_doc(by_r, FALSE))
  assignInNamespace("flow_ordered", function() FALSE, "zendrel")
  ordered$pieces <- knit_doc(by_child, TRUE)
  ordered
}, vars = list(body = ordered_doc))
shown <- paste(ordered$by_child, collapse = "\n")
expect_true(all(c("## R 1", "## tool 1", "## b", "## d", "## child first", "## last", "## [1] 42",
                  "## printing", "## after try", "## before the error", "## x", "## p3") %in%
                trimws(ordered$by_cat, "right")), info = paste(ordered$by_cat, collapse = "\n"))
expect_equal(ordered$by_child, ordered$by_cat, info = shown)
# Without the steps: the same lines, each piece after its expression.
pieces <- trimws(ordered$pieces, "right")
expect_true(all(c("## R 1", "## tool 1", "## child first", "## last", "## [1] 42",
                  "## x", "## y") %in% pieces), info = paste(pieces, collapse = "\n"))
expect_true(line_at(pieces, "## R 3") < line_at(pieces, "## tool 1"),
            info = paste(pieces, collapse = "\n"))
