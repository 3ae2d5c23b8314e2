# Scopes: standard output and/or standard error rerouted for the time some
# code runs, and put back however the code ends (value, error, interrupt).
# Leans on zendrel_scope.cpp for the descriptors (rerouting, capture files
# in memory, drains for echo) and on R's sinks for R's own output where it
# needs them.
#
# R's own output. Where R's console writes to descriptors 1 and 2 through
# C stdio (Rscript, R in a terminal, R with its output on a pipe or a
# file), R's output and printf() from compiled code share C stdio's buffer:
# rerouting the descriptors is all it takes, and the order between them is
# exactly what it is outside a scope (R flushes that buffer before it
# starts a program, so children keep their place too). Where the console
# is something else (a GUI), or a sink is active (knitr, capture.output()),
# R's output is diverted with a sink to a connection on the stream's
# /dev/fd entry, which R flushes after every print: R's output and that of
# children keep their order; C stdio's buffer is flushed at both ends of
# the scope, so printf() output lands inside the scope, but where a sink is
# active it may come after R output printed after it.
#
# Messages go to standard error's connection unless someone diverted them;
# the innermost scope that takes standard error diverts them to itself when
# they would not reach descriptor 2 otherwise, and gives them back to
# whoever had them when it ends.

# How long a scope waits at exit for a drain thread to pass on what was
# written before the exit.
echo_settle_ms <- 10000L

# R's sink stack holds 20 connections; a scope needs one of them.
sink_stack_size <- 19L

# What each stream is pointed at, for C_scope_open: c(stdout, stderr),
# each a descriptor or one of seam$target (none: not taken; capture_a,
# capture_b: capture files the scope makes).
scope_targets <- function(stdout = "none", stderr = "none") {
  c(if (is.character(stdout)) seam$target[[stdout]] else stdout,
    if (is.character(stderr)) seam$target[[stderr]] else stderr)
}

# Each stream a capture takes, pointed at the scope's capture files: one
# for both when merged (one file position: the true order), one each for
# "separate".
capture_targets <- function(stream) {
  switch(stream,
    stdout = scope_targets(stdout = "capture_a"),
    stderr = scope_targets(stderr = "capture_a"),
    both = scope_targets("capture_a", "capture_a"),
    separate = scope_targets("capture_a", "capture_b"))
}

takes_stream <- function(targets, which) targets[[which]] != seam$target[["none"]]

console_on_fds <- function() .Platform$GUI %in% fd_consoles
fd_consoles <- c("X11", "Tk", "unknown", "none")

new_scope <- function() {
  scope <- new.env(parent = emptyenv())
  scope$record <- .Call(C_scope_new)
  scope$out <- NULL
  scope$msg <- NULL
  scope$file <- NA_integer_
  scope
}

# Reroutes the streams in targets (c(stdout, stderr)); on failure the
# caller's clean-up undoes what was done. Like scope_close, it is called
# with interrupts held off (zendrel_scope.cpp's scope_run and scope_end,
# local_output_file), so that no interrupt comes between a change and its
# record.
scope_open <- function(scope, targets, echo, divert = TRUE) {
  direct <- console_on_fds()
  sinks <- .Call(C_sink_numbers)
  divert_out <- divert && takes_stream(targets, 1L) && (!direct || sinks[1L] > 0L)
  divert_msg <- divert && takes_stream(targets, 2L) && (!direct || sinks[2L] != 2L)
  if (divert_out && sinks[1L] >= sink_stack_size) {
    stop(sprintf("cannot capture R's output here: R's sink stack is full (%d sinks are active)",
                 sinks[1L]), call. = FALSE)
  }
  # Sinks the code leaves open are closed with the scope, whichever way
  # R's output goes: the level to come back to.
  scope$sink_level <- sinks[1L]
  failure <- .Call(C_scope_open, scope$record, targets, echo, capture_template())
  if (!is.null(failure)) scope_failure(failure)
  if (divert_out) {
    con <- stream_connection(1L)
    sink(con)
    scope$out <- list(con = con, level = sink.number())
  }
  if (divert_msg) {
    con <- stream_connection(2L)
    previous <- sink.number(type = "message")
    sink(con, type = "message")
    scope$msg <- list(con = con, previous = previous)
  }
  invisible(scope)
}

# A mkstemp template for where anonymous memory files are missing.
capture_template <- function() file.path(tempdir(), "zendrel-capture-XXXXXX")

# A failure of C_scope_open, c(<why> = detail), in our words: the
# stream that is read-only, or what failed with the system's reason
# (detail -errno).
scope_failure <- function(failure) {
  why <- names(failure)
  if (why == "stream_read_only") stream_read_only(failure[[1L]])
  system_error(scope_failure_texts[[why]], -failure[[1L]])
}

scope_failure_texts <- c(
  no_capture_file = "Cannot make a file for the capture",
  no_copy = "Cannot copy a standard stream",
  no_echo = "Cannot start echoing",
  no_reroute = "Cannot reroute a standard stream",
  no_status = "Cannot tell whether a standard stream is open (its status check failed); it was left as it is")

# A connection that writes to what descriptor `fd` refers to now, for R's
# output inside a scope: opened anew, adding at the end (as every writer of
# the target does), close-on-exec ("e") so that children do not hold it.
stream_connection <- function(fd) {
  tryCatch(suppressWarnings(file(sprintf("/dev/fd/%d", fd), open = "ae")),
           error = function(e) {
             stop(sprintf("cannot open a connection for R's %s in the scope: %s",
                          if (fd == 1L) "output" else "messages", conditionMessage(e)),
                  call. = FALSE)
           })
}

# Puts back R's sinks (and any that the code left above ours), then the
# streams, then waits (bounded) until the drains have passed on what was
# written. Does nothing the second time.
scope_close <- function(scope) {
  # The code may have closed every connection (closeAllConnections()),
  # ours and the sinks with them: what is gone is not closed again, and the
  # streams are put back all the same.
  msg <- scope$msg
  if (!is.null(msg)) {
    scope$msg <- NULL
    give_messages_back(msg$previous)
    try(close(msg$con), silent = TRUE)
  }
  level <- scope$sink_level
  if (!is.null(level)) {
    scope$sink_level <- NULL
    while (sink.number() > level) sink()
  }
  out <- scope$out
  if (!is.null(out)) {
    scope$out <- NULL
    try(close(out$con), silent = TRUE)
  }
  status <- .Call(C_scope_close, scope$record, echo_settle_ms)
  if (status[["error"]] != 0) {
    # The old stream's copy is kept: once more before giving up.
    again <- .Call(C_scope_close, scope$record, echo_settle_ms)
    if (again[["error"]] != 0) {
      system_error("Cannot put a standard stream back (its old stream is kept open; the next scope's end tries again)",
                   -status[["error"]])
    }
  }
  if (status[["lost"]] > 0) {
    warning(sprintf(
      "the echo fell behind: %.0f bytes were not passed on to the old stream in time (what was captured or logged is complete)",
      status[["lost"]]), call. = FALSE)
  }
  if (status[["incomplete"]] > 0) {
    warning("the captured or logged output may be incomplete: the file stopped taking output (a full disk?) or a writer was still busy 10 seconds after the code ended",
            call. = FALSE)
  }
  invisible(NULL)
}

give_messages_back <- function(previous) {
  if (previous != 2L) {
    con <- tryCatch(getConnection(previous), error = function(e) NULL)
    if (!is.null(con) && isOpen(con)) {
      sink(con, type = "message")
      return()
    }
  }
  sink(type = "message")
}

# A capture file the scope made ("capture_a" or "capture_b", the fields
# of its record); -1 where there is none.
scope_capture_fd <- function(scope, which = "capture_a") {
  scope$record[[seam$field[[which]] + 1L]]
}

# Every descriptor of the scope's own closed (after scope_close).
scope_release <- function(scope) {
  .Call(C_scope_release, scope$record)
  if (!is.na(scope$file)) {
    forget_scope_file(scope$file)
    scope$file <- NA_integer_
  }
}

# Everything back and every descriptor of the scope's own closed.
scope_end <- function(scope) {
  on.exit(scope_release(scope))
  scope_close(scope)
}

# ---- files that scopes share ----------------------------------------------

# Files that scopes now running write to, each as a private descriptor, so
# that a scope nested in another on the same file shares its open file (one
# file position: nothing overwritten, nothing lost) instead of emptying it.
scope_files <- new.env(parent = emptyenv())
scope_files$fds <- integer(0)

# Opens (or shares) the file for a scope and records it in the scope at
# once (interrupts are held off while a scope opens).
scope_file <- function(scope, path, append) {
  for (fd in scope_files$fds) {
    if (.Call(C_fd_same_file, path, fd)) {
      scope$file <- private_copy(fd, "Cannot share the file")
      break
    }
  }
  if (is.na(scope$file)) scope$file <- open_output(path, append, "output")
  scope_files$fds <- c(scope_files$fds, scope$file)
  scope$file
}

forget_scope_file <- function(fd) {
  scope_files$fds <- scope_files$fds[scope_files$fds != fd]
  close_fd(fd)
}
