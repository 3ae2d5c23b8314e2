# PEM (RFC 7468): the textual form of certificates, keys and requests,
# base64 between BEGIN and END lines. Blocks are found and decoded in one
# pass in zendrel (pem.cpp); these functions take the same roads in and out
# as base64's (paths, connections open or not, text or binary, pipes,
# gzip, values), and write files whole or not at all.

pem_decode <- function(x, to = NULL) {
  if (!is.null(to)) check_to(to)
  text <- pem_text(x)
  blocks <- .Call(C_pem_decode_text, text$bytes)
  if (failed(blocks)) stop(failure_condition(blocks, text = text))
  if (!length(blocks)) {
    stop(sprintf("no PEM block (a \"-----BEGIN label-----\" line and its END line) in %s",
                 text$where), call. = FALSE)
  }
  for (i in attr(blocks, "with_headers")) blocks[[i]]$headers <- pem_headers(blocks[[i]]$headers)
  attr(blocks, "with_headers") <- NULL
  if (is.null(to)) return(blocks)
  if (length(blocks) != 1L) {
    stop(sprintf("`x` holds %d PEM blocks and `to` takes the bytes of one; take a block's bytes from pem_decode(x)[[i]]$bytes",
                 length(blocks)), call. = FALSE)
  }
  write_to(blocks[[1L]]$bytes, to)
}

pem_encode <- function(x, label, to = NULL) {
  if (is.raw(x)) {
    x <- list(x)
  } else if (!is.list(x) || is.object(x) || !all(vapply(x, is.raw, NA))) {
    stop_arg("x", "a raw vector or a list of raw vectors (one block each)", x)
  }
  if (!is.character(label) || anyNA(label) || !length(label) ||
      !(length(label) == 1L || length(label) == length(x)) ||
      !all(grepl(pem_label_pattern, label, perl = TRUE))) {
    stop_arg("label", "a string, or one per block, of printable ASCII with single spaces or hyphens between characters (\"CERTIFICATE\", \"PRIVATE KEY\")",
             label)
  }
  if (!is.null(to)) check_to(to)
  label <- rep_len(label, length(x))
  blocks <- .Call(C_pem_encode_blocks, x, enc2native(label), !is.null(to))
  if (failed(blocks)) stop_string_limit(sprintf("block %.0f of `x`", blocks$at))
  if (is.null(to)) return(blocks)
  output <- stream_output(to, list(fd = -1L, path = NULL))
  on.exit(output$close(FALSE))
  held <- .Call(C_sigpipe_hold)
  on.exit(.Call(C_sigpipe_release, held), add = TRUE)
  for (block in blocks) output$write(block)
  output$close(TRUE)
  invisible(NULL)
}

# RFC 7468's label: printable ASCII but '-', single spaces or hyphens
# between characters; empty is allowed.
pem_label_pattern <- "^(?:[\\x21-\\x2c\\x2e-\\x7e](?:[- ]?[\\x21-\\x2c\\x2e-\\x7e])*)?$"

# The bytes of x, read whole, and where they came from: a connection; a
# raw vector, or a character vector of lines or a string with a line break
# or armor in it, is the text itself; any other string is a path.
pem_text <- function(x) {
  if (is.raw(x)) return(list(bytes = x, where = "`x`"))
  if (is.character(x) && !anyNA(x) &&
      (length(x) > 1L || any(grepl("-----|\n", x, useBytes = TRUE)))) {
    return(list(bytes = charToRaw(paste(x, collapse = "\n")), where = "`x`"))
  }
  if (is.character(x) && length(x) == 1L && !is.na(x) && nzchar(x)) {
    path <- check_path(x, "x")
    if (!file.exists(path)) {
      stop(sprintf("`x` is neither PEM text (it has no \"-----BEGIN\" line) nor an existing file: \"%s\"",
                   shorten(path, Inf)), call. = FALSE)
    }
    return(list(bytes = read_whole(path), where = file_where(path, "x")))
  }
  if (inherits(x, "connection")) {
    input_where <- NULL
    bytes <- read_whole(x, function(where) input_where <<- where)
    return(list(bytes = bytes, where = input_where))
  }
  stop_arg("x", "PEM text (a character or raw vector), a file path or a connection", x)
}

# Every byte of a path or connection, as the base64 functions read it.
read_whole <- function(x, tell = function(where) NULL) {
  input <- stream_input(x)
  on.exit(input$close(FALSE))
  tell(input$where)
  chunks <- list()
  if (input$fd >= 0L) {
    # A regular file is read at its size in one piece, then to its end.
    size <- .Call(C_fd_file_size, input$fd)
    if (!is.na(size) && size > 0 && size <= .Machine$integer.max) {
      got <- .Call(C_fd_read_chunk, input$fd, as.integer(size))
      if (failed(got)) stop(failure_condition(got, input$where))
      chunks[[1L]] <- got
    }
    repeat {
      got <- .Call(C_fd_read_chunk, input$fd, stream_chunk_bytes)
      if (failed(got)) stop(failure_condition(got, input$where))
      chunks[[length(chunks) + 1L]] <- got
      if (length(got) < stream_chunk_bytes) break
    }
  } else {
    repeat {
      chunk <- input$read()
      if (!length(chunk)) break
      # Lines of a text-mode connection, each with its line break.
      if (is.character(chunk)) chunk <- charToRaw(paste0(chunk, "\n", collapse = ""))
      chunks[[length(chunks) + 1L]] <- chunk
    }
  }
  input$close(TRUE)
  chunks <- chunks[lengths(chunks) > 0L]
  if (length(chunks) == 1L) return(chunks[[1L]])
  bytes <- unlist(chunks, use.names = FALSE)
  if (is.null(bytes)) raw(0) else bytes
}

# RFC 1421 headers ("Name: value" lines, a line that starts with
# whitespace continuing the one before) as a named character vector.
pem_headers <- function(text) {
  if (!nzchar(text)) return(structure(character(0), names = character(0)))
  lines <- sub("[ \t\r]+$", "", strsplit(text, "\n", fixed = TRUE)[[1L]])
  joined <- character(0)
  for (line in lines) {
    if (grepl("^[ \t]", line) && length(joined)) {
      joined[length(joined)] <- paste(joined[length(joined)], sub("^[ \t]+", "", line))
    } else {
      joined <- c(joined, line)
    }
  }
  colon <- regexpr(":", joined, fixed = TRUE)
  values <- ifelse(colon > 0L, sub("^[ \t]+", "", substring(joined, colon + 1L)), "")
  names(values) <- ifelse(colon > 0L, substring(joined, 1L, colon - 1L), joined)
  values
}
