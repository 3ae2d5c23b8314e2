# Every exported function handed the wrong things stops with an R error that
# names the argument, before anything reaches the native routines.

source("helpers.R")

bad_utf8 <- "\xff\xfe"
Encoding(bad_utf8) <- "UTF-8"

not_flag <- list(NULL, NA, "yes", 1, c(TRUE, FALSE), logical(0), list(TRUE),
                 factor("TRUE"))
not_path <- list(NULL, NA_character_, "", c("a", "b"), character(0), 1,
                 list("a"), factor("a"), bad_utf8)
not_stream <- list(NULL, NA_character_, "neither", 1, c("stdout", "stderr"),
                   character(0), list("stdout"))
not_bytes <- list(NULL, 1:3, NA_character_, c("a", "b"), character(0),
                  list(as.raw(1)), factor("a"), 3.5, TRUE, NA)
not_text <- list(NULL, 1:3, factor("a"), 3.5, TRUE, NA, list(1), list("a"))
# (A list of raw vectors is texts of their own, decoded each.)
not_lines <- list(NULL, 1:3, NA_character_, c("a", NA), list(1),
                  factor("a"), 3.5, TRUE, NA)
not_output <- list(NULL, NA_character_, "hex", 1, c("raw", "string"), list("raw"))

cases <- list(
  list(write_fd, "fd", not_fd, list(data = raw(1))),
  list(write_fd, "data", not_bytes[-c(2, 6, 10)], list(fd = 2L)),
  list(set_stdout, "fd", not_fd, list()),
  list(set_stderr, "fd", not_fd, list()),
  list(set_stdout, "drop", not_flag, list(fd = 1L)),
  list(set_stderr, "drop", not_flag, list(fd = 2L)),
  list(set_stdout_file, "to", not_path, list()),
  list(set_stderr_file, "to", not_path, list()),
  list(with_output_file, "to", not_path, list(code = 1)),
  list(with_output_file, "stream", not_stream, list(to = tempfile(), code = 1)),
  list(capture_fd_output, "stream", not_stream, list(code = 1)),
  list(capture_fd_result, "stream", not_stream, list(code = 1)),
  list(capture_fd_output, "output", not_output, list(code = 1)),
  list(local_output_file, "to", not_path, list()),
  list(local_output_file, "stream", not_stream, list(to = tempfile())),
  list(local_output_file, "append", not_flag, list(to = tempfile())),
  list(base64_encode, "x", not_text, list()),
  list(base64_decode, "x", not_lines, list()),
  list(base64_decode, "x", not_text, list(each = TRUE)),
  list(base64_encode, "output", not_output, list(x = raw(1)))
)
# write_fd's data is checked as raw: integers, lists and NA are wrong too.
cases[[2]][[3]] <- c(cases[[2]][[3]], list(1:3, list(as.raw(1)), NA))

for (case in cases) {
  f <- case[[1]]
  arg <- case[[2]]
  for (value in case[[3]]) {
    args <- case[[4]]
    args[arg] <- list(value)
    msg <- tryCatch({
      do.call(f, args)
      NA_character_
    }, error = conditionMessage)
    expect_true(grepl(paste0("`", arg, "`"), msg, fixed = TRUE),
                info = paste(arg, "=", deparse(value), "->", msg))
  }
}

# Files that cannot be opened give the system's reason with the path.
missing_dir <- file.path(tempfile(), "sub", "out.log")
expect_error(set_stdout_file(missing_dir), "No such file or directory", fixed = TRUE)
expect_error(with_output_file(missing_dir, 1), missing_dir, fixed = TRUE)

# Messages say what failed in the functions' own words: a descriptor that
# is not open is named with its argument; a huge value is shown shortened;
# a pattern that is not a regular expression is named.
huge <- strrep("x", 1e7)
said <- list(
  set_stdout = error_of(set_stdout(64L)),
  write_fd = error_of(write_fd(64L, raw(1))),
  huge = error_of(write_fd(huge, raw(1))),
  huge_path = error_of(with_output_file(c(huge, huge), 1)),
  # Outside a tinytest run, where the expectation is called directly.
  pattern = child_eval(error_of(expect_fd_stdout(invisible(1), "("))))
expect_equal(said$set_stdout, "`fd` (64) is not an open descriptor")
expect_equal(said$write_fd, "`fd` (64) is not an open descriptor")
expect_true(nchar(said$huge) < 200L, info = substr(said$huge, 1, 300))
expect_true(grepl("^`fd` must be .*, not character \"x+\\.\\.\\.\"$", said$huge),
            info = substr(said$huge, 1, 300))
expect_true(nchar(said$huge_path) < 200L, info = substr(said$huge_path, 1, 300))
expect_true(grepl("^`pattern` cannot be matched", said$pattern), info = said$pattern)
expect_equal(client_path(), normalizePath(client_path(), mustWork = FALSE))
expect_false(grepl("//", client_path(), fixed = TRUE))

# What a scope needs is checked before the code runs: beyond R's sink
# stack the error says so and nothing is left behind; with one descriptor
# free the scope either opens or fails before the code runs.
limits <- child_eval({
  before <- open_state(messages = FALSE)
  depth <- 0L
  deepest <- function(n) {
    depth <<- max(depth, n)
    if (n < 40L) capture_fd_output(deepest(n + 1L))
  }
  sunk <- NULL
  capture.output(sunk <- error_of(deepest(1L)))
  after <- open_state(messages = FALSE)
  # Descriptors used up but one.
  held <- integer(0)
  repeat {
    fd <- .Call(zendrel:::C_fd_dup, 0L, 3L)
    if (zendrel:::failed(fd)) break
    held <- c(held, fd)
  }
  zendrel:::close_fd(held[length(held)])
  ran <- FALSE
  one_free <- error_of(capture_fd_output(ran <- TRUE, echo = TRUE))
  for (fd in held[-length(held)]) zendrel:::close_fd(fd)
  list(sunk = sunk, depth = depth, same = identical(before, after), one_free = one_free,
       ran = ran, restored = identical(before$fds, fd_table()))
})
expect_true(grepl("R's sink stack is full", limits$sunk), info = limits$sunk)
expect_true(limits$same)
expect_true(is.na(limits$one_free) || !limits$ran, info = limits$one_free)
expect_true(limits$restored)

# A path marked as bytes that starts with "~" is expanded without a
# translation (in a child whose home is a directory of its own, so that
# nothing is written outside the temporary directory); set_stdout()
# refuses a descriptor open for reading only, in the words it uses for the
# streams; descriptor 0 is a descriptor like any other for write_fd.
home <- tempfile("home-")
dir.create(home)
paths <- child_eval({
  name <- paste0("~/zendrel-test-\xe9.log")
  Encoding(name) <- "bytes"
  out <- set_stdout_file(name)
  cat("into home\n")
  set_stdout(out, drop = TRUE)
  path.expand("~")
}, env = paste0("HOME=", home))
expect_equal(paths, home)
made <- list.files(home, all.files = TRUE, no.. = TRUE, full.names = TRUE)
expect_equal(length(made), 1L)
expect_equal(readLines(made), "into home")
expect_identical(charToRaw(basename(made)),
                 c(charToRaw("zendrel-test-"), as.raw(0xe9), charToRaw(".log")))
unlink(home, recursive = TRUE)
read_only <- run_script(c(
  "refused <- tryCatch(set_stdout(0L), error = conditionMessage)",
  "saveRDS(list(refused = refused, out = .Call(zendrel:::C_fd_status, 1L)), RESULT)"),
  "0< /dev/null")
expect_equal(read_only$value$refused,
             "cannot reroute stdout: descriptor 0 is open for reading only, not for writing")
expect_true(read_only$value$out >= 0L)
zero <- run_script(c("saveRDS(tryCatch(write_fd(0L, raw(0)), error = conditionMessage), RESULT)"),
                   paste("0<>", shQuote(tempfile())))
expect_equal(zero$value, 0L)
