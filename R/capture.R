# Scoped redirection and capture of descriptors 1 and 2.
#
# A scope points each stream it takes at a file (or, with echo, at a pipe
# that a drain thread copies to the file and to the old stream), diverts
# R's own output into descriptor 1 with a sink to a connection on its
# /dev/fd entry, which R flushes after every print (so that R's output
# lands in order with that of compiled code and child programs, whatever
# R's console is), and on exit, whether
# the code returned, failed or was interrupted, puts everything back:
# R's sinks, the streams, then waits (bounded) until the drains have
# passed on what was written before the exit.

check_stream <- function(stream, separate = FALSE) {
  choices <- c("stdout", "stderr", "both", if (separate) "separate")
  check_choice(stream, "stream", choices)
}

# The streams a `stream` argument takes.
stream_names <- function(stream) {
  if (stream %in% c("stdout", "stderr")) stream else c("stdout", "stderr")
}

# Each stream taken, pointed at the one descriptor of a file (merged) or,
# for "separate", at the descriptor named after it.
stream_targets <- function(stream, fds) {
  names <- stream_names(stream)
  if (stream == "separate") return(as.list(fds[names]))
  stats::setNames(rep(list(fds[[1L]]), length(names)), names)
}

# How long a scope waits at exit for a drain thread to pass on what was
# written before the exit.
echo_settle_ms <- 10000L

# Files that scopes now running write to, each as a private descriptor, so
# that a scope nested in another on the same file shares its open file (one
# file position: nothing overwritten, nothing lost) instead of emptying it.
scope_files <- new.env(parent = emptyenv())
scope_files$fds <- integer(0)

scope_file <- function(path, append) {
  for (fd in scope_files$fds) {
    if (.Call(zendrel_fd_same_file, path, fd)) {
      return(private_copy(fd, "Cannot share the file"))
    }
  }
  open_output(path, append, "output")
}

# A scope's state: what it has changed so far, so that scope_close undoes
# exactly that, whenever the scope exits.
scope_state <- function() {
  scope <- new.env(parent = emptyenv())
  scope$saved <- list()
  scope$drains <- integer(0)
  scope$output_sink <- NULL
  scope$message_sink <- NULL
  scope
}

# Reroutes each stream in `targets` (a list named by stream, each a private
# descriptor of the file it is to go to). Every change is recorded in the
# scope with interrupts held off, so that none goes unrecorded.
scope_open <- function(scope, targets, echo) {
  which <- std_streams[names(targets)]
  for (w in which) stream_is_open(w)
  flush_std()
  suspendInterrupts({
    for (name in names(targets)) {
      w <- std_streams[[name]]
      fd <- private_copy(targets[[name]], "Cannot reroute")
      if (echo) {
        sinks <- fd
        if (.Call(zendrel_fd_status, w) >= 0L) {
          sinks <- c(tryCatch(private_copy(w, "Cannot echo"), error = function(e) {
            close_fd(fd)
            stop(e)
          }), fd)
        }
        started <- .Call(zendrel_echo_start, sinks)
        if (started[1L] < 0L) system_error("Cannot start echoing", -started[1L])
        scope$drains <- c(scope$drains, started[1L])
        fd <- started[2L]
      }
      scope$saved[[name]] <- reroute(w, fd)
    }
    if ("stdout" %in% names(targets)) {
      con <- stream_connection(1L)
      if (!is.null(con)) {
        sink(con)
        scope$output_sink <- list(con = con, level = sink.number())
      }
    }
    # Messages go to standard error's connection unless someone diverted
    # them; in front ends whose console is not descriptor 2, divert them.
    if ("stderr" %in% names(targets) && sink.number(type = "message") == 2L) {
      con <- stream_connection(2L)
      if (!is.null(con)) {
        sink(con, type = "message")
        scope$message_sink <- con
      }
    }
  })
  invisible(scope)
}

# A connection that writes to what descriptor `fd` refers to now, for R's
# output inside a scope. R flushes a sink's connection after every print, so
# its output lands in order with that of compiled code and child programs;
# the file is opened anew, and both add at its end (see open_output). NULL
# if the stream cannot be opened anew (a socket, say): R's output then
# goes through R's console as it would anyway.
stream_connection <- function(fd) {
  # "e": close-on-exec, so that children started in the scope do not hold
  # it.
  tryCatch(suppressWarnings(file(sprintf("/dev/fd/%d", fd), open = "ae")),
           error = function(e) NULL)
}

# Undoes what scope_open did: R's sinks (and any that the code left above
# ours), the streams, then waits until the drains have passed on what was
# written before now. Interrupts are held off meanwhile: one that arrives
# here (an interrupt that reached the code late, say) would otherwise cut
# the clean-up short and leave a stream rerouted.
scope_close <- function(scope) {
  suspendInterrupts({
    if (!is.null(scope$message_sink)) {
      sink(type = "message")
      close(scope$message_sink)
    }
    if (!is.null(scope$output_sink)) {
      while (sink.number() >= scope$output_sink$level) sink()
      close(scope$output_sink$con)
    }
    restore_streams(scope$saved)
    for (id in scope$drains) .Call(zendrel_echo_settle, id, echo_settle_ms)
  })
  invisible(NULL)
}

with_output_file <- function(path, code,
                             stream = c("stdout", "stderr", "both"),
                             append = FALSE, echo = FALSE) {
  path <- check_path(path)
  stream <- check_stream(stream)
  append <- check_flag(append, "append")
  echo <- check_flag(echo, "echo")
  file <- NA_integer_
  on.exit(suspendInterrupts(if (!is.na(file)) {
    scope_files$fds <- setdiff(scope_files$fds, file)
    close_fd(file)
  }), add = TRUE)
  suspendInterrupts({
    file <- scope_file(path, append)
    scope_files$fds <- c(scope_files$fds, file)
  })
  # Both streams into one open file: one file position, the true order.
  targets <- stream_targets(stream, file)
  scope <- scope_state()
  on.exit(scope_close(scope), add = TRUE)
  scope_open(scope, targets, echo)
  code
}

capture_fd_output <- function(code,
                              stream = c("stdout", "stderr", "both", "separate"),
                              output = c("lines", "text", "raw"),
                              encoding = "UTF-8", echo = FALSE) {
  stream <- check_stream(stream, separate = TRUE)
  output <- check_choice(output, "output", c("lines", "text", "raw"))
  if (!is.character(encoding) || length(encoding) != 1L || is.na(encoding)) {
    stop_arg("encoding", "a single string", encoding)
  }
  echo <- check_flag(echo, "echo")
  # Files, not pipes: a pipe read by this same process would block the
  # writer as soon as it filled up. With "separate", one file per stream.
  names <- if (stream == "separate") stream_names(stream) else "all"
  files <- stats::setNames(vapply(names, function(n) tempfile("zendrel-capture-"), ""), names)
  on.exit(unlink(files), add = TRUE)
  fds <- integer(0)
  on.exit(for (fd in fds) close_fd(fd), add = TRUE)
  for (name in names) fds[[name]] <- open_output(files[[name]], TRUE, "capture")
  targets <- stream_targets(stream, fds)
  failure <- tryCatch({
    capture_scope(code, targets, echo)
    NULL
  }, error = identity)
  captured <- lapply(files, function(f) captured_as(f, output, encoding))
  captured <- if (stream == "separate") captured else captured[[1L]]
  if (!is.null(failure)) {
    # The error as the code raised it (its call, its class), with what was
    # captured up to then.
    failure$fd_output <- captured
    # An error raised by the code itself, not in a function it called,
    # would name our evaluation frame: name the caller's call instead.
    if (identical(conditionCall(failure)[[1L]], quote(capture_scope))) {
      failure$call <- sys.call()
    }
    stop(failure)
  }
  captured
}

# The scope of a capture, in a frame of its own, so that the streams are
# back and the files complete when the capture reads them.
capture_scope <- function(code, targets, echo) {
  scope <- scope_state()
  on.exit(scope_close(scope), add = TRUE)
  scope_open(scope, targets, echo)
  code
}

captured_as <- function(path, output, encoding) {
  bytes <- readBin(path, "raw", file.size(path))
  if (output == "raw") return(bytes)
  if (any(bytes == as.raw(0L))) {
    stop("the captured output holds NUL bytes, which text cannot; use output = \"raw\"",
         call. = FALSE)
  }
  text <- mark_encoding(rawToChar(bytes), encoding)
  if (output == "text") return(text)
  if (!nzchar(text)) return(character(0))
  lines <- strsplit(text, "\n", fixed = TRUE)[[1L]]
  sub("\r$", "", lines, useBytes = TRUE)
}

# Text in `encoding`: marked where R can mark it, converted to UTF-8 where it
# cannot, left as it is for "unknown" (the native encoding).
mark_encoding <- function(text, encoding) {
  if (identical(encoding, "unknown")) return(text)
  if (encoding %in% c("UTF-8", "utf8", "UTF8")) {
    Encoding(text) <- if (validUTF8(text)) "UTF-8" else "bytes"
    return(text)
  }
  if (encoding %in% c("latin1", "bytes")) {
    Encoding(text) <- encoding
    return(text)
  }
  converted <- iconv(text, from = encoding, to = "UTF-8")
  if (is.na(converted)) {
    stop(sprintf("the captured output is not valid text in the encoding \"%s\"", encoding),
         call. = FALSE)
  }
  converted
}

# Puts back the streams a scope saved, standard error first; a closed-stream
# marker closes a stream that was closed before the scope. Every stream is
# put back even if one fails; the first failure is raised after.
restore_streams <- function(saved) {
  flush_std()
  failure <- NULL
  for (name in c("stderr", "stdout")) {
    fd <- saved[[name]]
    if (is.null(fd)) next
    failure <- tryCatch({
      if (is.na(fd)) {
        close_fd(std_streams[[name]])
      } else {
        client_set_std(std_streams[[name]], fd)
      }
      failure
    }, error = function(e) if (is.null(failure)) e else failure)
  }
  if (!is.null(failure)) stop(failure)
  invisible(NULL)
}
