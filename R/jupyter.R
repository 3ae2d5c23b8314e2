# Notebooks: output of compiled code and child programs in the cell that
# produced it, in its place among R's own (or, with an evaluate that lacks
# what the flow needs, after the expression that wrote it), stdout as
# stdout and stderr as stderr. Leans on the scope (scope.R) and on the evaluate
# package, through which the R kernel (IRkernel) runs every cell.
#
# IRkernel offers no hook of its own; jupyter_fd_output() adds code at the
# entry of evaluate() as IRkernel calls it, with trace(where = the kernel's
# namespace), R's documented way to do that for a function that another
# package calls. That code runs the evaluation in jupyter_run(): the same
# call to evaluate() (the function as it was before tracing), inside a scope
# that takes descriptors 1 and 2 into two capture files, with a flow
# (evaluate_flow.R) that sends what the files took at each of evaluate's
# checkpoints: stdout through the handler's text callback, stderr as the
# cell's stderr. When the evaluation ends (however: on.exit), the rest is
# sent and the streams are put back. R's own messages stay the kernel's
# (no sink of the scope's own).

jupyter_fd_output <- function(enable = TRUE) {
  enable <- check_flag(enable, "enable")
  if (!isNamespaceLoaded("IRkernel")) {
    stop("jupyter_fd_output() is for a Jupyter notebook on the R kernel (IRkernel), which is not running this session; in a knitted document use knit_fd_output()",
         call. = FALSE)
  }
  where <- asNamespace("IRkernel")
  traced <- inherits(get("evaluate", envir = where), "functionWithTrace")
  if (enable && !traced) {
    jupyter_state$original <- get("evaluate", envir = where)
    # The tracer calls the function itself (a call whose function is the
    # closure), so that the traced code needs no name of this package.
    suppressMessages(trace("evaluate", where = where, print = FALSE,
                           tracer = bquote(.(jupyter_enter)(environment()))))
  } else if (!enable && traced) {
    suppressMessages(untrace("evaluate", where = where))
  }
  invisible(enable)
}

# Whether an evaluation is running under ours, and evaluate's own function.
jupyter_state <- new.env(parent = emptyenv())
jupyter_state$running <- FALSE

# At the entry of the traced evaluate(); an evaluation inside a cell's code
# (knitr in a cell, say) is its own.
jupyter_enter <- function(frame) if (!jupyter_state$running) jupyter_run(frame)

# The evaluation whose traced entry is `frame`: the call's arguments as
# given (defaults as they stand), run by evaluate's own function.
jupyter_run <- function(frame) {
  evaluate <- jupyter_state$original
  args <- mget(names(formals(evaluate)), envir = frame)
  jupyter_state$running <- TRUE
  on.exit(jupyter_state$running <- FALSE, add = TRUE)
  # Tracing is off while a tracer runs; the cell's own code may trace.
  tracing <- tracingState(TRUE)
  on.exit(tracingState(tracing), add = TRUE)
  scope <- new_scope(capture_targets("separate"), divert = FALSE)
  handler <- args$output_handler
  flow <- new_flow(scope, function(flow) jupyter_send(flow, handler))
  scope$steps <- scope_steps()
  on.exit(scope_end(scope), add = TRUE)
  scope_begin(scope)
  # What was written after the last checkpoint, when the evaluation ends
  # (however), before the streams are put back.
  on.exit({
    flow_close(flow)
    try(jupyter_send(flow, handler), silent = TRUE)
  }, add = TRUE, after = FALSE)
  ordered <- flow_ordered()
  # Unordered: each piece after the expression that wrote it, sent at the
  # start of the next one.
  args$output_handler <- if (ordered) {
    flow_handler(handler, flow)
  } else {
    flow_unordered_handler(handler, flow)
  }
  # A tracer cannot return for the function it traces: once the cell has
  # run here, the traced call goes on with nothing to evaluate and nothing
  # to say (IRkernel uses the handlers, not the value).
  on.exit({
    assign("input", "", envir = frame)
    assign("output_handler", evaluate::new_output_handler(
      source = function(src) NULL, text = function(o) NULL, graphics = function(o) NULL,
      message = function(o) NULL, warning = function(o) NULL, error = function(o) NULL,
      value = function(o, visible) NULL), envir = frame)
  }, add = TRUE)
  if (ordered) flow_run(flow, do.call(evaluate, args)) else do.call(evaluate, args)
}

# Sends what each stream's file took since the last time: stdout through
# the handler's text callback, stderr as the cell's stderr (NUL bytes,
# which a cell cannot show, dropped).
jupyter_send <- function(flow, handler) {
  taken <- flow_take(flow)
  for (k in 1:2) {
    bytes <- taken[[k]]
    if (!length(bytes)) next
    text <- shown_text(bytes[bytes != as.raw(0L)])
    if (k == 1L) {
      handler$text(text)
    } else {
      send_stderr(handler, text)
    }
  }
}

# Text for the cell's stderr, exactly: through the kernel's own stream
# method where the handler's text callback shows it (IRkernel's callbacks
# are closures over the kernel's executor), else as a message, which
# IRkernel shows on stderr with a newline added.
send_stderr <- function(handler, text) {
  stream <- tryCatch(get("stream", envir = environment(handler$text), mode = "function"),
                     error = function(e) NULL)
  if (!is.null(stream)) return(stream(text, "stderr"))
  handler$message(simpleMessage(sub("\n$", "", text)))
}
