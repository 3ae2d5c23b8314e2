# Base64 of connections and files, a chunk at a time, so that memory stays
# the same whatever the size. One coder (its state in zendrel) takes every
# chunk, so that groups, padding and line breaks fall across chunks and a
# wrong byte is reported at its offset in the stream. Bytes come from a
# descriptor (a file() not yet open: the file's own bytes, whatever they
# hold) or from a connection (binary, or the lines of a text-mode one), and
# go to a descriptor (a path or a file() not yet open), to a connection, or
# into a value built in memory. A file written is replaced whole or not at
# all (zendrel/replace.cpp): the bytes go to a new file beside it, renamed
# over it only once every byte is written, and removed on any failure or
# interrupt. Every road fails the same way: one error naming the argument,
# the file and the system's reason.

# Bytes read at a time from a descriptor or a binary connection (768 KiB, a
# multiple of 3 and of 4), and lines from a text-mode one.
stream_chunk_bytes <- 3L * 2L^18L
stream_chunk_lines <- 8192L

# The chunks of a connection are garbage as soon as they are coded, but R
# collects only when its heap has grown by tens of MB; a collection of the
# young generation every few chunks, with the last chunk let go first,
# keeps memory to a few chunks whatever the size.
stream_collect_every <- 4L

# Codes connection `x` to `to` (a path or a connection), or returns the
# result (NULL `to`): raw bytes, or one string for output = "string".
base64_stream <- function(x, to, encode, strict = FALSE, alphabet = "base64", padding = TRUE,
                          line_length = 0L, newline = "\n", output = "raw") {
  # The text written to a file or connection ends with a line break when
  # it is wrapped, as coreutils and openssl write it.
  final_newline <- encode && line_length > 0L && !is.null(to)
  if (!is.null(to)) check_to(to)
  state <- .Call(C_b64_stream, encode, strict, alphabet, padding, line_length, newline,
                 final_newline)
  input <- stream_input(x)
  on.exit(input$close(FALSE), add = TRUE)
  if (encode && output == "string" && is.null(to) && input$fd >= 0L) {
    # A text too long for one string is refused before the file is read.
    size <- .Call(C_fd_file_size, input$fd)
    if (!is.na(size) &&
        encoded_chars(size, padding, line_length, nchar(newline, "bytes")) > .Machine$integer.max) {
      stop_string_limit(input$where)
    }
  }
  check <- function(result) {
    if (failed(result)) stream_failure(result, input, dest, alphabet)
    result
  }
  dest <- list(where = "the result")
  if (is.null(to)) {
    result <- stream_value(state, input, newline, output, check)
    input$close(TRUE)
    return(result)
  }
  dest <- stream_output(to, input)
  on.exit(dest$close(FALSE), add = TRUE)
  # A pipe whose reader has gone fails the write with EPIPE, reported as
  # any other failure, instead of reaching R's SIGPIPE handler.
  held <- .Call(C_sigpipe_hold)
  on.exit(.Call(C_sigpipe_release, held), add = TRUE)
  if (input$fd >= 0L && dest$fd >= 0L) {
    check(.Call(C_b64_stream_fd, state, input$fd, dest$fd, newline, stream_chunk_bytes))
  } else {
    stream_chunks(state, input, dest$fd, newline, check, dest$write)
  }
  input$close(TRUE)
  dest$close(TRUE)
  invisible(NULL)
}

# The result as a value, built in memory: from a regular file at its exact
# size, with no second copy (the size known before, from the file's size
# or its whitespace counted); from anything else gathered in chunks and
# joined once at the end.
stream_value <- function(state, input, newline, output, check) {
  chunks <- list()
  if (input$fd >= 0L) {
    room <- check(.Call(C_b64_stream_value_room, state, input$fd, newline, stream_chunk_bytes))
    if (!is.null(room)) {
      out <- .Call(C_raw_uninitialised, room)
      while (!check(.Call(C_b64_stream_value_fill, state, input$fd, out, newline,
                          stream_chunk_bytes))) {}
      return(check(.Call(C_b64_stream_value_end, state, out, output)))
    }
  }
  stream_chunks(state, input, -1L, newline, check,
                function(bytes) chunks[[length(chunks) + 1L]] <<- bytes)
  bytes <- unlist(chunks, use.names = FALSE)
  if (is.null(bytes)) bytes <- raw(0)
  if (output == "string") {
    if (length(bytes) > .Machine$integer.max) stop_string_limit(input$where)
    return(rawToChar(bytes))
  }
  bytes
}

# Codes the input a chunk at a time, each chunk's coded bytes given to
# take(), or written by the coder itself to descriptor `to` where the input
# is a connection (to -1: none).
stream_chunks <- function(state, input, to, newline, check, take) {
  if (input$fd >= 0L) {
    repeat {
      got <- check(.Call(C_b64_stream_fd, state, input$fd, -1L, newline, stream_chunk_bytes))
      take(got$bytes)
      if (got$last) return(invisible())
    }
  }
  count <- 0L
  repeat {
    chunk <- input$read()
    last <- length(chunk) == 0L
    coded <- check(.Call(C_b64_stream_chunk, state, chunk, last, to, newline))
    if (to < 0L) take(coded)
    if (last) return(invisible())
    if ((count <- count + 1L) %% stream_collect_every == 0L) {
      chunk <- coded <- NULL
      gc(FALSE, full = FALSE)
    }
  }
}

check_to <- function(to) {
  if (!inherits(to, "connection") &&
      !(is.character(to) && length(to) == 1L && !is.na(to) && nzchar(to))) {
    stop_arg("to", "a connection or a file path", to)
  }
}

# Stops for a failure of the coder: a wrong byte of the text, a string too
# long, or a read or write that failed.
stream_failure <- function(failure, input, dest, alphabet) {
  if (failure$reason == "string_too_long") stop_string_limit(input$where)
  # A write concerns the destination, anything else the input; `at` 2: the
  # coder saw a PEM BEGIN line in the text.
  stop(failure_condition(failure, where = if (failure$reason == "no_write") dest$where else input$where,
                         alphabet = alphabet, armored = isTRUE(failure$at == 2)))
}

# ---- where the bytes come from and go to ------------------------------------

# A connection as the functions' messages name it.
connection_where <- function(con, name) {
  description <- tryCatch(summary(con)$description, error = function(e) "?")
  sprintf("%s connection \"%s\" for `%s`", class(con)[1L], shorten(description, Inf), name)
}

file_where <- function(path, name) sprintf("\"%s\" for `%s`", shorten(path, Inf), name)

# The path of a file() connection not yet open (read and written by zendrel
# on its own descriptor, so that the connection stays as it was, closed and
# valid), or NULL.
unopened_file <- function(con, name) {
  if (!identical(class(con)[1L], "file") || connection_open(con, name)) return(NULL)
  path <- summary(con)$description
  if (!nzchar(path) || path %in% c("stdin", "stdout", "stderr", "clipboard")) return(NULL)
  check_path(path, name)
}

# Whether a connection is open; an error in our words for one that is not
# valid (closed, and so destroyed, before).
connection_open <- function(con, name) {
  tryCatch(isOpen(con), error = function(e) {
    stop(sprintf("`%s` is not a valid connection (a connection closed with close() is destroyed)",
                 name), call. = FALSE)
  })
}

# The file behind a connection of R's that reads or writes one (file,
# gzfile, bzfile, xzfile, fifo, open or not, compressed or not: R keeps
# the path as the connection's description), if it exists; NULL for the
# others (pipes, URLs, sockets, raw and text connections).
connection_file <- function(con) {
  if (!class(con)[1L] %in% file_classes) return(NULL)
  path <- summary(con)$description
  if (!nzchar(path) || path %in% c("stdin", "stdout", "stderr", "clipboard")) return(NULL)
  path <- path.expand(path)
  if (file.exists(path) && !dir.exists(path)) path else NULL
}
file_classes <- c("file", "gzfile", "bzfile", "xzfile", "fifo")

open_fd <- function(path, writing, where) {
  fd <- .Call(C_fd_open_file, path, writing)
  if (failed(fd)) stop(failure_condition(fd, where))
  fd
}

# A connection the caller gave, open for `mode`: one given open is used
# from where it stands and left open; one given closed is copied (a new
# connection of its class and description, so that the caller's stays
# closed and valid) or, of a class that cannot be copied, opened itself
# and left open. list(con, close): close(check) closes what was opened here.
open_connection <- function(con, mode, name) {
  where <- connection_where(con, name)
  if (connection_open(con, name)) {
    info <- summary(con)
    can <- if (mode == "rb") info$`can read` else info$`can write`
    if (!identical(can, "yes")) {
      stop(sprintf("cannot %s %s: it is open for %s only", if (mode == "rb") "read" else "write",
                   where, if (mode == "rb") "writing" else "reading"), call. = FALSE)
    }
    return(list(con = con, text = identical(info$text, "text"), where = where,
                close = function(check) NULL))
  }
  maker <- class(con)[1L]
  if (maker %in% c("url-libcurl", "url-wininet")) maker <- "url"
  own <- maker %in% c("file", "gzfile", "bzfile", "xzfile", "pipe", "fifo", "url")
  target <- if (own) match.fun(maker)(summary(con)$description) else con
  # R's open() warns with the system's reason before it fails; the warning
  # is kept and muffled, so that open() finishes (and lets go of what it
  # opened) before the error is raised here.
  reason <- NULL
  opened <- withCallingHandlers(
    tryCatch({
      open(target, mode)
      TRUE
    }, error = function(e) FALSE),
    warning = function(w) {
      reason <<- c(reason, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  if (!opened) {
    if (own) try(close(target), silent = TRUE)
    stop(sprintf("cannot open %s (%s)", where,
                 if (length(reason)) paste(reason, collapse = "; ") else "the connection cannot be opened"),
         call. = FALSE)
  }
  info <- summary(target)
  list(con = target, text = identical(info$text, "text"), where = where,
       close = function(check) {
         if (!own) return(NULL)
         if (check) as_io_error(close(target), paste("cannot close", where))
         else try(close(target), silent = TRUE)
       })
}

# Runs code on one of R's connections, turning its warnings and errors
# into one error that says what failed (R's connections report failed
# reads and writes as warnings), once: an error already in these words
# passes as it is.
as_io_error <- function(code, what) {
  ours <- function(text) {
    structure(class = c("zendrel_io_error", "error", "condition"),
              list(message = sprintf("%s (%s)", what, text), call = NULL))
  }
  withCallingHandlers(code,
    warning = function(w) stop(ours(conditionMessage(w))),
    error = function(e) if (!inherits(e, "zendrel_io_error")) stop(ours(conditionMessage(e))))
}

# The input: list(fd, where, path, read, close). fd is a descriptor when
# zendrel reads it, else -1 and read() gives the next chunk (a raw vector,
# or a character vector of lines), empty at the end.
stream_input <- function(x) {
  path <- if (is.character(x)) x else unopened_file(x, "x")
  if (!is.null(path)) {
    where <- file_where(path, "x")
    fd <- open_fd(path, FALSE, where)
    return(list(fd = fd, where = where, path = path, read = NULL,
                close = function(check) if (fd >= 0L) {
                  close_fd(fd)
                  fd <<- -1L
                }))
  }
  if (identical(class(x)[1L], "terminal") && identical(summary(x)$description, "stdin") &&
      !interactive()) {
    # stdin() of a script is R's console, which reads nothing of what the
    # process was given; its standard input is meant, as file("stdin")
    # reads it, and is read here on a copy of descriptor 0.
    fd <- private_copy(0L, what = "cannot read the standard input for `x`")
    return(list(fd = fd, where = "the standard input for `x`", path = NULL, read = NULL,
                close = function(check) if (fd >= 0L) {
                  close_fd(fd)
                  fd <<- -1L
                }))
  }
  opened <- open_connection(x, "rb", "x")
  con <- opened$con
  read <- if (opened$text) {
    function() as_io_error(readLines(con, n = stream_chunk_lines, warn = FALSE),
                            paste("cannot read", opened$where))
  } else {
    function() as_io_error(readBin(con, "raw", stream_chunk_bytes),
                            paste("cannot read", opened$where))
  }
  list(fd = -1L, where = opened$where, path = connection_file(con), read = read,
       close = opened$close)
}

# The output: list(fd, where, write, close). fd is a descriptor when
# zendrel writes it, else -1 and write(bytes) writes to the connection.
# close(TRUE) ends the output, putting a replaced file in place; close(FALSE)
# (a failure or an interrupt) leaves the target as it was. The same file as
# the input is refused before anything is opened.
stream_output <- function(to, input) {
  check_to(to)
  path <- if (is.character(to)) check_path(to, "to") else unopened_file(to, "to")
  if (!is.null(path)) return(path_output(path, file_where(path, "to"), input))
  if (!connection_open(to, "to")) {
    if (!is.null(file <- connection_file(to))) same_file_check(input, file)
    replaced <- replacing_connection(to, input)
    if (!is.null(replaced)) return(replaced)
  }
  opened <- open_connection(to, "wb", "to")
  if (!is.null(file <- connection_file(opened$con))) {
    same_file_check(input, file, function() opened$close(FALSE))
  }
  connection_output(opened$con, opened$text, opened$where, opened$close)
}

# Writing to an R connection, binary or text-mode; once a write fails,
# nothing more is written.
connection_output <- function(con, text, where, close) {
  what <- paste("cannot write", where)
  failed <- FALSE
  guarded <- function(code) {
    if (failed) stop(sprintf("%s: an earlier write failed", what), call. = FALSE)
    failed <<- TRUE
    as_io_error(code, what)
    failed <<- FALSE
  }
  write <- if (text) {
    # writeChar() hands the bytes to the connection as they are; cat()
    # would re-encode them to the connection's encoding. R's own output
    # (stdout(), text connections) takes only cat().
    as_bytes <- tryCatch({
      suppressWarnings(writeChar("", con, eos = NULL, useBytes = TRUE))
      TRUE
    }, error = function(e) FALSE)
    function(bytes) {
      if (!length(bytes)) return()
      if (any(bytes == as.raw(0L))) {
        stop(sprintf("%s: the decoded bytes hold a NUL byte, which a text-mode connection cannot take; open it with \"wb\"",
                     what), call. = FALSE)
      }
      chars <- rawToChar(bytes)
      guarded(if (as_bytes) {
        withCallingHandlers(writeChar(chars, con, eos = NULL, useBytes = TRUE),
          warning = function(w) if (grepl("writeChar", conditionMessage(w), fixed = TRUE)) invokeRestart("muffleWarning"))
      } else {
        cat(chars, file = con, sep = "")
      })
    }
  } else {
    function(bytes) guarded(writeBin(bytes, con))
  }
  list(fd = -1L, where = where, write = write, close = close)
}

# A file path as `to`: replaced whole or not at all. A symlink is followed
# and the file it names is replaced (the link stays a link). Devices,
# FIFOs and what /dev and /proc name hold nothing to lose and cannot be
# renamed over: they are written in place.
path_output <- function(path, where, input) {
  target <- resolve_link(path)
  same_file_check(input, target)
  kind <- .Call(C_replace_kind, target)
  if (kind > 1L || grepl("^/(dev|proc)/", path)) {
    fd <- open_fd(path, TRUE, where)
    return(list(fd = fd, where = where,
                write = function(bytes) {
                  code <- .Call(C_fd_write_all, fd, bytes)
                  if (failed(code)) stop(failure_condition(code, where))
                },
                close = function(check) if (fd >= 0L) {
                  code <- close_fd(fd)
                  fd <<- -1L
                  # A write that the system reports only as the file closes.
                  if (check && failed(code)) stop(failure_condition(code, what = paste("cannot write", where)))
                }))
  }
  temp <- temp_beside(target)
  made <- .Call(C_replace_open, target, dirname(target), temp)
  if (failed(made)) {
    # The file may be writable where its directory is not.
    stop(failure_condition(made, where, then = if (kind == 1L && file.access(target, 2L) == 0L) {
      ": it is replaced by a new file made beside it, which its directory does not allow"
    } else ""))
  }
  fd <- made[1L]
  named <- made[2L]
  list(fd = fd, where = where,
       write = function(bytes) {
         code <- .Call(C_fd_write_all, fd, bytes)
         if (failed(code)) stop(failure_condition(code, where))
       },
       close = function(check) {
         if (fd < 0L) return(invisible())
         if (check) {
           code <- .Call(C_replace_commit, fd, named, temp, target)
           fd <<- -1L
           if (failed(code)) stop(failure_condition(code, where))
         } else {
           .Call(C_replace_discard, fd, named, temp)
           fd <<- -1L
         }
       })
}

# A gzfile, bzfile or xzfile not yet open as `to`: written through a
# connection of its class to a new file beside the target, renamed over it
# at the end. NULL for other connections.
replacing_connection <- function(to, input) {
  maker <- class(to)[1L]
  if (!maker %in% c("gzfile", "bzfile", "xzfile")) return(NULL)
  path <- summary(to)$description
  if (!nzchar(path)) return(NULL)
  target <- resolve_link(path.expand(path))
  if (.Call(C_replace_kind, target) > 1L || grepl("^/(dev|proc)/", target)) return(NULL)
  where <- connection_where(to, "to")
  temp <- temp_beside(target)
  con <- NULL
  discard <- function() {
    if (!is.null(con)) try(close(con), silent = TRUE)
    con <<- NULL
    unlink(temp)
  }
  reason <- NULL
  con <- withCallingHandlers(
    tryCatch(match.fun(maker)(temp, "wb"), error = function(e) NULL),
    warning = function(w) {
      reason <<- c(reason, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  if (is.null(con)) {
    unlink(temp)
    stop(sprintf("cannot open %s (%s)", where,
                 if (length(reason)) paste(reason, collapse = "; ") else "the file cannot be made"),
         call. = FALSE)
  }
  connection_output(con, FALSE, where, function(check) {
    if (is.null(con)) return(invisible())
    if (!check) return(discard())
    closing <- con
    con <<- NULL
    ok <- tryCatch({
      as_io_error(close(closing), paste("cannot write", where))
      TRUE
    }, error = function(e) {
      unlink(temp)
      stop(e)
    })
    code <- .Call(C_replace_rename, temp, target)
    if (failed(code)) stop(failure_condition(code, where))
  })
}

# A name for a new file beside path, hidden, that no file has.
temp_beside <- function(path) {
  file.path(dirname(path), basename(tempfile(paste0(".", basename(path), ".part-"))))
}

# The file a path names, through symlinks (up to the system's limit of
# 40); a link to nothing gives where it points.
resolve_link <- function(path) {
  for (i in seq_len(40L)) {
    link <- Sys.readlink(path)
    if (is.na(link) || !nzchar(link)) break
    path <- if (startsWith(link, "/")) link else file.path(dirname(path), link)
  }
  path
}

# Writes a result that was made whole to `to` (a path or a connection),
# after it was made, so that a failure to make it leaves `to` untouched.
write_to <- function(bytes, to) {
  force(bytes)
  output <- stream_output(to, list(fd = -1L, path = NULL))
  on.exit(output$close(FALSE))
  held <- .Call(C_sigpipe_hold)
  on.exit(.Call(C_sigpipe_release, held), add = TRUE)
  output$write(bytes)
  output$close(TRUE)
  invisible(NULL)
}

# Encodes a raw vector to `to` a chunk at a time (memory: its own size and
# a chunk).
encode_value_to <- function(x, to, alphabet, padding, line_length, newline) {
  state <- .Call(C_b64_stream, TRUE, FALSE, alphabet, padding, line_length, newline,
                 line_length > 0L)
  output <- stream_output(to, list(fd = -1L, path = NULL))
  on.exit(output$close(FALSE))
  held <- .Call(C_sigpipe_hold)
  on.exit(.Call(C_sigpipe_release, held), add = TRUE)
  n <- as.double(length(x))
  from <- 0
  repeat {
    k <- min(stream_chunk_bytes, n - from)
    last <- from + k >= n
    coded <- .Call(C_b64_stream_slice, state, x, from, k, last, output$fd, newline)
    if (failed(coded)) stop(failure_condition(coded, output$where))
    if (output$fd < 0L) output$write(coded)
    from <- from + k
    if (last) break
    if (output$fd < 0L && (from / stream_chunk_bytes) %% stream_collect_every == 0) {
      coded <- NULL
      gc(FALSE, full = FALSE)
    }
  }
  output$close(TRUE)
  invisible(NULL)
}

# Refuses to write the file that the input reads: the same device and
# inode, whatever the spelling (a hard link, a symlink, a path through
# /proc), for every kind of input (an open or compressed connection is seen
# through the file behind it).
same_file_check <- function(input, path, undo = function() NULL) {
  same <- if (!is.null(input$fd) && input$fd >= 0L) {
    .Call(C_fd_same_file, path, input$fd)
  } else {
    !is.null(input$path) && isTRUE(.Call(C_same_path, input$path, path))
  }
  if (isTRUE(same)) {
    undo()
    stop(sprintf("`to` (\"%s\") is the file that `x` reads; writing it would destroy the input",
                 shorten(path, Inf)), call. = FALSE)
  }
}

# ---- data URIs ---------------------------------------------------------------

media_types <- c(
  png = "image/png", jpg = "image/jpeg", jpeg = "image/jpeg", gif = "image/gif",
  svg = "image/svg+xml", webp = "image/webp", bmp = "image/bmp", ico = "image/x-icon",
  avif = "image/avif", tif = "image/tiff", tiff = "image/tiff",
  woff = "font/woff", woff2 = "font/woff2", ttf = "font/ttf", otf = "font/otf",
  txt = "text/plain", csv = "text/csv", html = "text/html", htm = "text/html",
  css = "text/css", js = "text/javascript", mjs = "text/javascript",
  json = "application/json", xml = "application/xml", pdf = "application/pdf",
  wasm = "application/wasm", zip = "application/zip",
  mp3 = "audio/mpeg", wav = "audio/wav", ogg = "audio/ogg", mp4 = "video/mp4",
  webm = "video/webm")

# A media type: type/subtype, then optional ;name=value parameters, each of
# token characters (RFC 2045), so that nothing else gets into the URI.
media_type_pattern <- local({
  token <- "[A-Za-z0-9!#$%&'*+.^_`|~-]+"
  sprintf("^%s/%s(;%s=%s)*$", token, token, token, token)
})

base64_data_uri <- function(x, type = NULL) {
  if (!is.null(type) && (!is.character(type) || length(type) != 1L || is.na(type) ||
                         !grepl(media_type_pattern, type))) {
    stop_arg("type", "NULL or a media type such as \"image/png\" or \"text/plain;charset=utf-8\" (type/subtype, then ;name=value parameters of token characters)",
             type)
  }
  if (is.raw(x)) {
    if (is.null(type)) {
      stop("`type` must be given for a raw vector (a media type such as \"image/png\")",
           call. = FALSE)
    }
    text <- .Call(C_b64_encode, check_raw(x, "x"), "base64", TRUE, 0L, "\n", "string")
    if (failed(text)) stop_string_limit("`x`")
    return(paste0("data:", type, ";base64,", text))
  }
  path <- check_path(x, "x")
  if (!file.exists(path) || dir.exists(path)) {
    stop(sprintf("`x` must be a raw vector or an existing file, not %s", describe(x)),
         call. = FALSE)
  }
  if (is.null(type)) {
    # As browsers and knitr do, a name that says nothing is plain bytes.
    extension <- if (grepl(".", basename(path), fixed = TRUE)) tolower(sub("^.*\\.", "", basename(path))) else ""
    type <- if (extension %in% names(media_types)) media_types[[extension]] else "application/octet-stream"
  }
  # The text must fit in one string with its prefix: known before reading
  # where the file says its size (files in /proc say 0, and are read to
  # their end).
  where <- file_where(path, "x")
  fd <- open_fd(path, FALSE, where)
  size <- .Call(C_fd_file_size, fd)
  close_fd(fd)
  if (is.na(size)) {
    stop(sprintf("cannot make a data URI of %s: it is not a regular file", where), call. = FALSE)
  }
  prefix <- paste0("data:", type, ";base64,")
  if (encoded_chars(size) + nchar(prefix, "bytes") > .Machine$integer.max) {
    stop_string_limit(where)
  }
  paste0(prefix, base64_stream(path, NULL, encode = TRUE, output = "string"))
}

# Characters of the text of n bytes (as doubles: files may be larger than
# an integer can count).
encoded_chars <- function(n, padding = TRUE, line_length = 0L, newline_size = 1L) {
  chars <- if (padding) 4 * ceiling(n / 3) else ceiling(4 * n / 3)
  if (line_length > 0L && chars > 0) chars <- chars + (chars - 1) %/% line_length * newline_size
  chars
}

stop_string_limit <- function(what) {
  stop(encoded_too_long(failure("string_too_long"), what, "output = \"raw\" or `to`"))
}
