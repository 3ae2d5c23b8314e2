# Argument checks shared by the wrappers: flags, choices, descriptor
# numbers, paths, raw vectors, streams. The native routines check nothing,
# so every wrapper validates its arguments and stops with a message naming
# the argument before it calls one; checks that only one job needs live
# with it (descriptors in fd.R, encodings in capture.R, base64 options in
# base64.R, stream targets in base64_stream.R).

stop_arg <- function(name, what, value) {
  stop(sprintf("`%s` must be %s, not %s", name, what, describe(value)),
       call. = FALSE)
}

describe <- function(value) {
  if (is.null(value)) return("NULL")
  cls <- class(value)[1L]
  if (is.atomic(value) && length(value) == 1L && !is.factor(value)) {
    shown <- if (is.character(value) && !is.na(value)) {
      encodeString(shorten(value), quote = "\"")
    } else {
      format(value)
    }
    return(sprintf("%s %s", cls, shown))
  }
  # As a double: a long vector's length passes an integer's range.
  sprintf("%s of length %.0f", cls, as.numeric(length(value)))
}

# At most `width` characters of a string, for messages: a long value would
# make a long message (and R's message buffer is small).
shorten <- function(text, width = 40L) {
  if (Encoding(text) == "bytes" || !validEnc(text)) {
    # Cut before converting: a long value would take seconds.
    bytes <- charToRaw(text)
    if (is.finite(width) && length(bytes) > 4 * width) bytes <- bytes[seq_len(4 * width)]
    text <- iconv(rawToChar(bytes), "latin1", "ASCII", sub = "?")
  }
  n <- nchar(text, type = "chars", allowNA = TRUE)
  if (is.na(n) || n <= width) return(text)
  paste0(substr(text, 1L, width - 3L), "...")
}

# b where a is NULL (base R has it only from 4.4).
`%||%` <- function(a, b) if (is.null(a)) b else a

# A descriptor number: one whole number from 0 to the largest integer.
# Doubles such as 3 are accepted and converted. Where allowed, the marker
# that stands for a stream that was closed (never a plain NA, which would
# close a stream by accident).
check_fd <- function(fd, name = "fd", allow_closed = FALSE) {
  if (allow_closed && inherits(fd, "zendrel_closed_stream")) return(NA_integer_)
  ok <- (is.integer(fd) || is.double(fd)) && !is.object(fd) &&
    length(fd) == 1L && !is.na(fd) && is.finite(fd) && fd == trunc(fd) &&
    fd >= 0 && fd <= .Machine$integer.max
  if (!ok) {
    stop_arg(name, "a single non-negative whole number (a descriptor)", fd)
  }
  as.integer(fd)
}

# One of `choices`; the whole vector of choices (a default left as it is)
# means its first element.
check_choice <- function(x, name, choices) {
  if (identical(x, choices)) return(choices[1L])
  if (!is.character(x) || length(x) != 1L || is.na(x) || !(x %in% choices)) {
    stop_arg(name, paste("one of", paste0("\"", choices, "\"", collapse = ", ")),
             x)
  }
  x
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop_arg(name, "TRUE or FALSE", x)
  }
  x
}

check_raw <- function(x, name) {
  if (!is.raw(x)) stop_arg(name, "a raw vector", x)
  if (length(x) > .Machine$integer.max) {
    stop(sprintf("`%s` is too long: at most %d bytes", name,
                 .Machine$integer.max), call. = FALSE)
  }
  x
}

# A file path: one non-missing, non-empty string; a leading '~' is expanded
# here because the native routine passes the bytes to open() as they are.
check_path <- function(path, name = "path") {
  if (!is.character(path) || length(path) != 1L || is.na(path) ||
      !nzchar(path)) {
    stop_arg(name, "a single non-empty string (a file path)", path)
  }
  # A name marked as bytes goes to the system as it stands; any other
  # string that is not valid in its own encoding is most likely damaged.
  if (Encoding(path) == "bytes") {
    # path.expand() would translate the bytes first; expand "~" and "~/"
    # by hand, leaving the rest as it stands.
    if (grepl("^~(/|$)", path, useBytes = TRUE)) {
      home <- path.expand("~")
      path <- paste0(home, substring(path, 2L))
      Encoding(path) <- "bytes"
    }
    return(path)
  }
  if (!validEnc(path)) {
    stop(sprintf("`%s` is not a valid string in its encoding; mark a path of raw bytes with Encoding(path) <- \"bytes\"",
                 name), call. = FALSE)
  }
  # A name the locale cannot hold (non-ASCII text under LC_ALL=C, say) is
  # an error, as R's own file functions give, never R's <U+00E9> escapes
  # written into the name.
  mark <- Encoding(path)
  if (mark != "unknown" && is.na(iconv(path, mark, ""))) {
    stop(sprintf("`%s` (%s) cannot be written in the encoding of this locale (%s); use a locale that holds it, or give its bytes marked Encoding(path) <- \"bytes\"",
                 name, encodeString(shorten(path, Inf), quote = "\""), l10n_info()$codeset %||% "unknown"),
         call. = FALSE)
  }
  enc2native(path.expand(path))
}

check_stream <- function(stream, separate = FALSE) {
  choices <- c("stdout", "stderr", "both", if (separate) "separate")
  check_choice(stream, "stream", choices)
}

# A call that gave an argument by its old name, given by the new one, for
# the function itself to be called again: arguments given by position then
# take the places they would have had (with_output_file(path = f, code)).
# Nothing of the first call has been evaluated.
with_new_name <- function(call, fun, old, new) {
  given <- names(call)
  if (is.null(given)) given <- character(length(call))
  at <- which(nzchar(given) & startsWith(old, given))
  if (new %in% given) {
    stop(sprintf("`%s` is the old name of `%s`: give one of them", old, new), call. = FALSE)
  }
  given[at] <- new
  names(call) <- given
  call[[1L]] <- fun
  call
}
