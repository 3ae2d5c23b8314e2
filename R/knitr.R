# Documents: output of compiled code and child programs in the knitted
# document, in its place among R's own (or, with an evaluate that lacks
# what the flow needs, after the expression that wrote it). Leans on the
# scope (scope.R) and on knitr's hooks.
#
# knit_fd_output() touches no output hook: knitr sets up a document's
# output hooks only when they look untouched, and puts its hooks back after
# each document. It sets the chunk option fd_output and an option hook for
# it; knitr runs that hook in every chunk of every document, and the hook
# puts our "evaluate" hook in place for the chunk. The evaluate hook runs
# the chunk through knitr's own evaluation, in one piece (so figures,
# warnings and errors come out as without it), inside one scope that
# takes descriptors 1 and 2 into one capture file, with a flow
# (evaluate_flow.R) that keeps R's output and the file's in the order they
# were written. Messages and warnings stay knitr's, in their place.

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
  # What the file took goes to evaluate's sink as text, where evaluate
  # takes it into the document in its place (see evaluate_flow.R).
  flow <- new_flow(scope, function(flow) {
    piece <- knit_piece(flow)
    if (nzchar(piece$text)) cat(piece$text)
    if (!is.null(piece$warning)) warning(piece$warning)
  })
  flow$texts <- list()
  scope$flow <- flow
  run <- function(code) .Call(C_scope_run, scope, environment(), knit_steps, FALSE)
  if (!flow_ordered()) {
    # Each piece after the expression that wrote it: taken at the start of
    # the next one and merged into the results.
    flow$deliver <- function(flow) flow$texts[[length(flow$texts) + 1L]] <- knit_piece(flow)
    output_handler <- flow_unordered_handler(output_handler, flow)
    results <- run(evaluate(input, ..., output_handler = output_handler))$value
    return(knit_merge(results, c(flow$texts, list(flow$rest))))
  }
  output_handler <- flow_handler(output_handler, flow)
  results <- run(flow_run(flow, evaluate(input, ..., output_handler = output_handler)))$value
  c(results, knit_results(flow$rest))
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

# What C_scope_run calls for a chunk (see scope_steps()). R's own output
# and messages stay knitr's but for the flow's sink; what the file took
# after the last expression is kept for the end of the chunk.
knit_steps <- scope_steps(
  closing = function(scope) {
    flow_close(scope$flow)
    scope$flow$rest <- knit_piece(scope$flow)
    scope_undivert(scope)
  },
  # The chunk stopped the document (error = FALSE): everything it wrote
  # goes to the real stdout, as it would without the hook, so nothing is
  # lost.
  abandon = function(scope, status) {
    unsaid <- tryCatch(read_capture_raw(scope_fd(scope), 0), error = function(e) raw(0))
    if (is.raw(unsaid) && length(unsaid)) try(write_fd(1L, unsaid), silent = TRUE)
    scope_said(status)
  })

# What was written since the last piece, as text for the document (NUL
# bytes, which a document cannot show, dropped with a warning).
knit_piece <- function(flow) {
  piece <- list(text = "", warning = NULL)
  bytes <- flow_take(flow)[[1L]]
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

# A piece as results of evaluate's kind.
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
