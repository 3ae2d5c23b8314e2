source("helpers.R")

# base64 of files and connections: every road in (a file() not yet open,
# a path, an open binary or text-mode connection, gzip, a pipe, a raw
# connection, a text connection) and out (a value, a path, a file(), an
# open connection, gzip, a pipe, a raw or text connection) gives what the
# whole-vector forms give, for one table of cases.

# ---- the roads ---------------------------------------------------------------

# Each input road: a function of the path of a file that holds the bytes,
# giving what is passed as `x` (and, for roads that hold the bytes as
# lines, whether it only takes text that ends in a newline).
inputs <- list(
  file = function(p) file(p),
  open_binary = function(p) file(p, "rb"),
  raw_connection = function(p) rawConnection(readBin(p, "raw", file.size(p))),
  gzip = function(p) {
    gz <- tempfile(fileext = ".gz")
    con <- gzfile(gz, "wb")
    writeBin(readBin(p, "raw", file.size(p)), con)
    close(con)
    gzfile(gz)
  },
  pipe = function(p) pipe(paste("cat", shQuote(p))),
  text_mode = function(p) file(p, "r"),
  text_connection = function(p) textConnection(readLines(p, warn = FALSE))
)
line_roads <- c("text_mode", "text_connection")

# Each output road: list(to, read) where read() gives the bytes written.
outputs <- list(
  value = function() list(to = NULL, read = function(result) if (is.character(result)) charToRaw(result) else result),
  path = function() {
    p <- tempfile()
    list(to = p, read = function(result) readBin(p, "raw", 1e7))
  },
  file = function() {
    p <- tempfile()
    con <- file(p)
    list(to = con, read = function(result) {
      close(con)  # still valid: the road left it closed
      readBin(p, "raw", 1e7)
    })
  },
  open_binary = function() {
    p <- tempfile()
    con <- file(p, "wb")
    list(to = con, read = function(result) {
      close(con)
      readBin(p, "raw", 1e7)
    })
  },
  gzip = function() {
    p <- tempfile(fileext = ".gz")
    to <- gzfile(p)
    list(to = to, read = function(result) {
      close(to)
      con <- gzfile(p, "rb")
      on.exit(close(con))
      readBin(con, "raw", 1e7)
    })
  },
  raw_connection = function() {
    con <- rawConnection(raw(0), "wb")
    list(to = con, read = function(result) {
      on.exit(close(con))
      rawConnectionValue(con)
    })
  },
  pipe = function() {
    p <- tempfile()
    con <- pipe(paste("cat >", shQuote(p)), "wb")
    list(to = con, read = function(result) {
      close(con)
      readBin(p, "raw", 1e7)
    })
  }
)

with_file <- function(bytes) {
  p <- tempfile()
  writeBin(bytes, p)
  p
}

close_quietly <- function(con) if (inherits(con, "connection")) try(close(con), silent = TRUE)

# Connections made for a call and left closed by it, as readLines() leaves
# them: closed at the end of the file.
made <- list()
file_of <- function(p) {
  con <- file(p)
  made[[length(made) + 1L]] <<- con
  con
}
# The same for connections made in a call's arguments.
tracked <- function(con) {
  made[[length(made) + 1L]] <<- con
  con
}
close_made <- function() {
  for (con in made) close_quietly(con)
  made <<- list()
}

# ---- decoding: the cases -----------------------------------------------------

# Texts as they are written to files: each with the bytes it decodes to, or
# the position of its first wrong byte. The unpadded text whose line break
# leaves a count of characters that is not a multiple of 4 once wrote past
# the end of a chunk's buffer.
decode_cases <- list(
  unpadded_cut = list(text = paste0(strrep("QUJD", 3000), "QU\nJ\n"),
                      bytes = c(rep(charToRaw("ABC"), 3000), charToRaw("AB"))),
  url_unpadded = list(text = "-_-_\n-_8\n", url = TRUE, bytes = as.raw(c(0xfb, 0xff, 0xbf, 0xfb, 0xff))),
  pem = list(text = paste0(base64_encode(as.raw(0:255), line_length = 64), "\n"),
             bytes = as.raw(0:255)),
  mime_crlf = list(text = paste0(base64_encode(as.raw(255:0), line_length = 76, newline = "\r\n"), "\r\n"),
                   bytes = as.raw(255:0)),
  empty = list(text = "", bytes = raw(0)),
  bad_late = list(text = paste0(strrep("QUJD", 40000), "\nQU!D\n"), position = 160000 + 1 + 3),
  after_padding = list(text = "QQ==\nQUJD\n", position = 6)
)

for (case_name in names(decode_cases)) {
  case <- decode_cases[[case_name]]
  src <- with_file(charToRaw(case$text))
  alphabet <- if (isTRUE(case$url)) "base64url" else "base64"
  for (in_name in names(inputs)) {
    # Text-mode roads read lines: a text ending in a newline reads the same.
    if (in_name %in% line_roads && grepl("\r", case$text)) next
    for (out_name in names(outputs)) {
      info <- paste(case_name, "from", in_name, "to", out_name)
      x <- inputs[[in_name]](src)
      out <- outputs[[out_name]]()
      result <- tryCatch(base64_decode(x, alphabet = alphabet, to = out$to), error = identity)
      if (is.null(case$position)) {
        expect_false(inherits(result, "error"), info = paste(info, if (inherits(result, "error")) conditionMessage(result)))
        if (!inherits(result, "error")) expect_identical(out$read(result), case$bytes, info = info)
      } else {
        expect_true(inherits(result, "zendrel_base64_error"), info = info)
        expect_equal(result$position, case$position, info = info)
        # Reading a target that was rightly left absent warns.
        if (out_name != "value") suppressWarnings(try(out$read(result), silent = TRUE))
      }
      close_quietly(x)
    }
  }
  unlink(src)
}

# ---- encoding: the cases -----------------------------------------------------

# Bytes and options; every road gives the whole-vector text (with a final
# newline where it is written wrapped). Text-mode roads read lines, so
# their cases are text that ends in a newline.
set.seed(11)
encode_cases <- list(
  short = list(bytes = charToRaw("hi\n"), args = list()),
  url = list(bytes = as.raw(c(0xfb, 0xff, 0xbf, 10)), args = list(alphabet = "base64url"), binary = TRUE),
  pem = list(bytes = charToRaw(paste0(strrep("line of text\n", 40))), args = list(line_length = 64)),
  mime = list(bytes = as.raw(sample(0:255, 5000, replace = TRUE)),
              args = list(line_length = 76, newline = "\r\n"), binary = TRUE),
  empty = list(bytes = raw(0), args = list(line_length = 64))
)
for (case_name in names(encode_cases)) {
  case <- encode_cases[[case_name]]
  src <- with_file(case$bytes)
  whole <- charToRaw(do.call(base64_encode, c(list(case$bytes), case$args)))
  for (in_name in names(inputs)) {
    if (in_name %in% line_roads && isTRUE(case$binary)) next
    for (out_name in names(outputs)) {
      info <- paste(case_name, "from", in_name, "to", out_name)
      x <- inputs[[in_name]](src)
      out <- outputs[[out_name]]()
      result <- tryCatch(do.call(base64_encode, c(list(x), case$args, list(to = out$to))),
                         error = identity)
      expect_false(inherits(result, "error"), info = paste(info, if (inherits(result, "error")) conditionMessage(result)))
      wrapped <- !is.null(case$args$line_length) && out_name != "value" && length(whole) > 0L
      want <- if (wrapped) c(whole, charToRaw(if (is.null(case$args$newline)) "\n" else case$args$newline)) else whole
      if (!inherits(result, "error")) expect_identical(out$read(result), want, info = info)
      close_quietly(x)
    }
  }
  unlink(src)
}
# As raw bytes, the text of a connection comes back as raw too.
src <- with_file(charToRaw("hello"))
expect_identical(base64_encode(file_of(src), output = "raw"), charToRaw("aGVsbG8="))
unlink(src)

# Sizes around every chunk edge (the chunk made small for the test) give
# the whole-vector text and bytes, wrapped or not; a wrong byte in a
# later chunk is reported at its offset from the start of the stream.
chunk_before <- zendrel:::stream_chunk_bytes
set.seed(7)
for (chunk in c(3L, 12L, 57L)) {
  assignInNamespace("stream_chunk_bytes", chunk, "zendrel")
  for (n in unique(c(0:4, chunk + -2:2, 2L * chunk + -1:1, 5L * chunk + 1L))) {
    bytes <- as.raw(sample(0:255, n, replace = TRUE))
    path <- with_file(bytes)
    for (wrap in list(NULL, 8L, 76L)) {
      info <- paste("chunk", chunk, "n", n, "wrap", deparse(wrap))
      whole <- base64_encode(bytes, line_length = wrap)
      expect_identical(base64_encode(file_of(path), line_length = wrap), whole, info = info)
      con <- rawConnection(bytes)
      expect_identical(base64_encode(con, line_length = wrap), whole, info = info)
      close(con)
      text_path <- tempfile()
      base64_encode(file_of(path), line_length = wrap, to = text_path)
      ending <- if (!is.null(wrap) && n > 0) "\n" else ""
      expect_identical(readBin(text_path, "raw", 1e6), charToRaw(paste0(whole, ending)), info = info)
      expect_identical(base64_decode(file_of(text_path)), bytes, info = info)
      out_path <- tempfile()
      base64_decode(file_of(text_path), to = out_path)
      expect_identical(readBin(out_path, "raw", 1e6), bytes, info = info)
      unlink(c(text_path, out_path))
      close_made()
    }
    unlink(path)
  }
  bad <- with_file(charToRaw(paste0(strrep("QUJD", chunk), "QU!D")))
  failure <- tryCatch(base64_decode(file_of(bad)), error = identity)
  expect_true(inherits(failure, "zendrel_base64_error"), info = paste("chunk", chunk))
  expect_equal(failure$position, 4 * chunk + 3, info = paste("chunk", chunk))
  con <- rawConnection(readBin(bad, "raw", 1e6))
  failure <- tryCatch(base64_decode(con), error = identity)
  close(con)
  expect_equal(failure$position, 4 * chunk + 3, info = paste("chunk", chunk))
  writeBin(charToRaw(paste0("QQ==", strrep(" ", chunk), "QUJD")), bad)
  after_padding <- tryCatch(base64_decode(file_of(bad)), error = identity)
  expect_equal(after_padding$position, 4 + chunk + 1, info = paste("chunk", chunk))
  unlink(bad)
}
# The first fault across a chunk edge: unused bits before the text after
# the padding that closed their group.
bad <- with_file(charToRaw("QUJDQR==QUJD"))
for (chunk in c(3L, 6L)) {
  assignInNamespace("stream_chunk_bytes", chunk, "zendrel")
  failure <- tryCatch(base64_decode(file_of(bad), strict = TRUE), error = identity)
  expect_equal(failure$position, 6, info = paste("chunk", chunk))
}
unlink(bad)
close_made()
assignInNamespace("stream_chunk_bytes", chunk_before, "zendrel")

# ---- connections as users hold them ------------------------------------------

# One given open, and partly read, is read from where it stands and left
# open; a PEM body after its header line, in text mode too.
pem_path <- with_file(charToRaw(paste0("-----BEGIN DATA-----\n",
                                       base64_encode(as.raw(1:100), line_length = 64), "\n")))
for (mode in c("r", "rb")) {
  con <- file(pem_path, mode)
  expect_identical(readLines(con, 1), "-----BEGIN DATA-----", info = mode)
  expect_identical(base64_decode(con), as.raw(1:100), info = mode)
  expect_true(isOpen(con), info = mode)
  close(con)
}
con <- file(pem_path, "rb")
invisible(readBin(con, "raw", 21))  # the header line
expect_identical(base64_decode(con), as.raw(1:100))
expect_true(isOpen(con))
close(con)
# One given closed stays closed and valid: a later close() works.
for (make in list(function() file_of(pem_path), function() gzfile(pem_path),
                  function() pipe(paste("cat", shQuote(pem_path))))) {
  con <- make()
  invisible(tryCatch(base64_encode(con), error = identity))
  expect_false(isOpen(con))
  expect_silent(close(con))
}
unlink(pem_path)

# Standard input in a child R process: text read from a pipe.
stdin_text <- tempfile()
writeLines(c("aGVs", "bG8K"), stdin_text)
stdin_result <- run_script("cat(rawToChar(base64_decode(stdin())))",
                           paste("<", shQuote(stdin_text)), output = TRUE)$output
expect_identical(stdin_result, "hello")
# Standard output as `to`: the text, in the session's own output.
expect_identical(capture.output(base64_encode(tracked(rawConnection(charToRaw("hi"))), to = stdout())), "aGk=")
expect_identical(capture.output(base64_decode(tracked(rawConnection(charToRaw("aGk="))), to = stdout())), "hi")
# A text-mode output takes no NUL byte: the message says to open it "wb".
expect_error(base64_decode(tracked(rawConnection(charToRaw("AAA="))), to = stdout()), "\"wb\"", fixed = TRUE)

# ---- one behaviour for one file ----------------------------------------------

# A gzip file given as file() is its own bytes on every road, as readBin()
# and other tools give them; gzfile() decompresses.
gz <- tempfile(fileext = ".gz")
con <- gzfile(gz, "wb")
writeBin(charToRaw("zipped text"), con)
close(con)
file_bytes <- readBin(gz, "raw", 1e4)
expect_identical(base64_decode(base64_encode(file_of(gz))), file_bytes)
gz_text <- tempfile()
base64_encode(file_of(gz), to = gz_text)
expect_identical(base64_decode(file_of(gz_text)), file_bytes)
expect_identical(base64_decode(base64_encode(tracked(gzfile(gz)))), charToRaw("zipped text"))
gz_coded <- tempfile(fileext = ".gz")
con <- gzfile(gz_coded, "wb")
writeBin(charToRaw(base64_encode(charToRaw("inside"))), con)
close(con)
expect_identical(base64_decode(tracked(gzfile(gz_coded))), charToRaw("inside"))
expect_error(base64_decode(file_of(gz_coded)), "invalid base64 text", fixed = TRUE)
unlink(c(gz, gz_text, gz_coded))

# The same file as input and output is an error, the input untouched: by
# path, by an open connection, through a symlink, encoding or decoding.
same <- with_file(charToRaw("aGVsbG8="))
link <- tempfile()
file.symlink(same, link)
attempts <- list(
  decode_path = function() base64_decode(file_of(same), to = same),
  encode_path = function() base64_encode(file_of(same), to = same),
  decode_link = function() base64_decode(file_of(same), to = link),
  decode_file_to = function() base64_decode(file_of(same), to = file_of(link)),
  decode_open = function() {
    con <- file(same, "rb")
    on.exit(close(con))
    base64_decode(con, to = same)
  },
  encode_gz = function() base64_encode(tracked(gzfile(same)), to = same)
)
for (name in names(attempts)) {
  expect_error(attempts[[name]](), "is the file that `x` reads", info = name)
  expect_identical(readBin(same, "raw", 100), charToRaw("aGVsbG8="), info = name)
}
unlink(c(same, link))

# Decoding into an existing, longer file empties it first.
longer <- with_file(charToRaw("0123456789"))
base64_decode(tracked(rawConnection(charToRaw("aGVsbG8="))), to = longer)
expect_identical(readBin(longer, "raw", 100), charToRaw("hello"))
writeBin(charToRaw("0123456789"), longer)
src <- with_file(charToRaw("aGVsbG8="))
base64_decode(file_of(src), to = longer)
expect_identical(readBin(longer, "raw", 100), charToRaw("hello"))
unlink(c(longer, src))

# ---- failures: named, with the system's reason, on every road ----------------

out_path <- tempfile()
missing_dir <- file.path(tempdir(), "no", "such")
text_path <- with_file(charToRaw("QUJD"))
expect_error(base64_decode(file_of(missing_dir), to = out_path),
             "cannot open \"[^\"]*such\" for `x` \\(system error 2, ")
for (to in list(missing_dir, file_of(missing_dir))) {
  expect_error(base64_encode(file_of(text_path), to = to),
               "cannot open \"[^\"]*such\" for `to` \\(system error 2, ")
  expect_error(base64_encode(tracked(rawConnection(charToRaw("x"))), to = to),
               "cannot open \"[^\"]*such\" for `to` \\(system error 2, ")
  expect_error(base64_encode(charToRaw("x"), to = to),
               "cannot open \"[^\"]*such\" for `to` \\(system error 2, ")
}
expect_error(base64_encode(tracked(pipe("exit 0")), to = file.path(missing_dir, "x.gz")), "for `to`")
expect_error(base64_encode(tracked(gzfile(missing_dir)), to = out_path), "cannot open gzfile connection")
# A directory: an error on each call, and no descriptor left behind.
open_before <- length(list.files("/proc/self/fd"))
for (i in 1:30) {
  expect_error(base64_encode(suppressWarnings(file_of(tempdir())), to = out_path),
               "cannot read \"[^\"]*\" for `x` \\(system error 21, ")
  expect_error(base64_encode(suppressWarnings(file_of(tempdir()))), "system error 21")
  close_made()
  expect_error(base64_encode(tracked(gzfile(tempdir()))), "for `x`")
}
expect_equal(length(list.files("/proc/self/fd")), open_before)
# Each call leaves no descriptor open.
for (i in 1:20) {
  base64_encode(file_of(text_path), to = out_path)
  base64_decode(file_of(out_path), to = tempfile())
  base64_decode(file_of(text_path))
  close_made()
}
expect_equal(length(list.files("/proc/self/fd")), open_before)
# A full disk is an error on every road, naming the file and the reason.
if (file.exists("/dev/full")) {
  # Bytes that do not compress, so that gzip writes them as they come (a
  # failure of gzip's last write, at close, is one R does not report).
  set.seed(3)
  big <- with_file(as.raw(sample(0:255, 3e5, replace = TRUE)))
  full_roads <- list(
    file_to_path = function() base64_encode(file_of(big), to = "/dev/full"),
    connection_to_path = function() base64_encode(tracked(rawConnection(readBin(big, "raw", 1e6))), to = "/dev/full"),
    value_to_path = function() base64_encode(readBin(big, "raw", 1e6), to = "/dev/full"),
    decode_to_path = function() base64_decode(tracked(rawConnection(charToRaw(strrep("QUJD", 1e5)))), to = "/dev/full"),
    file_to_file_connection = function() base64_encode(file_of(big), to = tracked(suppressWarnings(file("/dev/full")))),
    to_open_connection = function() {
      con <- file("/dev/full", "wb", raw = TRUE)
      on.exit(close(con))
      base64_encode(file_of(big), to = con)
    },
    to_gzip = function() base64_encode(file_of(big), to = tracked(gzfile("/dev/full")))
  )
  for (name in names(full_roads)) {
    expect_error(full_roads[[name]](), "(cannot write|cannot close).*(/dev/full|`to`)", info = name)
  }
  expect_error(base64_encode(file_of(big), to = "/dev/full"), "\\(system error 28, ")
  unlink(big)
}
unlink(c(text_path, out_path))

# A pipe whose reader has gone: an error in the package's words, never R's
# "ignoring SIGPIPE signal".
if (nzchar(Sys.which("mkfifo")) && nzchar(Sys.which("head"))) {
  fifo <- tempfile()
  system2("mkfifo", fifo)
  system(paste("head -c 10", shQuote(fifo), "> /dev/null &"))
  big <- with_file(as.raw(rep(65, 3e6)))
  expect_error(base64_encode(file_of(big), to = fifo), "cannot write .*\\(system error 32, ")
  unlink(c(fifo, big))
}

# ---- messages ----------------------------------------------------------------

# Lines of one text hold one padding at the end: the message says what
# each = TRUE does.
expect_error(base64_decode(c("aGk=", "aGk=")), "each = TRUE decodes each element", fixed = TRUE)
expect_identical(base64_decode(c("aGk=", "aGk="), each = TRUE), list(charToRaw("hi"), charToRaw("hi")))
# A string that names a file is decoded as text, with a hint.
named <- tempfile("QUJD")
writeBin(charToRaw("QUJD"), named)
expect_warning(base64_decode(named, to = tempfile(), strict = FALSE), "file(", fixed = TRUE)
unlink(named)
# A connection that is not valid, or open the wrong way.
gone <- file(tempfile())
close(gone)
expect_error(base64_encode(gone), "`x` is not a valid connection", fixed = TRUE)
writing <- rawConnection(raw(0), "wb")
expect_error(base64_encode(writing), "open for writing only", fixed = TRUE)
close(writing)
unopened <- file(tempfile())
expect_error(base64_encode(unopened, to = 5), "`to` must be a connection or a file path", fixed = TRUE)
close(unopened)
expect_error(base64_decode("QUJD", each = TRUE, to = tempfile()), "each = FALSE", fixed = TRUE)
# A file too large for one string: the package's message before reading,
# pointing at output = "raw" and `to` (a sparse file costs no disk).
sparse <- tempfile()
if (identical(suppressWarnings(system2("truncate", c("-s", "1700M", shQuote(sparse)))), 0L)) {
  expect_error(base64_encode(file_of(sparse)), "longer than R's limit for a string.*output = \"raw\" or `to`")
  expect_error(base64_data_uri(sparse), "longer than R's limit for a string")
  unlink(sparse)
}

# ---- text to a file ----------------------------------------------------------

# Text and lists write their texts, one a line; a raw vector its text, with
# a final newline where it is wrapped (as coreutils and openssl write it).
o <- tempfile()
base64_encode("hello", to = o)
expect_identical(readLines(o), "aGVsbG8=")
base64_encode(c(a = "hello", b = "hi"), to = o)
expect_identical(readLines(o), c("aGVsbG8=", "aGk="))
base64_encode(list(charToRaw("hi"), raw(0)), to = o)
expect_identical(readBin(o, "raw", 100), charToRaw("aGk=\n\n"))
expect_error(base64_encode(c("a", NA), to = o), "missing at element 2", fixed = TRUE)
base64_encode(charToRaw("hello"), to = o)
expect_identical(readBin(o, "raw", 100), charToRaw("aGVsbG8="))
base64_encode(charToRaw("hello"), line_length = 64, to = o)
expect_identical(readBin(o, "raw", 100), charToRaw("aGVsbG8=\n"))
base64_decode("aGVsbG8=", to = o)
expect_identical(readBin(o, "raw", 100), charToRaw("hello"))
unlink(o)

# ---- data URIs ---------------------------------------------------------------

expect_equal(base64_data_uri(charToRaw("hi"), "text/plain"), "data:text/plain;base64,aGk=")
png_path <- tempfile(fileext = ".PNG")
writeBin(as.raw(c(0x89, 0x50, 0x4e, 0x47)), png_path)
expect_equal(base64_data_uri(png_path), "data:image/png;base64,iVBORw==")
expect_equal(base64_data_uri(png_path, "image/x-custom"), "data:image/x-custom;base64,iVBORw==")
expect_equal(base64_data_uri(png_path, "text/plain;charset=utf-8"), "data:text/plain;charset=utf-8;base64,iVBORw==")
expect_error(base64_data_uri(png_path, "text/plain; charset=utf-8"), "`type` must be", fixed = TRUE)
expect_error(base64_data_uri(charToRaw("hi")), "`type` must be given", fixed = TRUE)
# Names that say nothing known are plain bytes.
for (name in c("a.zip", "b.unknownext", "noextension", "c.xlsx")) {
  p <- file.path(tempdir(), name)
  writeBin(raw(1), p)
  expect_true(startsWith(base64_data_uri(p), if (name == "a.zip") "data:application/zip;" else "data:application/octet-stream;"),
              info = name)
  unlink(p)
}
# A type is type/subtype with token parameters: nothing else gets into
# the URI.
for (bad in c("not a type", "text/plain\"", "text/plain\n", "text/plain;x=\"a b\"", "text/", "/plain")) {
  expect_error(base64_data_uri(charToRaw("hi"), bad), "`type` must be", fixed = TRUE, info = bad)
}
# Files that do not say their size are read to their end; devices are
# refused.
if (file.exists("/proc/self/status")) {
  uri <- base64_data_uri("/proc/self/status", "text/plain")
  expect_true(nchar(uri) > nchar("data:text/plain;base64,") + 20)
}
if (file.exists("/dev/null")) expect_error(base64_data_uri("/dev/null", "text/plain"), "not a regular file", fixed = TRUE)
unlink(png_path)

# ---- native strings that are not valid UTF-8 ---------------------------------

# Encoded as their bytes, as other tools give them, never as R's escapes.
if (l10n_info()[["UTF-8"]]) {
  native <- rawToChar(as.raw(c(0x63, 0x61, 0x66, 0xe9)))
  expect_identical(base64_encode(native), "Y2Fm6Q==")
  o <- tempfile()
  base64_encode(native, to = o)
  expect_identical(readLines(o), "Y2Fm6Q==")
  unlink(o)
}
latin1 <- "caf\xe9"
Encoding(latin1) <- "latin1"
expect_identical(base64_encode(latin1), "Y2Fmw6k=")

close_made()

# A device path as `to` is written by the package (no warning of R's about
# raw = TRUE), here a child's standard output.
dev_out <- run_script("base64_encode(charToRaw('hi'), to = '/dev/stdout')", "2>&1",
                      output = TRUE)$output
expect_identical(dev_out, "aGk=")

# Wrapped text written to a file ends with its newline, so that line-based
# tools read its last line; coreutils and openssl decode it to the bytes.
wrapped <- tempfile()
base64_encode(charToRaw("short enough for one line"), line_length = 64, to = wrapped)
for (tool in c("base64 -d", "openssl base64 -d")) {
  if (!nzchar(Sys.which(strsplit(tool, " ")[[1]][1]))) next
  decoded <- system(paste(tool, "<", shQuote(wrapped)), intern = TRUE)
  expect_identical(decoded, "short enough for one line", info = tool)
}
unlink(wrapped)

# ---- `to` never loses what was there -----------------------------------------

# Every failure (a text bad from its first byte or near its end, from a
# value, a path, a file(), an open or text-mode connection, gzip, a pipe;
# a full chunk written before the fault) leaves the target as it was, with
# its permissions, and nothing beside it.
big_bad <- with_file(charToRaw(paste0(strrep("QUJD", 4e5), "\nQU!D\n")))
failing_inputs <- list(
  value_first_byte = function() "!!",
  value_late = function() c(strrep("QUJD", 4e5), "QU!D"),
  file = function() file(big_bad),
  open_binary = function() file(big_bad, "rb"),
  text_mode = function() file(big_bad, "r"),
  gzip = function() gzfile(big_bad),
  pipe = function() pipe(paste("cat", shQuote(big_bad)))
)
for (in_name in names(failing_inputs)) {
  for (out_kind in c("path", "file", "gzfile", "symlink", "new")) {
    dir <- tempfile()
    dir.create(dir)
    target <- file.path(dir, "k.txt")
    writeLines("keep me", target)
    Sys.chmod(target, "640")
    if (out_kind == "new") target <- file.path(dir, "new.txt")
    to <- switch(out_kind, path = target, file = file(target), gzfile = gzfile(target),
                 symlink = {
                   file.symlink(target, file.path(dir, "link"))
                   file.path(dir, "link")
                 })
    x <- failing_inputs[[in_name]]()
    info <- paste(in_name, "to", out_kind)
    expect_error(base64_decode(x, to = to), "invalid base64 text", info = info)
    close_quietly(x)
    close_quietly(to)
    if (out_kind == "new") {
      expect_false(file.exists(target), info = info)
    } else {
      expect_identical(readLines(target), "keep me", info = info)
      expect_identical(format(file.mode(target)), "640", info = info)
    }
    expect_identical(sort(list.files(dir, all.files = TRUE, no.. = TRUE)),
                     if (out_kind == "symlink") c("k.txt", "link") else "k.txt", info = info)
    unlink(dir, recursive = TRUE)
  }
}
unlink(big_bad)
# A complete result replaces the target, keeping its permissions (and a
# symlink stays a link to the file replaced); a new file gets those a new
# file gets.
dir <- tempfile()
dir.create(dir)
target <- file.path(dir, "k.txt")
writeLines("keep me, I am longer", target)
Sys.chmod(target, "640")
file.symlink(target, file.path(dir, "link"))
base64_decode("aGVsbG8=", to = file.path(dir, "link"))
expect_identical(readBin(target, "raw", 100), charToRaw("hello"))
expect_identical(format(file.mode(target)), "640")
expect_true(nzchar(Sys.readlink(file.path(dir, "link"))))
base64_encode(charToRaw("hi"), to = tracked(gzfile(target)))
con <- gzfile(target, "rb")
expect_identical(readBin(con, "raw", 100), charToRaw("aGk="))
close(con)
expect_identical(format(file.mode(target)), "640")
fresh <- file.path(dir, "new.txt")
base64_decode("aGk=", to = fresh)
expect_identical(format(file.mode(fresh)), format(as.octmode("666") & !Sys.umask(NA)))
expect_identical(sort(list.files(dir, all.files = TRUE, no.. = TRUE)), c("k.txt", "link", "new.txt"))
unlink(dir, recursive = TRUE)

# An interrupt in the middle of a stream (here R's time limit, which the
# stream loops meet where an interrupt is taken) leaves the target as it
# was and nothing beside it; so does a process killed in the middle.
if (file.exists("/dev/zero")) {
  dir <- tempfile()
  dir.create(dir)
  target <- file.path(dir, "k.txt")
  writeLines("keep me", target)
  for (make in list(function() suppressWarnings(file("/dev/zero")),
                    function() suppressWarnings(file("/dev/zero", "rb")))) {
    x <- make()
    stopped <- tryCatch({
      setTimeLimit(elapsed = 0.2, transient = TRUE)
      base64_encode(x, to = target)
    }, error = identity)
    setTimeLimit()
    close_quietly(x)
    expect_true(inherits(stopped, "error"))
    expect_identical(readLines(target), "keep me")
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "k.txt")
  }
  # A kill (TERM, which R does not handle, or KILL) leaves nothing only
  # where the new file has no name until it is complete (O_TMPFILE);
  # elsewhere an interrupt still does.
  probe <- .Call(zendrel:::C_replace_open, target, dir, file.path(dir, ".probe"))
  .Call(zendrel:::C_replace_discard, probe[1L], probe[2L], file.path(dir, ".probe"))
  signals <- c("INT", if (identical(probe[2L], 0L)) c("TERM", "KILL"))
  if (nzchar(Sys.which("timeout"))) {
    for (signal in signals) {
      run_script(sprintf("base64_encode(file('/dev/zero'), to = '%s')", target),
                 "> /dev/null 2>&1", before = paste("timeout -s", signal, "1"))
      expect_identical(readLines(target), "keep me", info = signal)
      expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "k.txt", info = signal)
    }
  }
  unlink(dir, recursive = TRUE)
}

# The same file through a hard link is seen on every road: open binary
# and text-mode connections, gzip of a plain file, encoding too.
same <- with_file(charToRaw("aGVsbG8="))
hard <- tempfile()
if (isTRUE(file.link(same, hard))) {
  roads <- list(
    open_binary = function() file(same, "rb"),
    text_mode = function() file(same, "r"),
    gzip = function() gzfile(same),
    unopened = function() file(same)
  )
  for (name in names(roads)) {
    for (encode in c(FALSE, TRUE)) {
      for (to in list(hard, tracked(file(hard)))) {
        x <- roads[[name]]()
        expect_error(if (encode) base64_encode(x, to = to) else base64_decode(x, to = to),
                     "is the file that `x` reads", info = paste(name, encode))
        close_quietly(x)
        close_quietly(to)
        expect_identical(readBin(same, "raw", 100), charToRaw("aGVsbG8="), info = paste(name, encode))
      }
    }
  }
  unlink(hard)
}
unlink(same)

# ---- a connection as `to` ------------------------------------------------------

# Decoded bytes go to a text-mode connection as they are, whatever its
# encoding.
p <- tempfile()
con <- file(p, "w", encoding = "latin1")
base64_decode("Y2Fmw6kK", to = con)
base64_decode(tracked(rawConnection(charToRaw("Y2Fmw6kK"))), to = con)
close(con)
expect_identical(readBin(p, "raw", 100), rep(as.raw(c(0x63, 0x61, 0x66, 0xc3, 0xa9, 0x0a)), 2))
unlink(p)
# A bad input is reported as a bad input, before anything is written; a
# write that fails is said once, with the connection and R's reason.
con <- rawConnection(raw(0), "wb")
expect_error(base64_decode("a!==", to = con), "invalid base64 text: '!'", fixed = TRUE)
expect_identical(rawConnectionValue(con), raw(0))
close(con)
con <- pipe("head -c 10 > /dev/null", "wb")
failure <- tryCatch(base64_encode(as.raw(rep(1, 3e6)), to = con), error = identity)
try(close(con), silent = TRUE)
expect_true(grepl("^cannot write pipe connection", conditionMessage(failure)))
expect_equal(lengths(regmatches(conditionMessage(failure), gregexpr("cannot write", conditionMessage(failure)))), 1L)

# ---- text-mode roads -----------------------------------------------------------

# strict = TRUE reads a one-line text from a text-mode connection; a line
# break between lines is whitespace it refuses.
expect_identical(base64_decode(textConnection("QUJD"), strict = TRUE), charToRaw("ABC"))
one <- with_file(charToRaw("QUJD\n"))
con <- file(one, "r")
expect_identical(base64_decode(con, strict = TRUE), charToRaw("ABC"))
close(con)
expect_error(base64_decode(textConnection(c("QUJD", "QUJD")), strict = TRUE), "at position 5: whitespace")
unlink(one)

# ---- a value result is built in memory -----------------------------------------

# Even with no temporary directory at all (removed in a child process).
src <- with_file(charToRaw(strrep("QUJD", 1000)))
child <- child_eval({
  unlink(tempdir(), recursive = TRUE)
  c(length(base64_decode(file(src))), nchar(base64_encode(file(src))),
    length(base64_decode(pipe(paste("cat", shQuote(src))))),
    length(base64_decode(rawConnection(charToRaw(strrep("QUJD", 10))))))
}, vars = list(src = src))
expect_equal(child, c(3000, 5336, 3000, 30))
unlink(src)

# A file that may not be written is not replaced either; a writable file
# in a directory that allows no new file says why (both only where the
# permissions hold: root passes them).
dir <- tempfile()
dir.create(dir)
locked <- file.path(dir, "locked.txt")
writeLines("keep me", locked)
Sys.chmod(locked, "444")
if (file.access(locked, 2L) != 0L) {
  expect_error(base64_decode("aGk=", to = locked), "cannot open .*system error 13")
  expect_identical(readLines(locked), "keep me")
}
Sys.chmod(locked, "644")
Sys.chmod(dir, "555")
if (file.access(dir, 2L) != 0L) {
  expect_error(base64_decode("aGk=", to = locked), "which its directory does not allow", fixed = TRUE)
  expect_identical(readLines(locked), "keep me")
}
Sys.chmod(dir, "755")
unlink(dir, recursive = TRUE)

# What the tests above made and left closed, as readLines() leaves it.
close_made()
