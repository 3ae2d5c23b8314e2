# Order within one expression where a front end runs code through the
# evaluate package (knitr's documents, IRkernel's notebooks). Leans on the
# scope (scope.R) that the front end opens around the evaluation, with
# capture files on descriptors 1 (and 2).
#
# evaluate takes R's own output with a sink of its own for each piece of
# source, and reads it at checkpoints: before each condition it records
# (a message, a warning, an error), before each figure, and after each
# expression. A flow puts a sink of ours above evaluate's for the piece
# (to the capture file's /dev/fd entry: one file position for R, compiled
# code and children, so the file holds their output in the order it was
# written), and at each checkpoint, just before evaluate's own step, takes
# ours off and delivers what the files took since the last time to the
# front end (deliver(flow)), then puts it back while expressions of the
# piece remain. Our sink is never on top when evaluate takes its own down.

# Whether evaluate works as the flow needs: handlers that it calls inside
# each expression (calling_handlers), a value handler of two arguments
# called after every expression, and a sink of its own for each piece of
# source (the releases before 1.0).
flow_ordered <- function() {
  "calling_handlers" %in% names(formals(evaluate::new_output_handler)) &&
    utils::packageVersion("evaluate") < "1.0.0"
}

new_flow <- function(scope, deliver) {
  flow <- new.env(parent = emptyenv())
  flow$scope <- scope
  flow$deliver <- deliver
  flow$from <- c(0, 0)
  flow$con <- NULL
  flow$level <- NA_integer_
  flow$remaining <- 0L
  flow
}

# The bytes each capture file (capture_a, then capture_b) took since the
# last time, C stdio flushed first so that printf() output is in them;
# NULL for a file the scope does not have. A child still writing adds
# after them, for the next time.
flow_take <- function(flow) {
  # Through the scope's drains: everything written so far in the files.
  .Call(C_scope_sync, flow$scope$record, flow$scope$settle_ms)
  lapply(1:2, function(k) {
    fd <- scope_fd(flow$scope, c("capture_a", "capture_b")[[k]])
    if (fd < 0L) return(NULL)
    bytes <- read_capture_raw(fd, flow$from[[k]])
    if (is.integer(bytes)) system_error("Cannot read the captured output", -bytes)
    flow$from[[k]] <- flow$from[[k]] + length(bytes)
    bytes
  })
}

# evaluate's output handler with the flow's steps: our sink at the start
# of each piece of source; a delivery before each condition and after each
# expression (the value handler, of two arguments, is called after every
# expression, visible or not, before evaluate reads its sink; the value
# goes on as the front end's handler gives it).
flow_handler <- function(handler, flow) {
  source <- handler$source
  value <- handler$value
  handler$source <- function(src) {
    flow_sink(flow, src)
    source(src)
  }
  handler$value <- function(x, visible) {
    flow$remaining <- flow$remaining - 1L
    flow_flush(flow, again = flow$remaining > 0L)
    shown <- withVisible(if (length(formals(value)) > 1L) value(x, visible) else if (visible) value(x))
    if (shown$visible) shown$value else invisible(shown$value)
  }
  # The conditions evaluate records (others pass without a delivery).
  checkpoint <- function(cond) flow_flush(flow, again = TRUE)
  handler$calling_handlers <- c(list(message = checkpoint, warning = checkpoint, error = checkpoint),
                                handler$calling_handlers)
  handler
}

# Runs the evaluation (code) with a delivery before each figure, ahead of
# evaluate's own hooks, which take the figure; and, where an error ends
# the evaluation, our sink taken off first, so that evaluate's own is on
# top when evaluate takes it down.
flow_run <- function(flow, code) {
  flush <- function(...) flow_flush(flow, again = TRUE)
  plot_hooks <- c("before.plot.new", "before.grid.newpage", "persp")
  for (hook in plot_hooks) setHook(hook, flush, "prepend")
  on.exit(for (hook in plot_hooks) {
    setHook(hook, Filter(function(f) !identical(f, flush), getHook(hook)), "replace")
  }, add = TRUE)
  withCallingHandlers(code, error = function(e) flow_unsink(flow))
}

# At the start of a piece of source with code in it (evaluate opens no
# sink for one of only comments), R's output to the capture file.
flow_sink <- function(flow, src) {
  code <- tryCatch(parse(text = src$src, keep.source = FALSE), error = function(e) NULL)
  flow$remaining <- length(code)
  if (!length(code) || !is.na(flow$level)) return(invisible())
  if (is.null(flow$con)) flow$con <- stream_connection(1L)
  sink(flow$con)
  flow$level <- sink.number()
  our_sink(flow$level, flow$level)
}

# Our sink off, if it is on top (code that leaves sinks of its own above
# it keeps them; the scope's end closes them).
flow_unsink <- function(flow) {
  if (!is.na(flow$level) && sink.number() == flow$level) {
    sink()
    our_sink(NULL, flow$level)
    flow$level <- NA_integer_
  }
}

# A checkpoint: our sink off, what the files took delivered (to evaluate's
# sink, now on top, or to the front end), our sink back with `again`.
flow_flush <- function(flow, again) {
  if (is.na(flow$level) || sink.number() != flow$level) return(invisible())
  flow_unsink(flow)
  flow$deliver(flow)
  if (again) {
    sink(flow$con)
    flow$level <- sink.number()
    our_sink(flow$level, flow$level)
  }
  invisible()
}

# The end of the evaluation: our sink off and its connection closed.
flow_close <- function(flow) {
  flow_unsink(flow)
  if (!is.null(flow$con)) try(close(flow$con), silent = TRUE)
  flow$con <- NULL
}
