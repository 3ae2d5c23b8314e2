# Documents: output of compiled code and child programs in the knitted
# document, after the expression that wrote it. Leans on the scope
# (scope.R) and on knitr's hooks.
#
# knit_fd_output() touches no output hook: knitr sets up a document's
# output hooks only when they look untouched, and puts its hooks back after
# each document. It sets the chunk option fd_output and an option hook for
# it; knitr runs that hook in every chunk of every document, and the hook
# puts our "evaluate" hook in place for the chunk. The evaluate hook runs
# the chunk through knitr's own evaluation, in one piece (so figures,
# warnings and errors come out as without it), inside one scope that
# takes descriptors 1 and 2; at the start of each expression it takes
# what was written since the last one, and afterwards puts each piece
# after the results of the expression that wrote it. R's own output and
# messages stay knitr's (its sinks and handlers sit above the scope).

knit_state <- new.env(parent = emptyenv())

knit_fd_output <- function(enable = TRUE) {
  enable <- check_flag(enable, "enable")
  if (!requireNamespace("knitr", quietly = TRUE)) {
    stop("knit_fd_output() needs the knitr package", call. = FALSE)
  }
  knitr::opts_hooks$set(fd_output = knit_option_hook)
  knitr::opts_chunk$set(fd_output = enable)
  invisible(enable)
}

knit_option_hook <- function(options) {
  on <- options$fd_output
  if (!isTRUE(on) && !isFALSE(on)) {
    stop(sprintf("the chunk option `fd_output` must be TRUE or FALSE, not %s", describe(on)),
         call. = FALSE)
  }
  if (on) {
    hooks <- knitr::knit_hooks
    current <- hooks$get("evaluate")
    if (!identical(current, knit_evaluate)) {
      knit_state$previous <- current
      hooks$set(evaluate = knit_evaluate)
    }
  }
  options
}

knit_evaluate <- function(input, ..., output_handler = NULL) {
  evaluate <- knit_state$previous
  if (!is.function(evaluate)) evaluate <- evaluate::evaluate
  if (!isTRUE(knitr::opts_current$get("fd_output"))) {
    if (is.null(output_handler)) return(evaluate(input, ...))
    return(evaluate(input, ..., output_handler = output_handler))
  }
  if (is.null(output_handler)) output_handler <- evaluate::new_output_handler()
  scope <- new_scope(capture_targets("both"), divert = FALSE)
  flow <- new.env(parent = emptyenv())
  flow$from <- 0
  flow$con <- NULL
  flow$level <- NA_integer_
  flow$remaining <- 0L
  flow$texts <- list()
  scope$flow <- flow
  if (!knit_ordered()) {
    return(knit_pieces(scope, evaluate, input, ..., output_handler = output_handler))
  }
  output_handler <- knit_handler(output_handler, scope)
  # Text written before a figure goes before it: flushed ahead of
  # evaluate's own hooks, which take the figure.
  flush <- function(...) knit_flush(scope, again = TRUE)
  plot_hooks <- c("before.plot.new", "before.grid.newpage", "persp")
  for (hook in plot_hooks) setHook(hook, flush, "prepend")
  on.exit(for (hook in plot_hooks) {
    setHook(hook, Filter(function(f) !identical(f, flush), getHook(hook)), "replace")
  }, add = TRUE)
  run <- function(code) .Call(C_scope_run, scope, environment(), knit_steps, FALSE)
  results <- run(withCallingHandlers(evaluate(input, ..., output_handler = output_handler),
                                     # The chunk stops the document (error = FALSE):
                                     # evaluate's own sink must be on top when it
                                     # takes it down.
                                     error = function(e) knit_unsink(flow)))$value
  c(results, knit_results(flow$rest))
}

# Whether evaluate works as the order-keeping steps below need: handlers
# that evaluate calls inside each expression (calling_handlers), a value
# handler of two arguments called after every expression, and a sink of
# its own for each piece of source (the evaluate releases before 1.0).
knit_ordered <- function() {
  "calling_handlers" %in% names(formals(evaluate::new_output_handler)) &&
    utils::packageVersion("evaluate") < "1.0.0"
}

# With another evaluate: what was written goes after the expression that
# wrote it, R's own output before it (the pieces are taken at the start
# of each expression and merged into the results).
knit_pieces <- function(scope, evaluate, input, ..., output_handler) {
  flow <- scope$flow
  source <- output_handler$source
  output_handler$source <- function(src) {
    flow$texts[[length(flow$texts) + 1L]] <- knit_piece(scope)
    source(src)
  }
  run <- function(code) .Call(C_scope_run, scope, environment(), knit_steps, FALSE)
  results <- run(evaluate(input, ..., output_handler = output_handler))$value
  knit_merge(results, c(flow$texts, list(flow$rest)))
}

# The chunk's results with each piece after the results of the expression
# that wrote it: piece k (taken at the start of expression k + 1) goes
# before the source of expression k + 1. Where the pieces cannot be
# matched to expressions, they all go at the end.
knit_merge <- function(results, texts) {
  # The first piece holds what was written before the first expression.
  starts <- which(vapply(results, evaluate::is.source, NA))
  if (length(starts) + 1L != length(texts)) {
    return(c(results, unlist(lapply(texts, knit_results), recursive = FALSE)))
  }
  bounds <- c(starts, length(results) + 1L)
  merged <- knit_results(texts[[1L]])
  for (k in seq_along(starts)) {
    merged <- c(merged, results[bounds[k]:(bounds[k + 1L] - 1L)], knit_results(texts[[k + 1L]]))
  }
  merged
}

# evaluate's output handler, with the steps that keep the order: at the
# start of each expression, R's output goes to the capture file too (a
# sink of ours above evaluate's, on the file's /dev/fd entry: one file
# position for R, compiled code and children, in the order they wrote);
# before each condition evaluate records (a message, a warning, an error)
# and after each expression, what the file took since the last time goes
# to evaluate's own sink as text, where evaluate takes it into the
# document in its place.
knit_handler <- function(handler, scope) {
  flow <- scope$flow
  source <- handler$source
  value <- handler$value
  handler$source <- function(src) {
    knit_sink(scope, src)
    source(src)
  }
  # Called after every expression, visible or not (two arguments), before
  # evaluate takes the text; the value goes on as the handler gives it.
  # Our sink stays up while expressions of the same piece of source
  # remain (evaluate takes its own down after the last).
  handler$value <- function(x, visible) {
    flow$remaining <- flow$remaining - 1L
    knit_flush(scope, again = flow$remaining > 0L)
    shown <- withVisible(if (length(formals(value)) > 1L) value(x, visible) else if (visible) value(x))
    if (shown$visible) shown$value else invisible(shown$value)
  }
  handler$calling_handlers <- c(list(condition = function(cond) knit_flush(scope, again = TRUE)),
                                handler$calling_handlers)
  handler
}

# At the start of an expression (not a piece of only comments, for which
# evaluate opens no sink of its own), R's output to the capture file.
knit_sink <- function(scope, src) {
  flow <- scope$flow
  code <- tryCatch(parse(text = src$src, keep.source = FALSE), error = function(e) NULL)
  flow$remaining <- length(code)
  if (!length(code) || !is.na(flow$level)) return(invisible())
  if (is.null(flow$con)) flow$con <- stream_connection(1L)
  sink(flow$con)
  flow$level <- sink.number()
}

# Our sink off, if it is on top (code that leaves sinks of its own above
# it keeps them; the scope's end closes them).
knit_unsink <- function(flow) {
  if (!is.na(flow$level) && sink.number() == flow$level) {
    sink()
    flow$level <- NA_integer_
  }
}

# What the capture file took since the last time, written to evaluate's
# sink (ours taken off first, and put back with `again`).
knit_flush <- function(scope, again) {
  flow <- scope$flow
  if (is.na(flow$level) || sink.number() != flow$level) return(invisible())
  knit_unsink(flow)
  piece <- knit_piece(scope)
  if (nzchar(piece$text)) cat(piece$text)
  if (!is.null(piece$warning)) warning(piece$warning)
  if (again) {
    sink(flow$con)
    flow$level <- sink.number()
  }
  invisible()
}

# What C_scope_run calls for a chunk (see scope_steps()). R's own output
# and messages stay knitr's but for the sink of knit_sink(); what the file
# took after the last expression is kept for the end of the chunk.
knit_steps <- scope_steps(
  closing = function(scope) {
    flow <- scope$flow
    knit_unsink(flow)
    flow$rest <- knit_piece(scope)
    if (!is.null(flow$con)) try(close(flow$con), silent = TRUE)
    flow$con <- NULL
    scope_undivert(scope)
  },
  # The chunk stopped the document (error = FALSE): everything it wrote
  # goes to the real stdout, as it would without the hook, so nothing is
  # lost.
  abandon = function(scope, status) {

    unsaid <- tryCatch(read_capture_raw(scope_capture_fd(scope), 0), error = function(e) raw(0))
    if (is.raw(unsaid) && length(unsaid)) try(write_fd(1L, unsaid), silent = TRUE)
    scope_said(status)
  })

# What was written since the last piece, as text for the document (NUL
# bytes, which a document cannot show, dropped with a warning).
knit_piece <- function(scope) {
  flow <- scope$flow
  .Call(C_flush_stdio)
  piece <- list(text = "", warning = NULL)
  fd <- scope_capture_fd(scope)
  if (fd < 0L) return(piece)
  # Everything from the last piece's end, and the next piece from where
  # this one ends: a child still writing adds after it.
  bytes <- read_capture_raw(fd, flow$from)
  if (is.integer(bytes)) system_error("Cannot read the captured output", -bytes)
  flow$from <- flow$from + length(bytes)
  if (length(bytes)) {
    nul <- bytes == as.raw(0L)
    if (any(nul)) {
      piece$warning <- simpleWarning(sprintf(
        "%d NUL byte%s written by compiled code or a child program cannot be shown in the document and %s dropped",
        sum(nul), if (sum(nul) > 1L) "s" else "", if (sum(nul) > 1L) "were" else "was"))
      bytes <- bytes[!nul]
    }
    piece$text <- shown_text(bytes)
  }
  piece
}

# A piece as results of evaluate's kind, for the end of a chunk.
knit_results <- function(piece) {
  if (is.null(piece)) return(list())
  c(if (nzchar(piece$text)) list(piece$text), if (!is.null(piece$warning)) list(piece$warning))
}

# Bytes (no NUL among them) as text for a document or a cell: UTF-8, with
# bytes that are not shown as <xx>.
shown_text <- function(bytes) {
  text <- rawToChar(bytes)
  if (validUTF8(text)) `Encoding<-`(text, "UTF-8") else iconv(text, "UTF-8", "UTF-8", sub = "byte")
}
