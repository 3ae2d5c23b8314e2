# Helpers for child R processes started by the tests.

# Open descriptors and what each refers to (the listing's own directory
# descriptor included; it is the same from one call to the next).
fd_table <- function() {
  fds <- list.files("/proc/self/fd")
  targets <- Sys.readlink(file.path("/proc/self/fd", fds))
  keep <- !is.na(targets) & nzchar(targets)
  sort(stats::setNames(targets[keep], fds[keep]))
}

fd_of <- function(path) {
  table <- fd_table()
  as.integer(names(table)[table == normalizePath(path)][1L])
}

target_of <- function(fd) Sys.readlink(sprintf("/proc/self/fd/%d", fd))

close_on_exec <- function(fd) {
  info <- readLines(sprintf("/proc/self/fdinfo/%d", fd))
  flags <- strtoi(sub("^flags:\\s*", "", grep("^flags:", info, value = TRUE)), 8L)
  bitwAnd(flags, strtoi("2000000", 8L)) != 0
}

# The error message of `expr`, or NA if it runs without error.
error_of <- function(expr) {
  tryCatch({
    expr
    NA_character_
  }, error = conditionMessage)
}
