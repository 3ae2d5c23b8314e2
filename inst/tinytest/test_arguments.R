# Every exported function handed the wrong things stops with an R error that
# names the argument, before anything reaches the native routines.

bad_utf8 <- "\xff\xfe"
Encoding(bad_utf8) <- "UTF-8"

not_fd <- list(NULL, NA, NA_integer_, NA_real_, -1L, 1.5, Inf, NaN, "1",
               c(1L, 2L), integer(0), list(1L), factor("1"), TRUE, 2^31, 1i)
not_flag <- list(NULL, NA, "yes", 1, c(TRUE, FALSE), logical(0), list(TRUE),
                 factor("TRUE"))
not_path <- list(NULL, NA_character_, "", c("a", "b"), character(0), 1,
                 list("a"), factor("a"), bad_utf8)
not_stream <- list(NULL, NA_character_, "neither", 1, c("stdout", "stderr"),
                   character(0), list("stdout"))
not_bytes <- list(NULL, 1:3, NA_character_, c("a", "b"), character(0),
                  list(as.raw(1)), factor("a"), 3.5, TRUE, NA)
not_text <- list(NULL, 1:3, factor("a"), 3.5, TRUE, NA, list(1), list("a"))
not_lines <- list(NULL, 1:3, NA_character_, c("a", NA), list(as.raw(1)),
                  factor("a"), 3.5, TRUE, NA)
not_output <- list(NULL, NA_character_, "hex", 1, c("raw", "string"), list("raw"))

cases <- list(
  list(write_fd, "fd", not_fd, list(data = raw(1))),
  list(write_fd, "data", not_bytes[-c(2, 6, 10)], list(fd = 2L)),
  list(set_stdout, "fd", not_fd, list()),
  list(set_stderr, "fd", not_fd, list()),
  list(set_stdout, "drop", not_flag, list(fd = 1L)),
  list(set_stderr, "drop", not_flag, list(fd = 2L)),
  list(set_stdout_file, "path", not_path, list()),
  list(set_stderr_file, "path", not_path, list()),
  list(with_output_file, "path", not_path, list(code = 1)),
  list(with_output_file, "stream", not_stream, list(path = tempfile(), code = 1)),
  list(capture_fd_output, "stream", not_stream, list(code = 1)),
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
