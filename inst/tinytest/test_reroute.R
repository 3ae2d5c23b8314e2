source("helpers.R")

# Keep and restore, for both streams; drop; a missing drop is rejected by
# the wrapper (the routine itself counts it as true).
kept <- child_eval({
  out <- list()
  for (stream in c("stdout", "stderr")) {
    which <- if (stream == "stdout") 1L else 2L
    set_file <- if (stream == "stdout") set_stdout_file else set_stderr_file
    set_fd <- if (stream == "stdout") set_stdout else set_stderr
    before <- fd_table()
    path <- tempfile()
    saved <- set_file(path)
    system(sprintf("echo child >&%d", which))
    write_fd(which, charToRaw("compiled\n"))
    if (stream == "stdout") cat("from R\n") else message("from R")
    during <- target_of(which)
    restored <- set_fd(saved, drop = TRUE)
    out[[stream]] <- list(
      during = during, path = normalizePath(path), lines = readLines(path),
      restored = restored, same_table = identical(fd_table(), before),
      saved_closed = !(as.character(saved) %in% names(fd_table())))
  }
  out
})
for (stream in c("stdout", "stderr")) {
  k <- kept[[stream]]
  expect_equal(k$during, k$path, info = stream)
  expect_equal(k$lines, c("child", "compiled", "from R"), info = stream)
  expect_null(k$restored, info = stream)
  expect_true(k$same_table, info = stream)
  expect_true(k$saved_closed, info = stream)
}

routine <- child_eval({
  dll <- getLoadedDLLs()[["client"]]
  calls <- getDLLRegisteredRoutines(dll)$.Call
  path <- tempfile()
  saved <- set_stdout_file(path)
  copy <- set_stdout(1L)              # its own number: stdout stays
  own_ok <- identical(target_of(1L), normalizePath(path))
  # A missing drop counts as true at routine level.
  na_drop <- .Call(calls$zendrel_set_stdout, copy, NA)
  back <- set_stdout(saved, drop = TRUE)
  list(own_ok = own_ok, na_drop = na_drop,
       copy_closed = !(as.character(copy) %in% names(fd_table())),
       wrapper = error_of(set_stdout(1L, drop = NA)))
})
expect_true(routine$own_ok)
expect_null(routine$na_drop)
expect_true(routine$copy_closed)
expect_true(grepl("`drop` must be TRUE or FALSE", routine$wrapper, fixed = TRUE))

# The library's to-file routines: create with mode 0644 less the umask,
# empty an existing file, open before copying (3 then 4), and leave one
# descriptor for the file.
files <- child_eval({
  # Only 0-2 open: move anything else this process holds out of the way.
  extra <- setdiff(as.integer(names(fd_table())), 0:2)
  res <- list()
  for (mask in c("022", "077")) {
    old <- Sys.umask(mask)
    path <- tempfile()
    saved <- .Call(zendrel:::zendrel_set_stdout_to_file, path)
    .Call(zendrel:::zendrel_set_stdout, saved, TRUE)
    Sys.umask(old)
    res[[mask]] <- format(file.info(path)$mode)
  }
  path <- tempfile()
  writeLines("old contents", path)
  saved <- .Call(zendrel:::zendrel_set_stderr_to_file, path)
  holders <- sum(fd_table() == normalizePath(path))
  .Call(zendrel:::zendrel_set_stderr, saved, TRUE)
  res$emptied <- file.size(path)
  res$holders <- holders
  res$saved <- saved
  res$extra <- extra
  res
})
expect_equal(files[["022"]], "644")
expect_equal(files[["077"]], "600")
expect_equal(files$emptied, 0)
expect_equal(files$holders, 1L)
# The file took the lowest free number and the copy the next one.
free <- setdiff(0:64, c(0:2, files$extra))
expect_equal(files$saved, free[2L])

# Failures: the message, the function name, and nothing changed or leaked.
failures <- child_eval({
  before <- fd_table()
  missing <- file.path(tempfile(), "no-such-dir", "100%s.log")
  msgs <- list(
    out_file = error_of(set_stdout_file(missing)),
    err_file = error_of(set_stderr_file(missing)),
    reroute = error_of(set_stdout(999L)),
    reroute_err = error_of(set_stderr(999L, drop = TRUE)))
  list(msgs = msgs, missing = missing, same = identical(fd_table(), before))
})
m <- failures$msgs
quote_re <- function(s) gsub("([][{}()+*^$|\\\\?.])", "\\\\\\1", s)
expect_true(grepl(paste0("^cannot open \"", quote_re(failures$missing),
                         "\" for `to` \\(system error 2, No such file or directory\\)$"),
                  m$out_file), info = m$out_file)
expect_true(grepl("^cannot open \".*\" for `to` \\(system error 2, No such file or directory\\)$",
                  m$err_file), info = m$err_file)
# The R functions say what failed in their own words, naming the argument
# and the descriptor; the contract's source location stays out of them.
expect_equal(m$reroute, "`fd` (999) is not an open descriptor")
expect_equal(m$reroute_err, "`fd` (999) is not an open descriptor")
expect_true(failures$same)

# A reroute makes the stream inheritable again after a sweep marked it.
inherit <- child_eval({
  disable_fd_inheritance(std = TRUE)
  marked <- close_on_exec(1L)
  path <- tempfile()
  saved <- set_stdout_file(path)
  after <- close_on_exec(1L)
  system("echo inherited")
  set_stdout(saved, drop = TRUE)
  list(marked = marked, after = after, lines = readLines(path))
})
expect_true(inherit$marked)
expect_false(inherit$after)
expect_equal(inherit$lines, "inherited")

# Thousands of cycles and failed calls leave the descriptor table as it was.
soak <- child_eval({
  before <- fd_table()
  path <- tempfile()
  for (i in 1:2000) {
    set_stdout(set_stdout_file(path), drop = TRUE)
    set_stderr(set_stderr_file(path), drop = TRUE)
    capture_fd_output(cat(i), stream = "both")
    error_of(set_stdout_file(file.path(path, "x")))
    error_of(set_stderr(999L))
  }
  identical(fd_table(), before)
})
expect_true(soak)

# A status check that fails with anything but EBADF tells nothing of
# whether a stream is open: an error, with the streams and the descriptor
# table as they were, never the closed-stream marker (whose documented
# restore would then close the stream). A preloaded shim of the tests'
# (fixtures/fault_shim.c) fails the package library's nth fcntl(fd,
# F_GETFD).
shim <- fault_shim()
if (nzchar(shim)) {
  status_faults <- list(
    # set_stderr(1): standard error's check, in the reroute.
    list(spec = "fcntl:2:1:5:1", call = quote(set_stderr(1L)),
         error = "^cannot tell whether stderr is open \\(its status check failed\\); it was left as it is \\(system error 5, "),
    list(spec = "fcntl:1:1:5:1", call = quote(set_stdout_file(tempfile())),
         error = "^cannot tell whether stdout is open .*\\(system error 5, "),
    # The descriptor given (checked first).
    list(spec = "fcntl:1:1:5:1", call = quote(set_stderr(1L)),
         error = "^cannot tell whether descriptor 1 is open \\(its status check failed\\); it was left as it is \\(system error 5, "),
    list(spec = "fcntl:1:1:5:1", call = quote(write_fd(1L, raw(0))),
         error = "^cannot tell whether descriptor 1 is open"))
  for (fault in status_faults) {
    got <- child_eval({
      before <- fd_table()
      error <- error_of(eval(call))
      list(error = error, same = identical(fd_table(), before),
           later = capture_fd_output(system("echo later; echo later >&2"), stream = "both"))
    }, vars = list(call = fault$call),
    env = with_fault(shim, fault$spec))
    info <- paste(fault$spec, deparse(fault$call))
    expect_true(grepl(fault$error, got$error), info = paste(info, got$error))
    expect_true(got$same, info = info)
    expect_equal(got$later, c("later", "later"), info = info)
  }
  # A stream that really is closed (EBADF) is still the marker, and its
  # restore closes it again.
  closed <- child_eval({
    kept <- zendrel:::private_copy(2L, "copy")
    zendrel:::close_fd(2L)
    log <- tempfile()
    old <- set_stderr_file(log)
    system("echo into the log >&2")
    set_stderr(old, drop = TRUE)
    closed <- .Call(zendrel:::C_fd_status, 2L) == zendrel:::seam$status[["not_open"]]
    zendrel:::reroute(2L, kept, drop = TRUE)
    list(marker = inherits(old, "zendrel_closed_stream"), closed = closed, log = readLines(log))
  })
  expect_true(closed$marker)
  expect_true(closed$closed)
  expect_equal(closed$log, "into the log")
}
