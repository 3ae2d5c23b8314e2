# base64 for R users, on the package's own library (zendrel): options,
# checks that say where a text is wrong, and vectorised forms. The common
# cases (a raw vector to encode, a raw vector or one string to decode,
# default options) take the shortest road: at a few KiB, R-level overhead
# costs more than the codec.

alphabets <- c("base64", "base64url")

base64_encode <- function(x, alphabet = c("base64", "base64url"),
                          padding = NULL, line_length = NULL,
                          newline = "\n", output = c("string", "raw"), to = NULL) {
  # nargs() == 1: every option at its default (one call where seven
  # missing() would cost more than the codec at 1 KiB).
  if (nargs() == 1L && is.raw(x)) {
    text <- .Call(C_b64_encode, x, "base64", TRUE, 0L, "\n", "string")
    # A string comes back, or (past R's limit for one) a failure.
    if (!is.list(text)) return(text)
  }
  if (nargs() == 2L && is.raw(x) && !missing(output) && identical(output, "raw")) {
    return(.Call(C_b64_encode, x, "base64", TRUE, 0L, "\n", "raw"))
  }
  alphabet <- if (missing(alphabet)) "base64" else check_choice(alphabet, "alphabet", alphabets)
  padding <- if (is.null(padding)) alphabet == "base64" else check_flag(padding, "padding")
  if (!missing(newline)) newline <- check_newline(newline)
  line_length <- if (is.null(line_length)) 0L else check_line_length(line_length)
  output <- if (missing(output)) "string" else check_choice(output, "output", c("string", "raw"))
  if (inherits(x, "connection")) {
    return(base64_stream(x, to, encode = TRUE, alphabet = alphabet, padding = padding,
                         line_length = line_length, newline = newline, output = output))
  }
  texts_of_a_list <- is.list(x)
  if (!is.raw(x)) {
    x <- check_texts(x, "x")
    if (is.character(x)) x <- utf8_bytes(x)
  }
  if (!is.null(to)) {
    path_hint(x, "base64_encode")
    check_to(to)
    if (is.raw(x)) return(encode_value_to(x, to, alphabet, padding, line_length, newline))
    # One text per element of a vector, each ending with the newline (as
    # writeLines() writes lines), made and written a group of elements at
    # a time.
    missing_at <- which(if (is.character(x)) is.na(x) else vapply(x, is.null, NA))
    if (length(missing_at)) {
      stop(sprintf("`x` is missing at element %d: a file cannot hold a missing text",
                   missing_at[1L]), call. = FALSE)
    }
    sizes <- if (is.character(x)) nchar(x, "bytes") else lengths(x)
    groups <- split(seq_along(x), cumsum(as.double(sizes) + 1) %/% stream_chunk_bytes)
    end <- charToRaw(newline)
    output <- stream_output(to, list(fd = -1L, path = NULL))
    on.exit(output$close(FALSE))
    held <- .Call(C_sigpipe_hold)
    on.exit(.Call(C_sigpipe_release, held), add = TRUE)
    for (at in groups) {
      text <- .Call(C_b64_encode, x[at], alphabet, padding, line_length, newline, "raw")
      output$write(unlist(lapply(text, function(t) c(t, end)), use.names = FALSE))
    }
    output$close(TRUE)
    return(invisible(NULL))
  }
  text <- .Call(C_b64_encode, x, alphabet, padding, line_length, newline, output)
  if (failed(text)) {
    stop(encoded_too_long(text, if (is.raw(x)) "`x`" else sprintf("element %.0f of `x`", text$at),
                          "output = \"raw\""))
  }
  if (!is.raw(x) && !is.null(names(x))) names(text) <- names(x)
  # Texts of their own, one per element, are marked as such, so that
  # base64_decode() gives the vector back (a character vector is otherwise
  # read as the lines of one text). One string made of one string needs no
  # mark: it decodes to its bytes either way.
  if (output == "string" && (texts_of_a_list || length(text) != 1L)) class(text) <- "base64_texts"
  text
}

# What base64_encode() made of a vector stays marked through subsetting
# and prints as the plain character vector it is.
`[.base64_texts` <- function(x, i, ...) structure(NextMethod(), class = "base64_texts")

print.base64_texts <- function(x, ...) {
  print(unclass(x), ...)
  invisible(x)
}

base64_decode <- function(x, strict = FALSE,
                          alphabet = c("base64", "base64url"),
                          output = c("raw", "string"), each = FALSE, to = NULL) {
  if (nargs() == 1L && !is.object(x)) {
    # Every option at its default: the routine itself tells a raw vector or
    # one string (decoded: raw bytes, or a failure) from anything else
    # (NULL, for the checks below), so that a 1 KiB string costs one call.
    result <- .Call(C_b64_decode_default, x)
    if (is.raw(result)) return(result)
    if (!is.null(result)) stop(failure_condition(result, x = x))
  }
  strict <- check_flag(strict, "strict")
  alphabet <- if (missing(alphabet)) "base64" else check_choice(alphabet, "alphabet", alphabets)
  output <- if (missing(output)) "raw" else check_choice(output, "output", c("raw", "string"))
  # A list holds texts of their own (never lines of one), as
  # base64_encode(output = "raw") makes of a vector, and so does what
  # base64_encode() marked as such: decoded each.
  each <- if (missing(each) && (is.list(x) && !is.object(x) || inherits(x, "base64_texts"))) TRUE else check_flag(each, "each")
  if (!is.null(to) || inherits(x, "connection")) {
    if (each || output == "string") {
      stop("`to` and a connection `x` take one text to raw bytes: each = FALSE and output = \"raw\"",
           call. = FALSE)
    }
    if (inherits(x, "connection")) {
      return(base64_stream(x, to, encode = FALSE, strict = strict, alphabet = alphabet))
    }
    path_hint(x, "base64_decode")
    check_to(to)
    # Decoded whole before `to` is opened: a text that does not decode
    # leaves it as it was.
    return(write_to(base64_decode(x, strict, alphabet), to))
  }
  if (each) {
    if (is.raw(x)) {
      stop_arg("x", "a character vector or a list of raw vectors (one text each) when each = TRUE", x)
    }
    x <- check_texts(x, "x")
    result <- .Call(C_b64_decode_each, x, strict, alphabet, output)
    if (!failed(result) && !is.null(names(x))) names(result) <- names(x)
  } else {
    if (!is.raw(x) && !(is.character(x) && !anyNA(x))) {
      stop_arg("x", "a raw vector or a character vector without NA (lines of one text)", x)
    }
    result <- .Call(C_b64_decode, x, strict, alphabet, output)
  }
  if (failed(result)) {
    error <- failure_condition(result, x = x, alphabet = alphabet,
                               element = each || length(x) > 1L && !is.raw(x))
    if (!each && result$reason == "after_padding" && is.character(x) && length(x) > 1L) {
      # Lines of one text hold one padding, at the end; texts of their own
      # are decoded with each = TRUE.
      error$message <- paste0(error$message, "; the elements of `x` are lines of one text: each = TRUE decodes each element as a text of its own")
    }
    stop(error)
  }
  result
}

# A string that names an existing file is most likely meant as the file
# (given as file(path)); it is still taken as text, as documented.
path_hint <- function(x, fun) {
  if (is.character(x) && length(x) == 1L && !is.na(x) && nzchar(x) &&
      isTRUE(file.exists(x)) && !dir.exists(x)) {
    warning(sprintf("`x` names an existing file but is taken as text; to %s the file's contents, give file(\"%s\")",
                    if (fun == "base64_encode") "encode" else "decode", shorten(x, Inf)),
            call. = FALSE)
  }
}

# The bytes of text as UTF-8, whatever the locale or the string's mark, so
# that the same text gives the same base64 everywhere: strings marked
# latin1 (and native strings in a locale that is not UTF-8) are converted;
# UTF-8, ASCII, bytes-marked and, in a UTF-8 locale, native strings are
# taken as their bytes, valid or not (never as R's escapes of them).
utf8_bytes <- function(x) {
  marks <- Encoding(x)
  convert <- marks == "latin1" | (marks == "unknown" & !l10n_info()[["UTF-8"]])
  if (!any(convert, na.rm = TRUE)) return(x)
  at <- which(convert & !is.na(x))
  from <- ifelse(marks[at] == "latin1", "latin1", "")
  converted <- x[at]
  for (f in unique(from)) {
    sel <- from == f
    converted[sel] <- iconv(x[at][sel], f, "UTF-8")
  }
  bad <- which(is.na(converted))
  if (length(bad)) {
    stop(sprintf("element %d of `x` cannot be converted to UTF-8 from the locale's encoding; give its bytes (charToRaw) or mark its encoding",
                 at[bad[1L]]), call. = FALSE)
  }
  x[at] <- converted
  Encoding(x[at]) <- "UTF-8"
  x
}

# A character vector, or a list of raw vectors (NULL for a missing one).
check_texts <- function(x, name) {
  if (is.character(x)) return(x)
  if (is.list(x) && !is.object(x) && .Call(C_b64_is_raw_list, x)) {
    return(x)
  }
  stop_arg(name, "a raw vector, a character vector or a list of raw vectors", x)
}

check_line_length <- function(n) {
  ok <- (is.integer(n) || is.double(n)) && !is.object(n) && length(n) == 1L &&
    !is.na(n) && n >= 4 && n <= .Machine$integer.max && n %% 4 == 0
  if (!ok) {
    stop_arg("line_length", "NULL or a positive multiple of 4 (76 for MIME, 64 for PEM)", n)
  }
  as.integer(n)
}

# A line break the decoders skip: ASCII whitespace only (tab, LF, FF, CR,
# space), or the text would decode to other bytes.
check_newline <- function(newline) {
  if (!is.character(newline) || length(newline) != 1L || is.na(newline) ||
      !nzchar(newline) || !grepl("^[\t\n\f\r ]+$", newline, useBytes = TRUE)) {
    stop_arg("newline", "a non-empty string of ASCII whitespace (\"\\n\", or \"\\r\\n\" for MIME), which decoders skip",
             newline)
  }
  newline
}

# The condition for a base64 text that would pass R's limit for one string
# (a failure of the coder, or one known before): `what` the text of, and
# what to use instead.
encoded_too_long <- function(failure, what, remedy) {
  failure_condition(failure, subject = paste("the base64 text of", what),
                    verbs = c("would hold", "would be"), remedy = remedy, class = "simpleError")
}
