# Order within one expression where a front end runs code through the
# evaluate package (knitr's documents, IRkernel's notebooks). Leans on the
# scope (scope.R) that the front end opens around the evaluation, with
# capture files on descriptors 1 (and 2).
#
# evaluate takes R's own output with a sink of its own (one for each piece
# of source before 1.0, one for the whole evaluation since) and reads it at
# checkpoints: before each condition it records (a message, a warning, an
# error), before each figure, after each expression and after its value is
# printed. A flow puts a sink of ours above evaluate's while a piece's
# expressions run (to the capture file's /dev/fd entry: one file position
# for R, compiled code and children, so the file holds their output in the
# order it was written), and just before each of evaluate's reads, takes
# ours off and delivers what the files took since the last time to the
# front end (deliver(flow)), then puts it back while expressions of the
# piece remain. evaluate's first read after an expression comes before any
# callback of ours, so what the expression wrote is delivered by the value
# callback, which every release calls next, before the next read; it finds
# evaluate's sink empty, so nothing is out of place. Our sink is off
# whenever evaluate may take its own down or unwind: after a piece's last
# expression, at an error (evaluate may leave the piece with a restart),
# at an interrupt.

# Whether evaluate offers what the flow needs: handlers that it calls
# inside each expression (calling_handlers) and a value callback called
# after every expression, visible or not, when it takes two arguments.
flow_ordered <- function() {
  "calling_handlers" %in% names(formals(evaluate::new_output_handler))
}

new_flow <- function(scope, deliver) {
  flow <- new.env(parent = emptyenv())
  flow$scope <- scope
  flow$deliver <- deliver
  flow$from <- c(0, 0)
  flow$con <- NULL
  flow$level <- NA_integer_
  flow$remaining <- 0L
  flow$try_out <- NULL
  flow
}

# The bytes each capture file (capture, then capture_apart) took since the
# last time, C stdio flushed first so that printf() output is in them;
# NULL for a file the scope does not have. A child still writing adds
# after them, for the next time.
flow_take <- function(flow) {
  # Through the scope's drains: everything written so far in the files.
  .Call(C_scope_sync, flow$scope$record, flow$scope$settle_ms)
  lapply(1:2, function(k) {
    fd <- scope_fd(flow$scope, c("capture", "capture_apart")[[k]])
    if (fd < 0L) return(NULL)
    bytes <- read_capture_raw(fd, flow$from[[k]])
    if (failed(bytes)) stop(failure_condition(bytes, "the captured output"))
    flow$from[[k]] <- flow$from[[k]] + length(bytes)
    bytes
  })
}

# evaluate's output handler with the flow's steps: our sink at the start
# of each piece of source; a delivery before each condition, and before
# and after each value is printed (the value callback, given two or three
# arguments, is called after every expression, visible or not; the value
# goes on as the front end's callback gives it, printed with our sink on,
# so that what its print method and the children it starts write keeps
# its order too).
flow_handler <- function(handler, flow) {
  source <- handler$source
  value <- handler$value
  arity <- length(formals(value))
  handler$source <- function(src) {
    flow_sink(flow, src)
    source(src)
  }
  handler$value <- function(x, visible, envir = parent.frame()) {
    flow$remaining <- flow$remaining - 1L
    flow_flush(flow, again = TRUE, apart = TRUE)
    shown <- withVisible(switch(min(arity, 3L),
                                if (visible) value(x),
                                value(x, visible),
                                value(x, visible, envir)))
    flow_flush(flow, again = flow$remaining > 0L)
    if (shown$visible) shown$value else invisible(shown$value)
  }
  # The conditions evaluate records (others pass without a delivery); an
  # error leaves our sink off, as evaluate may leave the piece at once.
  checkpoint <- function(cond) flow_flush(flow)
  handler$calling_handlers <- c(
    list(message = checkpoint, warning = checkpoint,
         error = function(cond) flow_flush(flow, again = FALSE)),
    handler$calling_handlers)
  handler
}

# evaluate's output handler where the flow cannot keep the order (an
# evaluate without what it needs, see flow_ordered()): what the files took
# is delivered at the start of each piece of source, after the expression
# that wrote it.
flow_unordered_handler <- function(handler, flow) {
  source <- handler$source
  handler$source <- function(src) {
    flow$deliver(flow)
    source(src)
  }
  handler
}

# Runs the evaluation (code) with a delivery before each figure, ahead of
# evaluate's own hooks, which take the figure; and, where an error or an
# interrupt ends the evaluation, our sink taken off first, so that
# evaluate's own is on top when evaluate takes it down.
flow_run <- function(flow, code) {
  flush <- function(...) flow_flush(flow)
  plot_hooks <- c("before.plot.new", "before.grid.newpage", "persp")
  for (hook in plot_hooks) setHook(hook, flush, "prepend")
  on.exit(for (hook in plot_hooks) {
    setHook(hook, Filter(function(f) !identical(f, flush), getHook(hook)), "replace")
  }, add = TRUE)
  unsink <- function(cond) flow_unsink(flow)
  withCallingHandlers(code, error = unsink, interrupt = unsink)
}

# At the start of a piece of source with code in it (evaluate opens no
# sink for one of only comments), R's output to the capture file.
flow_sink <- function(flow, src) {
  code <- tryCatch(parse(text = src$src, keep.source = FALSE), error = function(e) NULL)
  flow$remaining <- length(code)
  if (length(code) && is.na(flow$level)) flow_sink_on(flow)
  invisible()
}

# Our sink on top, try()'s error messages (which evaluate sends straight
# to its own connection) to it too, in their place among R's output.
flow_sink_on <- function(flow) {
  if (is.null(flow$con)) flow$con <- stream_connection(1L)
  sink(flow$con)
  flow$level <- sink.number()
  our_sink(flow$level, flow$level)
  flow$try_out <- options(try.outFile = flow$con)
}

# Our sink off, if it is on top (code that leaves sinks of its own above
# it keeps them; the scope's end closes them).
flow_unsink <- function(flow) {
  if (!is.na(flow$level) && sink.number() == flow$level) {
    sink()
    our_sink(NULL, flow$level)
    flow$level <- NA_integer_
    if (identical(getOption("try.outFile"), flow$con)) options(flow$try_out)
    flow$try_out <- NULL
  }
}

# A checkpoint: our sink off, what the files took delivered (to evaluate's
# sink, now on top, or to the front end), our sink on with `again` (by
# default: as it was). With `apart` (after an expression, before its value
# is printed), evaluate takes what is in its sink at once, as an output of
# its own, as it takes R's output of the expression before the value. Where
# code left a sink of its own above ours, nothing changes (its output is
# not ours to place).
flow_flush <- function(flow, again = !is.na(flow$level), apart = FALSE) {
  if (!is.na(flow$level) && sink.number() != flow$level) return(invisible())
  flow_unsink(flow)
  flow$deliver(flow)
  if (apart) evaluate::flush_console()
  if (again) flow_sink_on(flow)
  invisible()
}

# The end of the evaluation: our sink off and its connection closed.
flow_close <- function(flow) {
  flow_unsink(flow)
  if (!is.null(flow$con)) try(close(flow$con), silent = TRUE)
  flow$con <- NULL
}
