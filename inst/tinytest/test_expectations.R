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
    "expect_fd_stderr(NULL, '.')",
    "expect_fd_stdout(system('echo abc'), 'a.c', fixed = TRUE)"), file)
  results <- as.data.frame(tinytest::run_test_file(file, verbose = 0))
  list(result = results$result, diff = results$diff)
})
expect_equal(expectations$result, c(TRUE, TRUE, TRUE, FALSE, FALSE, FALSE))
expect_equal(expectations$diff[4], "Expected stdout output matching 'bye', got 'hi'")
expect_equal(expectations$diff[5], "Expected stderr output matching '.', got none")
expect_error(expect_fd_stdout(1, NA), "`pattern` must be")

# Test files as people write them: their own variables, a loop, a helper
# function of the file with its own arguments. Each call is evaluated where
# it stands, and every result is recorded.
written <- c(
  "using(zendrel)",
  "msg <- 'hello'",
  "expect_fd_stdout(cat(msg), 'hello')",
  "cmd <- 'echo x'",
  "expect_fd_stdout(system(cmd), '^x$')",
  "for (word in c('a', 'b')) expect_fd_stdout(system(paste('echo', word)), word)",
  "check <- function(w, times = 1) expect_fd_stdout(system(paste(rep(paste('echo', w), times), collapse = ';')), paste0('^', w))",
  "check('one')",
  "check('two', times = 2)",
  "counted <- 0",
  "expect_fd_stdout({counted <- counted + 1; system('echo once')}, 'once')",
  "expect_equal(counted, 1)",
  "expect_fd_stdout(system(cmd), 'y')")
as_run <- child_eval({
  file <- tempfile(fileext = ".R")
  writeLines(written, file)
  results <- as.data.frame(tinytest::run_test_file(file, verbose = 0))
  list(result = results$result, diff = results$diff, call = results$call)
}, vars = list(written = written))
expect_equal(as_run$result, c(rep(TRUE, 8), FALSE))
expect_equal(as_run$diff[9], "Expected stdout output matching 'y', got 'x'")
expect_equal(as_run$call[9], "expect_fd_stdout(system(cmd), \"y\")")

# With library() in place of using(), tinytest would record nothing of the
# package's expectations and the file would pass whatever they find: the
# file stops at the first one, with an error that says what to write.
with_library <- child_eval({
  file <- tempfile(fileext = ".R")
  writeLines(sub("using(zendrel)", "library(zendrel)", written, fixed = TRUE), file)
  ran <- tryCatch(tinytest::run_test_file(file, verbose = 0), error = conditionMessage)
  bare <- tempfile(fileext = ".R")
  writeLines(c("using(zendrel)", "zendrel::expect_fd_stderr(system('echo x >&2'), 'x')"), bare)
  list(ran = ran, bare = tryCatch(tinytest::run_test_file(bare, verbose = 0), error = conditionMessage),
       # Outside a test run (the console, an example) the result is returned.
       outside = expect_fd_stdout(cat("x\n"), "x"))
}, vars = list(written = written))
expect_true(is.character(with_library$ran))
expect_true(grepl("expect_fd_stdout() in a tinytest file needs using(zendrel)", with_library$ran,
                  fixed = TRUE), info = with_library$ran)
expect_true(grepl("expect_fd_stderr() in a tinytest file needs using(zendrel)", with_library$bare,
                  fixed = TRUE), info = paste(with_library$bare, collapse = " "))
expect_true(inherits(with_library$outside, "tinytest") && isTRUE(unclass(with_library$outside)))

# tinytest's argument order: the pattern defaults to anything, and info
# comes third, by position as by name.
conventions <- child_eval({
  file <- tempfile(fileext = ".R")
  writeLines(c(
    "using(zendrel)",
    "expect_fd_stdout(system('echo hi'))",
    "expect_fd_stderr(invisible(NULL))",
    "expect_fd_stdout(system('echo hi'), 'bye', 'told by position')",
    "expect_fd_stderr(system('echo hi >&2'), 'bye', info = 'told by name')",
    "expect_fd_stdout(system('echo A.C'), 'a.c', 'fixed and ignoring case', fixed = FALSE, ignore.case = TRUE)"), file)
  results <- tinytest::run_test_file(file, verbose = 0)
  list(result = vapply(results, isTRUE, NA),
       info = vapply(results, function(r) as.character(c(attr(r, "info"), NA))[1L], ""))
})
expect_equal(conventions$result, c(TRUE, TRUE, FALSE, FALSE, TRUE))
expect_equal(conventions$info[3:4], c("told by position", "told by name"))

# A package's tests run by test_package(), in two processes (ncpu = 2).
packaged <- child_eval({
  root <- tempfile("probe")
  dir.create(file.path(root, "probe", "inst", "tinytest"), recursive = TRUE)
  writeLines(c("Package: probe", "Version: 0.1", "Title: Probe", "Description: Probe.",
               "License: MIT", "Authors@R: person('A', 'B', role = c('aut', 'cre'), email = 'a@b.c')",
               "Suggests: tinytest, zendrel"), file.path(root, "probe", "DESCRIPTION"))
  writeLines("", file.path(root, "probe", "NAMESPACE"))
  writeLines(written[-length(written)], file.path(root, "probe", "inst", "tinytest", "test_a.R"))
  writeLines(c("using(zendrel)", "greeting <- 'hi'",
               "say <- function(what) expect_fd_stderr(system(paste('echo', what, '>&2')), what)",
               "say(greeting)"), file.path(root, "probe", "inst", "tinytest", "test_b.R"))
  lib <- file.path(root, "lib")
  dir.create(lib)
  system2(file.path(R.home("bin"), "R"), c("CMD", "INSTALL", "-l", shQuote(lib),
                                           shQuote(file.path(root, "probe"))),
          stdout = FALSE, stderr = FALSE)
  .libPaths(c(lib, .libPaths()))
  results <- as.data.frame(tinytest::test_package("probe", lib.loc = lib, ncpu = 2))
  list(result = results$result, file = results$file)
}, vars = list(written = written))
expect_equal(sum(packaged$result), 9L)
expect_true(all(packaged$result))
expect_equal(sort(unique(packaged$file)), c("test_a.R", "test_b.R"))
