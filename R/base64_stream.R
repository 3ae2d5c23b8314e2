# Base64 of connections and files, in chunks, so that memory stays the same
# whatever the size: bytes in multiples of 3 (of whole lines when wrapped),
# text in multiples of 4 base64 characters. Leans on the routines of
# base64.R for each chunk, and says where in the stream a text is wrong.

# Bytes read at a time (about 768 KiB); a multiple of 3, and of a line's
# bytes where wrapped, is found below.
stream_chunk_bytes <- 3L * 2L^18L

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

# The chunks of a stream are garbage as soon as they are written, but R
# collects only when its heap has grown by tens of MB; a collection of the
# young generation every few chunks (cheap: it holds little else), with
# the last chunk let go first so that it is not kept as old, keeps memory
# to a few chunks whatever the size.
stream_collect_every <- 4L

# Encodes what a connection holds, a chunk at a time, to `to` (a connection
# or a path), or returns the text if `to` is NULL.
base64_encode_stream <- function(x, to, url, padding, line_length, newline, as_string) {
  if (!is.null(to)) check_target(to, "to")
  unit <- if (line_length > 0L) line_length %/% 4L * 3L else 3L
  files <- stream_files(x, to)
  if (!is.null(files)) {
    return(stream_fds(files, url, function(from, to) {
      .Call(C_b64_encode_fds, from, to, url, padding, line_length, newline,
            as.integer(max(unit, stream_chunk_bytes %/% unit * unit)))
    }))
  }
  input <- stream_open(x, "x", "rb")
  on.exit(stream_done(input), add = TRUE)
  output <- stream_output(to)
  on.exit(stream_done(output), add = TRUE)
  # Whole groups, and whole lines where wrapped, in every chunk but the
  # last.
  chunk <- max(unit, stream_chunk_bytes %/% unit * unit)
  newline_bytes <- charToRaw(newline)
  carry <- raw(0)
  first <- TRUE
  count <- 0L
  repeat {
    got <- readBin(input$con, "raw", chunk - length(carry))
    bytes <- if (length(carry)) c(carry, got) else got
    at_end <- length(got) == 0L
    whole <- if (at_end) length(bytes) else length(bytes) %/% unit * unit
    if (whole > 0L || (at_end && first)) {
      text <- .Call(C_b64_encode, if (whole == length(bytes)) bytes else bytes[seq_len(whole)],
                    url, padding, line_length, newline, FALSE)
      if (!first && line_length > 0L && length(text) > 0L) writeBin(newline_bytes, output$con)
      first <- FALSE
      writeBin(text, output$con)
    }
    carry <- if (whole == length(bytes)) raw(0) else bytes[(whole + 1):length(bytes)]
    if (at_end) break
    if ((count <- count + 1L) %% stream_collect_every == 0L) {
      got <- bytes <- text <- NULL
      gc(FALSE, full = FALSE)
    }
  }
  if (!is.null(to)) return(invisible(NULL))
  text <- rawConnectionValue(output$con)
  if (as_string) rawToChar(text) else text
}

# Decodes the text a connection holds a chunk at a time to `to` (a
# connection or a path), or returns the bytes if `to` is NULL. One decoder
# (its state in zendrel) reads every chunk, and a wrong byte is reported
# with its offset from the start of the stream.
base64_decode_stream <- function(x, to, strict, url) {
  if (!is.null(to)) check_target(to, "to")
  files <- stream_files(x, to)
  if (!is.null(files)) {
    return(stream_fds(files, url, function(from, to) {
      .Call(C_b64_decode_fds, from, to, strict, url, as.integer(stream_chunk_bytes))
    }))
  }
  input <- stream_open(x, "x", "rb")
  on.exit(stream_done(input), add = TRUE)
  output <- stream_output(to)
  on.exit(stream_done(output), add = TRUE)
  decoder <- .Call(C_b64_decoder, strict, url)
  count <- 0L
  repeat {
    got <- readBin(input$con, "raw", stream_chunk_bytes)
    at_end <- length(got) == 0L
    bytes <- .Call(C_b64_decode_chunk, decoder, got, at_end)
    if (base64_failed(bytes)) stop(base64_error(bytes, NULL, url, element = FALSE))
    writeBin(bytes, output$con)
    if (at_end) break
    if ((count <- count + 1L) %% stream_collect_every == 0L) {
      got <- bytes <- NULL
      gc(FALSE, full = FALSE)
    }
  }
  if (is.null(to)) rawConnectionValue(output$con) else invisible(NULL)
}

# From a file to a file, zendrel reads and writes by itself, with no R
# vector made a chunk at a time: list(from, to) of the two paths when `x`
# and `to` are paths or file() connections not yet open (which are
# destroyed, as stream_done() would after opening them), else NULL.
stream_files <- function(x, to) {
  path_of <- function(con, name) {
    if (is.character(con)) return(check_path(con, name))
    if (!identical(class(con)[1L], "file") || isOpen(con)) return(NULL)
    path <- summary(con)$description
    if (!nzchar(path) || path %in% c("stdin", "clipboard")) NULL else path.expand(path)
  }
  if (is.null(to)) return(NULL)
  from <- path_of(x, "x")
  into <- path_of(to, "to")
  if (is.null(from) || is.null(into)) return(NULL)
  for (con in list(x, to)) if (inherits(con, "connection")) close(con)
  list(from = from, to = into)
}

# Opens the two files of stream_files() as descriptors, runs code(from, to)
# and says what went wrong, if anything.
stream_fds <- function(files, url, code) {
  # The whole path: its end is what tells one file from another.
  where <- function(side) sprintf("\"%s\" for `%s`", shorten(files[[side]], Inf), c(from = "x", to = "to")[[side]])
  from <- .Call(C_fd_open_stream, files$from, FALSE)
  if (from < 0L) system_error(paste("cannot open", where("from")), -from)
  on.exit(close_fd(from))
  to <- .Call(C_fd_open_stream, files$to, TRUE)
  if (to < 0L) system_error(paste("cannot open", where("to")), -to)
  on.exit(close_fd(to), add = TRUE)
  result <- code(from, to)
  if (base64_failed(result)) stop(base64_error(result, NULL, url, element = FALSE))
  if (is.integer(result)) {
    system_error(if (result[1L] == 1L) paste("cannot read", where("from"))
                 else paste("cannot write", where("to")), result[2L])
  }
  invisible(NULL)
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
