# Scopes: standard output and/or standard error rerouted for the time some
# code runs, and put back however the code ends (value, error, interrupt).
# Leans on zendrel/scope_*.cpp for the descriptors (rerouting, capture files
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
# each a descriptor or one of seam$target (none: not taken; capture,
# capture_apart: capture files the scope makes).
scope_targets <- function(stdout = "none", stderr = "none") {
  c(if (is.character(stdout)) seam$target[[stdout]] else stdout,
    if (is.character(stderr)) seam$target[[stderr]] else stderr)
}

# Each stream a capture takes, pointed at the scope's capture files: one
# for both when merged (one file position: the true order), one each for
# "separate".
capture_targets <- function(stream) {
  switch(stream,
    stdout = scope_targets(stdout = "capture"),
    stderr = scope_targets(stderr = "capture"),
    both = scope_targets("capture", "capture"),
    separate = scope_targets("capture", "capture_apart"))
}

takes_stream <- function(targets, which) targets[[which]] != seam$target[["none"]]

# Asked once: the console a session runs in does not change.
console_on_fds <- function() {
  direct <- fd_console$direct
  if (is.null(direct)) direct <- fd_console$direct <- .Platform$GUI %in% fd_consoles
  direct
}
fd_console <- new.env(parent = emptyenv())
fd_consoles <- c("X11", "Tk", "unknown", "none")

# A scope, nothing opened yet: what its streams are pointed at (targets,
# see scope_targets(); a road that opens a file first sets them in its
# `open` step), whether a drain echoes the output to the old streams,
# and whether R's own output and messages are diverted with sinks where
# they would not reach the descriptors (divert). The C code reads record,
# targets, echo, fallback, settle_ms and standins_off by these names; the
# fields of R's own part (out, msg, msg_shown, sink_level) read as NULL
# until it sets them. One call makes the environment with its fields: each
# `scope$x <-` on its own costs a small capture about as much as its
# reading.
new_scope <- function(targets = NULL, echo = FALSE, divert = TRUE) {
  list2env(list(
    record = .Call(C_scope_new), targets = targets, echo = echo, divert = divert,
    # A mkstemp template for where anonymous memory files are missing
    # (the session's temporary directory, made again if something removed
    # it).
    fallback = capture_fallback(), settle_ms = echo_settle_ms,
    in_handler = FALSE, standins_off = NULL, file = NA_integer_),
    new.env(parent = emptyenv()))
}

# The template for new_scope(): the path is built once per temporary
# directory (file.path() would cost a small capture more than its own
# reading does). Where the system makes anonymous memory files (asked
# once: it does or it does not) it is never used, and the directory is
# not looked at.
capture_fallback <- function() {
  if (is.null(fallback_cache$memory)) fallback_cache$memory <- .Call(C_memory_files)
  if (fallback_cache$memory) return("")
  dir <- tempdir(check = TRUE)
  if (!identical(dir, fallback_cache$dir)) {
    fallback_cache$template <- file.path(dir, "zendrel-capture-XXXXXX")
    fallback_cache$dir <- dir
  }
  fallback_cache$template
}
fallback_cache <- new.env(parent = emptyenv())

# The steps C_scope_run calls by name, around the descriptors it opens and
# puts back itself (each step is optional; zendrel/scope_run.cpp says when
# each runs):
#   open(scope)                  R's part before: a file opened, targets set
#   unopened(failure)            the descriptors could not be opened: raise
#   opened(scope, sinks)         R's part after: sinks for R's output
#   closing(scope)               R's part before they are put back
#   close(scope, status)         after: the status in words, the output
#   failed(condition, scope, status)  an error in the code (a calling
#                                handler; the streams are back already)
#   interrupted(condition, scope) an interrupt (a calling handler)
#   abandon(scope, status)       after a jump out of the scope that the
#                                failed step has not seen
#   release(scope)               last, always
#   message(condition, scope)    a calling handler for the code's messages
#   condition(condition, scope)  a calling handler for every condition of
#                                the code (below message and interrupted;
#                                errors reach it before the failed step)
# status is C_scope_close's. A road names only the steps it changes.
scope_steps <- function(...) {
  steps <- list(unopened = scope_failure, opened = scope_divert, closing = scope_undivert,
                close = function(scope, status) scope_said(status),
                abandon = function(scope, status) scope_said(status))
  mine <- list(...)
  steps[names(mine)] <- mine
  steps
}

# R's part of opening a scope, once its descriptors are rerouted: sinks
# for R's output and messages where they would not reach the descriptors
# (sinks: R's sink levels, c(output =, message =)). Like scope_undivert, it is
# called with interrupts held off, so that no interrupt comes between a
# change and its record.
scope_divert <- function(scope, sinks) {
  # Sinks the code leaves open are closed with the scope, whichever way
  # R's output goes: the level to come back to.
  scope$sink_level <- sinks[["output"]]
  if (!scope$divert) return(invisible(scope))
  # At a console on the descriptors with no sink active (Rscript, R in a
  # terminal), R's output and messages reach the descriptors already. The
  # message sink's level is NA where the scope does not take standard
  # error: it is not asked for then.
  direct <- console_on_fds()
  if (sinks[["output"]] == 0L && (is.na(sinks[["message"]]) || sinks[["message"]] == 2L) &&
      direct) {
    return(invisible(scope))
  }
  divert_out <- takes_stream(scope$targets, 1L) && (!direct || sinks[["output"]] > 0L)
  divert_msg <- takes_stream(scope$targets, 2L) && (!direct || sinks[["message"]] != 2L)
  # Echoed, R's own output is shown where it went before the scope (a sink
  # that is not one of ours: knitr's, capture.output()'s, the user's) by R
  # itself, which splits it there; the drain's echo, which goes where the
  # descriptor went, leaves it out (it gets a copy first, on the pipe for
  # that: the top sink, which R writes to first).
  shown_fd <- scope_fd(scope, "shown_stdout")
  split <- divert_out && shown_fd >= 0L && output_elsewhere(sinks[["output"]])
  if (divert_out && sinks[["output"]] + split >= sink_stack_size) {
    stop(sprintf("cannot capture R's output here: R's sink stack is full (%d sinks are active)",
                 sinks[["output"]]), call. = FALSE)
  }
  if (divert_out) {
    con <- stream_connection(1L)
    sink(con, split = split)
    shown <- if (split) stream_connection(shown_fd)
    if (split) sink(shown, split = TRUE)
    scope$out <- list(con = con, shown = shown, from = sinks[["output"]] + 1L,
                      top = sinks[["output"]] + 1L + split)
    our_sink(scope$out$from, scope$out$top)
  }
  if (divert_msg) {
    con <- stream_connection(2L)
    previous <- sinks[["message"]]
    sink(con, type = "message")
    scope$msg <- list(con = con, previous = previous)
  }
  if (divert_out || divert_msg) diverted$scopes[[length(diverted$scopes) + 1L]] <- scope
  invisible(scope)
}

# The scopes whose sinks are in place, in the order they diverted R's
# output: each one's sinks and messages are given back innermost first,
# whatever order the scopes' ends come in (see scope_undivert()), as the
# descriptors are.
diverted <- new.env(parent = emptyenv())
diverted$scopes <- list()

# A failure of C_scope_open, in our words.
scope_failure <- function(failure) stop(failure_condition(failure))

# A connection that writes to what descriptor `fd` refers to now, for R's
# output inside a scope: opened anew, adding at the end (as every writer of
# the target does), close-on-exec ("e") so that children do not hold it.
# (macOS's /dev/fd/N is a copy of fd, the same open file, not a new one:
# every target a scope makes adds at its end, so the order holds there too.)
# Raw: the stream is a pipe (a scope's), which R would open raw anyway,
# with a warning. A failure to open warns first (with the system's
# reason), then fails: either ends the attempt, in our words.
stream_connection <- function(fd) {
  # A calling handler (a tryCatch() would cost a small capture under a
  # sink more than the open itself): the warning with the reason, or the
  # error, is raised again in our words from where it is signalled.
  withCallingHandlers(
    file(if (fd == 1L) "/dev/fd/1" else sprintf("/dev/fd/%d", fd), open = "ae", raw = TRUE),
    condition = function(problem) {
      stop(sprintf("cannot open a connection for R's %s in the scope (%s)",
                   if (fd == 1L) "output" else "messages", conditionMessage(problem)),
           call. = FALSE)
    })
}

# R's part of closing a scope, before its descriptors are put back: R's
# sinks (and any that the code left above ours), after those of every
# scope that diverted after it and is still diverted (an interrupt may
# reach an outer scope's handler first, a frame's file scope may end after
# the capture around it): else an inner scope would give messages back
# to an outer one's connection after the outer one had given them back.
#
# in_handler: the scope ends in a handler of an error or an interrupt,
# the code's frames still running. Sinks above ours may then be theirs,
# to be taken off as those frames unwind: R's cat() to a connection other
# than the current output puts that connection on the sink stack while it
# writes (and takes interrupts every hundred writes), capture.output() and
# a function's sink() with on.exit(sink()) take theirs off on the way out.
# Each of those takes the top sink off, whichever it is: were ours and
# theirs simply taken off here, they would take the caller's sinks after
# them. So each sink above ours is taken off with ours and a stand-in put
# in its place (a sink to the null device that passes R's output on to the
# sink below it, as split does), for those frames to take off; what is
# left of them when the scope is let go of (after the frames have
# unwound) is taken off then (standins_off).
#
# The second time, it takes off the stand-ins left, if any.
scope_undivert <- function(scope, in_handler = scope$in_handler) {
  if (length(diverted$scopes)) undivert_inner(scope, in_handler)
  # The code may have closed every connection (closeAllConnections()),
  # ours and the sinks with them: what is gone is not closed again, and the
  # streams are put back all the same.
  msg <- scope$msg
  if (!is.null(msg)) {
    scope$msg <- NULL
    give_messages_back(msg$previous, msg$con)
    close_quietly(msg$con)
  }
  if (!is.null(scope$msg_shown)) {
    close_quietly(scope$msg_shown)
    scope$msg_shown <- NULL
  }
  level <- scope$sink_level
  if (is.null(level)) {
    if (!is.null(scope$standins_off)) scope$standins_off()
    return(invisible(NULL))
  }
  scope$sink_level <- NULL
  out <- scope$out
  # Asked once: each sink() takes off one.
  now <- sink.number()
  theirs <- if (in_handler) now - (if (is.null(out)) level else out$top) else 0L
  while (now > level) {
    sink()
    now <- now - 1L
  }
  if (!is.null(out)) {
    scope$out <- NULL
    our_sink(NULL, out$from)
    if (!is.null(out$shown)) close_quietly(out$shown)
    close_quietly(out$con)
  }
  if (theirs > 0L) stand_in(scope, level, theirs)
  invisible(NULL)
}

# Puts `count` stand-ins on the sink stack (see scope_undivert()), and
# the way to take them off in the scope: the stand-ins above `level` that
# are left (every sink above it, when the frames inside the scope have
# unwound), then their connection closed.
stand_in <- function(scope, level, count) {
  con <- file(nullfile(), "w")
  for (k in seq_len(count)) sink(con, split = TRUE)
  scope$standins_off <- function() {
    scope$standins_off <- NULL
    while (sink.number() > level) sink()
    close_quietly(con)
  }
}

# Closes con unless it is gone (closeAllConnections() in the code), asked
# of the connection table rather than caught: its number may have been
# given to a connection of the code's since, which is not ours to close.
close_quietly <- function(con) {
  n <- as.integer(con)
  if (n %in% getAllConnections() &&
      identical(attr(getConnection(n), "conn_id"), attr(con, "conn_id"))) {
    close(con)
  }
  invisible(NULL)
}

# The sinks of the scopes that diverted after `scope` undone, innermost
# first, and `scope` no longer among the diverted.
undivert_inner <- function(scope, in_handler) {
  scopes <- diverted$scopes
  at <- 0L
  for (k in seq_along(scopes)) if (identical(scopes[[k]], scope)) at <- k
  if (at == 0L) return()
  diverted$scopes <- scopes[seq_len(at - 1L)]
  for (inner in rev(scopes[-seq_len(at)])) scope_undivert(inner, in_handler)
}

# The sink levels that are ours (R's output diverted to a descriptor by a
# scope or a document's flow): R's output there reaches the descriptor, not
# a place of its own.
our_sinks <- new.env(parent = emptyenv())
our_sinks$levels <- integer(0)

# Levels from..to are ours from now on; with from NULL, `to` and every
# level above it are ours no longer.
our_sink <- function(from, to) {
  kept <- our_sinks$levels
  our_sinks$levels <- if (is.null(from)) kept[kept < to] else c(kept[kept < from], from:to)
}

# Whether R's output at sink level `level` goes to a place of its own (a
# sink that is not one of ours), not to descriptor 1.
output_elsewhere <- function(level) level > 0L && !(level %in% our_sinks$levels)

# What C_scope_close said, in words: an error if a stream could not be
# put back, warnings if the echo fell behind or the output may be
# incomplete.
scope_said <- function(status) {
  # Nothing to say (almost always): no field looked at one by one.
  if (!any(status != 0)) return(invisible(NULL))
  if (status[["error"]] != 0) {
    stop(paste("cannot put a standard stream back (its old stream is kept open; the next scope's end tries again)",
               system_reason(-status[["error"]])), call. = FALSE)
  }
  if (status[["earlier"]] != 0) {
    warning(sprintf("a standard stream of an earlier scope still cannot be put back %s; its old stream is kept open, and the next scope's end tries again",
                    system_reason(-status[["earlier"]])), call. = FALSE)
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
  if (status[["echo_error"]] != 0) {
    warning(sprintf("the echo stopped: writing to the old stream failed %s; what was captured or logged is complete",
                    system_reason(-status[["echo_error"]])), call. = FALSE)
  }
  if (status[["late_by_thread"]] > 0) {
    warning(sprintf(
      "%.0f late output(s) of background children pass on only while R runs: the relay could not start %s",
      status[["late_by_thread"]], system_reason(-status[["late_error"]])), call. = FALSE)
  }
  if (status[["late_lost"]] > 0) {
    warning(sprintf(
      "%.0f late output(s) of background children cannot be kept: neither the relay nor a thread could start %s; what they write from now on is lost",
      status[["late_lost"]], system_reason(-status[["late_error"]])), call. = FALSE)
  }
  invisible(NULL)
}

# Messages back to where they went before the scope diverted them to its
# connection `ours`: the connection `previous` (a number), or standard
# error.
give_messages_back <- function(previous, ours) {
  if (previous != 2L) {
    con <- tryCatch(getConnection(previous), error = function(e) NULL)
    if (!is.null(con) && isOpen(con)) {
      sink(con, type = "message")
      return()
    }
    # Gone: the connection of a scope around this one, which ended first
    # (an interrupt reached its handler first) and gave the messages back
    # already, unless they still come to this scope.
    if (sink.number(type = "message") != as.integer(ours)) return()
  }
  sink(type = "message")
}

# A descriptor the scope's record holds, by its field's name: a capture
# file the scope made ("capture", "capture_apart"), an echo's pipe for what
# R shows elsewhere ("shown_stdout", "shown_stderr"); -1 where there is
# none.
scope_fd <- function(scope, which = "capture") {
  scope$record[[seam$field[[which]] + 1L]]
}

# ---- scopes that end in a later call ----------------------------------------

# For a scope that ends with a function's frame (local_output_file()) or a
# notebook's evaluation: C_scope_run's two halves, the same steps called
# in the same order (the scope's steps, scope$steps), each half in a call
# of its own, with interrupts held off. scope_end() raises what the end
# raised (a stream that could not be put back, say) once interrupts are
# let in again; it does nothing the second time.
scope_begin <- function(scope) invisible(.Call(C_scope_begin, scope, scope$steps))

scope_end <- function(scope) {
  failure <- .Call(C_scope_end, scope, scope$steps)
  if (inherits(failure, "error")) stop(failure)
  invisible()
}

# The streams back (R's part, then the descriptors), before the scope's
# end (a capture's interrupt handler): C_scope_close's status. Does
# nothing the second time.
scope_put_back <- function(scope) {
  scope_undivert(scope)
  .Call(C_scope_close, scope$record, scope$settle_ms)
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
      scope$file <- private_copy(fd, "cannot share the file")
      break
    }
  }
  if (is.na(scope$file)) scope$file <- open_output(path, append)
  scope_files$fds <- c(scope_files$fds, scope$file)
  scope$file
}

# The scope's file, if it has one, closed and no longer shared.
forget_scope_file <- function(scope) {
  fd <- scope$file
  if (is.na(fd)) return(invisible())
  scope$file <- NA_integer_
  scope_files$fds <- scope_files$fds[scope_files$fds != fd]
  close_fd(fd)
}
