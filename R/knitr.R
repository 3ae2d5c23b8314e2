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
  scope$pieces <- new.env(parent = emptyenv())
  scope$pieces$texts <- list()
  scope$pieces$from <- 0
  source_handler <- output_handler$source
  output_handler$source <- function(src) {
    knit_piece(scope)
    source_handler(src)
  }
  run <- function(code) .Call(C_scope_run, scope, environment(), knit_steps, FALSE)
  results <- run(evaluate(input, ..., output_handler = output_handler))$value
  knit_merge(results, scope$pieces$texts)
}

# What C_scope_run calls for a chunk (see scope_steps()). R's own output
# and messages stay knitr's: no sink of the scope's own (divert = FALSE).
# The last piece is taken before the streams are put back.
knit_steps <- scope_steps(
  closing = function(scope) {
    knit_piece(scope)
    scope_undivert(scope)
  },
  # The chunk stopped the document (error = FALSE): what it wrote goes to
  # the real stdout, as it would without the hook, so nothing is lost.
  abandon = function(scope, status) {
    unsaid <- paste(vapply(scope$pieces$texts, function(p) p$text, ""), collapse = "")
    if (nzchar(unsaid)) try(write_fd(1L, charToRaw(unsaid)), silent = TRUE)
    scope_said(status)
  })

# What was written since the last piece, as text for the document (NUL
# bytes, which a document cannot show, dropped with a warning).
knit_piece <- function(scope) {
  pieces <- scope$pieces
  .Call(C_flush_stdio)
  fd <- scope_capture_fd(scope)
  if (fd < 0L) return()
  # Everything from the last piece's end, and the next piece from where
  # this one ends: a child still writing adds after it.
  bytes <- read_capture_raw(fd, pieces$from)
  if (is.integer(bytes)) system_error("Cannot read the captured output", -bytes)
  pieces$from <- pieces$from + length(bytes)
  piece <- list(text = "", warning = NULL)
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
  pieces$texts[[length(pieces$texts) + 1L]] <- piece
}

# Bytes (no NUL among them) as text for a document or a cell: UTF-8, with
# bytes that are not shown as <xx>.
shown_text <- function(bytes) {
  text <- rawToChar(bytes)
  if (validUTF8(text)) `Encoding<-`(text, "UTF-8") else iconv(text, "UTF-8", "UTF-8", sub = "byte")
}

# The chunk's results with each piece after the results of the expression
# that wrote it: piece k (taken at the start of expression k + 1) goes
# before the source of expression k + 1. Where the pieces cannot be
# matched to expressions, they all go at the end.
knit_merge <- function(results, texts) {
  # The first piece holds what was written before the first expression.
  is_source <- vapply(results, evaluate::is.source, NA)
  starts <- which(is_source)
  as_results <- function(piece) {
    c(if (nzchar(piece$text)) list(piece$text), if (!is.null(piece$warning)) list(piece$warning))
  }
  if (length(starts) + 1L != length(texts)) {
    return(c(results, unlist(lapply(texts, as_results), recursive = FALSE)))
  }
  bounds <- c(starts, length(results) + 1L)
  merged <- as_results(texts[[1L]])
  for (k in seq_along(starts)) {
    merged <- c(merged, results[bounds[k]:(bounds[k + 1L] - 1L)], as_results(texts[[k + 1L]]))
  }
  merged
}
