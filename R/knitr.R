# Documents: output of compiled code and child programs in the knitted
# document. knitr evaluates a chunk through its "evaluate" hook; ours runs
# each top-level expression of the chunk in a capture of descriptors 1 and
# 2 and puts what they wrote right after that expression's own results.
# R's own output is knitr's as before (its sink sits above ours).

knit_state <- new.env(parent = emptyenv())

knit_fd_output <- function(enable = TRUE) {
  enable <- check_flag(enable, "enable")
  if (!requireNamespace("knitr", quietly = TRUE)) {
    stop("knit_fd_output() needs the knitr package", call. = FALSE)
  }
  hooks <- knitr::knit_hooks
  if (enable && is.null(knit_state$previous)) {
    knit_state$previous <- hooks$get("evaluate")
    hooks$set(evaluate = knit_evaluate)
  } else if (!enable && !is.null(knit_state$previous)) {
    hooks$set(evaluate = knit_state$previous)
    knit_state$previous <- NULL
  }
  invisible(enable)
}

knit_evaluate <- function(input, ...) {
  evaluate <- knit_state$previous
  if (is.null(evaluate)) evaluate <- function(...) evaluate::evaluate(...)
  # The chunk option fd_output = FALSE leaves a chunk as knitr would.
  if (isFALSE(knitr::opts_current$get("fd_output"))) return(evaluate(input, ...))
  stop_on_error <- list(...)$stop_on_error
  results <- list()
  for (piece in knit_expressions(input)) {
    got <- NULL
    text <- capture_fd_output(got <- evaluate(piece, ...), stream = "both",
                              output = "text")
    results <- c(results, got, if (nzchar(text)) list(text))
    stopped <- any(vapply(got, inherits, NA, "error"))
    if (stopped && !is.null(stop_on_error) && stop_on_error > 0L) break
  }
  results
}

# The lines of a chunk cut into its top-level expressions (comments and
# blank lines go with the expression after them); the whole chunk as one
# piece if it does not parse.
knit_expressions <- function(code) {
  lines <- strsplit(paste(code, collapse = "\n"), "\n", fixed = TRUE)[[1L]]
  exprs <- tryCatch(parse(text = lines, keep.source = TRUE), error = function(e) NULL)
  if (length(exprs) <= 1L) return(list(code))
  ends <- unique(vapply(attr(exprs, "srcref"), function(s) s[[3L]], 0L))
  ends[length(ends)] <- length(lines)
  starts <- c(1L, utils::head(ends, -1L) + 1L)
  Map(function(a, b) lines[a:b], starts, ends)
}
