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

# What a scope must leave as it found it: the descriptor table, R's output
# sink level, and where asked the message sink's level and how many
# connections are open.
open_state <- function(messages = TRUE, connections = TRUE) {
  state <- list(fds = fd_table(), sinks = sink.number())
  if (messages) state$messages <- sink.number(type = "message")
  if (connections) state$connections <- nrow(showConnections(all = TRUE))
  state
}

# Where a line first stands among `lines` (NA where it does not).
line_at <- function(lines, text) which(lines == text)[1]

# An R Markdown file: a hidden setup chunk holding `setup`, then `body`.
rmd_file <- function(setup, body) {
  doc <- tempfile(fileext = ".Rmd")
  writeLines(c("```{r setup, include = FALSE}", setup, "```", "", body), doc)
  doc
}

# The lines of that document knitted to Markdown; its chunks run in an
# environment of their own (inside the caller's), unless `envir` says
# where.
knit_lines <- function(setup, body, envir = new.env(parent = parent.frame())) {
  readLines(knitr::knit(rmd_file(setup, body), output = tempfile(fileext = ".md"),
                        quiet = TRUE, envir = envir))
}
