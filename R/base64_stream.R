# Base64 of connections and files, in chunks, so that memory stays the same
# whatever the size: bytes in multiples of 3 (of whole lines when wrapped),
# text in multiples of 4 base64 characters. Leans on the routines of
# base64.R for each chunk, and says where in the stream a text is wrong.

# Bytes read at a time; a multiple of 3 and of every line's bytes up to 76
# characters a line is found below.
stream_chunk_bytes <- 3L * 2L^16L

# An open connection for reading or writing: one given open is left open,
# one given closed (or a path) is opened here and closed by stream_done.
stream_open <- function(x, name, mode) {
  if (is.character(x) && length(x) == 1L && !is.na(x)) {
    x <- if (mode == "rb") file(check_path(x, name), "rb") else file(check_path(x, name), "wb")
    return(list(con = x, close = TRUE))
  }
  check_target(x, name)
  if (isOpen(x)) return(list(con = x, close = FALSE))
  tryCatch(open(x, mode), error = function(e) {
    close(x)
    stop(sprintf("cannot open `%s`: %s", name, conditionMessage(e)), call. = FALSE)
  }, warning = function(w) {
    close(x)
    stop(sprintf("cannot open `%s`: %s", name, conditionMessage(w)), call. = FALSE)
  })
  list(con = x, close = TRUE)
}

check_target <- function(x, name) {
  ok <- inherits(x, "connection") ||
    (is.character(x) && length(x) == 1L && !is.na(x) && nzchar(x))
  if (!ok) stop_arg(name, "a connection or a file path", x)
  invisible(x)
}

stream_done <- function(s) if (s$close) close(s$con)

# Encodes what a connection holds, a chunk at a time, to `to` (a connection
# or a path), or returns the text if `to` is NULL. The chunks are read,
# encoded and written by zendrel, with buffers of a chunk's size.
base64_encode_stream <- function(x, to, url, padding, line_length, newline, as_string) {
  if (!is.null(to)) check_target(to, "to")
  input <- stream_open(x, "x", "rb")
  on.exit(stream_done(input), add = TRUE)
  output <- stream_output(to)
  on.exit(stream_done(output), add = TRUE)
  # Whole groups, and whole lines where wrapped, in every chunk but the
  # last.
  unit <- if (line_length > 0L) line_length %/% 4L * 3L else 3L
  chunk <- max(unit, stream_chunk_bytes %/% unit * unit)
  .Call(C_b64_encode_connection, input$con, output$con, url, padding, line_length, newline,
        as.integer(chunk))
  if (!is.null(to)) return(invisible(NULL))
  text <- rawConnectionValue(output$con)
  if (as_string) rawToChar(text) else text
}

# Decodes the text a connection holds a chunk at a time to `to` (a
# connection or a path), or returns the bytes if `to` is NULL. A wrong byte
# is reported with its offset from the start of the stream.
base64_decode_stream <- function(x, to, strict, url) {
  if (!is.null(to)) check_target(to, "to")
  input <- stream_open(x, "x", "rb")
  on.exit(stream_done(input), add = TRUE)
  output <- stream_output(to)
  on.exit(stream_done(output), add = TRUE)
  failure <- .Call(C_b64_decode_connection, input$con, output$con, strict, url,
                   as.integer(stream_chunk_bytes))
  if (base64_failed(failure)) stop(base64_error(failure, NULL, url, element = FALSE))
  if (is.null(to)) rawConnectionValue(output$con) else invisible(NULL)
}

# Where a stream goes: `to` opened for writing, or (NULL) a raw connection
# whose value the caller takes.
stream_output <- function(to) {
  if (is.null(to)) list(con = rawConnection(raw(0), "wb"), close = TRUE) else stream_open(to, "to", "wb")
}

# ---- data URIs ---------------------------------------------------------------

media_types <- c(
  png = "image/png", jpg = "image/jpeg", jpeg = "image/jpeg", gif = "image/gif",
  svg = "image/svg+xml", webp = "image/webp", bmp = "image/bmp", ico = "image/x-icon",
  avif = "image/avif", tif = "image/tiff", tiff = "image/tiff",
  woff = "font/woff", woff2 = "font/woff2", ttf = "font/ttf", otf = "font/otf",
  txt = "text/plain", csv = "text/csv", html = "text/html", htm = "text/html",
  css = "text/css", js = "text/javascript", json = "application/json",
  xml = "application/xml", pdf = "application/pdf", wasm = "application/wasm",
  mp3 = "audio/mpeg", wav = "audio/wav", ogg = "audio/ogg", mp4 = "video/mp4",
  webm = "video/webm")

base64_data_uri <- function(x, type = NULL) {
  if (!is.null(type) && (!is.character(type) || length(type) != 1L || is.na(type) ||
                         !grepl("^[A-Za-z0-9!#$&^_.+-]+/[A-Za-z0-9!#$&^_.+-]+(;.*)?$", type))) {
    stop_arg("type", "NULL or a media type such as \"image/png\"", type)
  }
  if (is.raw(x)) {
    if (is.null(type)) {
      stop("`type` must be given for a raw vector (a media type such as \"image/png\")",
           call. = FALSE)
    }
    bytes <- check_raw(x, "x")
  } else {
    path <- check_path(x, "x")
    if (!file.exists(path) || dir.exists(path)) {
      stop(sprintf("`x` must be a raw vector or an existing file, not %s", describe(x)),
           call. = FALSE)
    }
    if (is.null(type)) {
      extension <- tolower(sub("^.*\\.", "", basename(path)))
      type <- media_types[extension]
      if (!grepl(".", basename(path), fixed = TRUE) || is.na(type)) {
        stop(sprintf("cannot tell the media type of %s from its name; give `type`", describe(x)),
             call. = FALSE)
      }
    }
    bytes <- readBin(path, "raw", file.size(path))
  }
  paste0("data:", type, ";base64,", .Call(C_b64_encode, bytes, FALSE, TRUE, 0L, "\n", TRUE))
}

# Writes a result that was made whole to `to`.
write_to <- function(result, to) {
  output <- stream_open(to, "to", "wb")
  on.exit(stream_done(output))
  if (is.raw(result)) {
    writeBin(result, output$con)
  } else {
    writeLines(result, output$con, useBytes = TRUE)
  }
  invisible(NULL)
}
