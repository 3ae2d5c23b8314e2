source("helpers.R")

# PEM (RFC 7468) against openssl, on the system's certificate store: every
# road in (a path, a file() not yet open, open binary and text-mode
# connections, gzip, a pipe, the text as lines, one string or raw bytes)
# and out (a value, a path, a file(), gzip, an open connection) gives the
# DER bytes that `openssl x509 -outform der` gives.

openssl <- Sys.which("openssl")
certs <- sort(Sys.glob("/etc/ssl/certs/*.pem"))
have_store <- nzchar(openssl) && length(certs) > 0L

run_openssl <- function(args) {
  status <- suppressWarnings(system2(openssl, args, stdout = FALSE, stderr = FALSE))
  identical(as.integer(status), 0L)
}

der_of <- function(pem_path) {
  out <- tempfile(fileext = ".der")
  on.exit(unlink(out))
  if (!run_openssl(c("x509", "-in", shQuote(pem_path), "-outform", "der", "-out", shQuote(out)))) {
    return(NULL)
  }
  readBin(out, "raw", file.size(out))
}

gz_copy <- function(p) {
  gz <- tempfile(fileext = ".gz")
  con <- gzfile(gz, "wb")
  writeBin(readBin(p, "raw", file.size(p)), con)
  close(con)
  gz
}

# Each input road: a function of the path of a PEM file giving `x`.
pem_inputs <- list(
  path = function(p) p,
  file = function(p) file(p),
  open_binary = function(p) file(p, "rb"),
  text_mode = function(p) file(p, "r"),
  gzip = function(p) gzfile(gz_copy(p)),
  pipe = function(p) pipe(paste("cat", shQuote(p))),
  lines = function(p) readLines(p),
  string = function(p) rawToChar(readBin(p, "raw", file.size(p))),
  raw = function(p) readBin(p, "raw", file.size(p))
)

# Each output road: list(to, read) where read() gives the bytes written.
pem_outputs <- list(
  path = function() {
    p <- tempfile()
    list(to = p, read = function() readBin(p, "raw", 1e6))
  },
  file = function() {
    p <- tempfile()
    con <- file(p)
    list(to = con, read = function() {
      close(con)
      readBin(p, "raw", 1e6)
    })
  },
  gzip = function() {
    p <- tempfile(fileext = ".gz")
    to <- gzfile(p)
    list(to = to, read = function() {
      close(to)
      con <- gzfile(p, "rb")
      on.exit(close(con))
      readBin(con, "raw", 1e6)
    })
  },
  open_binary = function() {
    p <- tempfile()
    con <- file(p, "wb")
    list(to = con, read = function() {
      close(con)
      readBin(p, "raw", 1e6)
    })
  }
)

if (have_store) {
  picked <- unique(normalizePath(certs))
  picked <- picked[seq(1L, length(picked), length.out = min(12L, length(picked)))]
  for (cert in picked) {
    der <- der_of(cert)
    if (is.null(der)) next
    name <- basename(cert)
    for (road in names(pem_inputs)) {
      x <- pem_inputs[[road]](cert)
      blocks <- pem_decode(x)
      if (inherits(x, "connection")) try(close(x), silent = TRUE)
      expect_equal(length(blocks), 1L, info = paste(name, road))
      expect_identical(blocks[[1]]$label, "CERTIFICATE", info = paste(name, road))
      expect_identical(blocks[[1]]$bytes, der, info = paste(name, road))
    }
    for (road in names(pem_outputs)) {
      out <- pem_outputs[[road]]()
      pem_decode(cert, to = out$to)
      expect_identical(out$read(), der, info = paste(name, "to", road))
    }
    # Encoding gives openssl's own text, which openssl reads back.
    ours <- pem_encode(der, "CERTIFICATE")
    theirs <- tempfile()
    expect_true(run_openssl(c("x509", "-in", shQuote(cert), "-out", shQuote(theirs))), info = name)
    expect_identical(ours, paste0(paste(readLines(theirs), collapse = "\n"), "\n"), info = name)
    written <- tempfile(fileext = ".pem")
    pem_encode(der, "CERTIFICATE", to = written)
    expect_identical(der_of(written), der, info = name)
    unlink(c(theirs, written))
  }

  # base64_decode() of a certificate says that it is PEM, on every road.
  cert <- picked[1]
  # (A string is always base64 text to base64_decode(), never a path.)
  for (road in setdiff(names(pem_inputs), "path")) {
    x <- pem_inputs[[road]](cert)
    failure <- tryCatch(base64_decode(x), error = identity)
    if (inherits(x, "connection")) try(close(x), silent = TRUE)
    expect_true(inherits(failure, "zendrel_base64_error"), info = road)
    expect_true(grepl("pem_decode()", conditionMessage(failure), fixed = TRUE), info = road)
  }

  # A bundle: every block, each with openssl's bytes.
  bundle <- tempfile(fileext = ".pem")
  writeLines(unlist(lapply(picked[1:3], function(p) c("Explanatory text before a block.", readLines(p), ""))), bundle)
  con <- file(bundle)
  blocks <- pem_decode(con)
  close(con)
  expect_equal(length(blocks), 3L)
  for (k in 1:3) expect_identical(blocks[[k]]$bytes, der_of(picked[k]), info = paste("bundle block", k))
  # `to` takes one block: several are an error, the target untouched.
  kept <- tempfile()
  writeLines("kept", kept)
  expect_error(pem_decode(bundle, to = kept), "holds 3 PEM blocks", fixed = TRUE)
  expect_identical(readLines(kept), "kept")
  # Encoding many blocks, to a value and to a file, reads back as they were.
  ders <- lapply(blocks, `[[`, "bytes")
  expect_identical(lapply(pem_decode(pem_encode(ders, "CERTIFICATE")), `[[`, "bytes"), ders)
  pem_encode(ders, "CERTIFICATE", to = kept)
  expect_identical(lapply(pem_decode(kept), `[[`, "bytes"), ders)
  unlink(c(bundle, kept))
}

# ---- lax parsing, strict labels ----------------------------------------------

body <- base64_encode(as.raw(0:99), line_length = 64)
body_lines <- strsplit(body, "\n")[[1]]
lax_cases <- list(
  crlf = paste0("-----BEGIN DATA-----\r\n", paste(body_lines, collapse = "\r\n"), "\r\n-----END DATA-----\r\n"),
  trailing_space = paste0("-----BEGIN DATA-----  \n", paste0(body_lines, " \t", collapse = "\n"), "\n-----END DATA----- \n"),
  text_around = paste0("subject=CN = x\nissuer=CN = y\n-----BEGIN DATA-----\n", body, "\n-----END DATA-----\ntrailing words\n"),
  no_final_newline = paste0("-----BEGIN DATA-----\n", body, "\n-----END DATA-----"),
  unwrapped = paste0("-----BEGIN DATA-----\n", base64_encode(as.raw(0:99)), "\n-----END DATA-----\n")
)
for (name in names(lax_cases)) {
  blocks <- tryCatch(pem_decode(lax_cases[[name]]), error = identity)
  expect_false(inherits(blocks, "error"), info = name)
  if (!inherits(blocks, "error")) {
    expect_identical(blocks[[1]]$label, "DATA", info = name)
    expect_identical(blocks[[1]]$bytes, as.raw(0:99), info = name)
  }
}
# RFC 1421 headers are kept, folded lines joined; an empty label is a label.
encrypted <- c("-----BEGIN RSA PRIVATE KEY-----", "Proc-Type: 4,ENCRYPTED",
               "DEK-Info: AES-128-CBC,", " 0123456789ABCDEF", "", body_lines,
               "-----END RSA PRIVATE KEY-----")
block <- pem_decode(encrypted)[[1]]
expect_identical(block$headers, c(`Proc-Type` = "4,ENCRYPTED", `DEK-Info` = "AES-128-CBC, 0123456789ABCDEF"))
expect_identical(block$bytes, as.raw(0:99))
expect_identical(pem_decode(c("-----BEGIN -----", "QUJD", "-----END -----"))[[1]]$label, "")
expect_identical(pem_decode("-----BEGIN X-----\n-----END X-----\n")[[1]]$bytes, raw(0))
expect_identical(pem_encode(raw(0), "X"), "-----BEGIN X-----\n-----END X-----\n")

# Faults of the armor and of the base64 inside: what, and at which line.
fault_cases <- list(
  mismatch = list(text = c("-----BEGIN A-----", "QUJD", "-----END B-----"), pattern = "END line's label is not the BEGIN line's at line 3", line = 3),
  no_end = list(text = c("-----BEGIN A-----", "QUJD"), pattern = "has no END line at line 1", line = 1),
  begin_inside = list(text = c("-----BEGIN A-----", "QUJD", "-----BEGIN A-----", "QUJD", "-----END A-----"), pattern = "BEGIN line inside a block", line = 3),
  end_outside = list(text = c("words", "-----END A-----"), pattern = "END line with no BEGIN line", line = 2),
  bad_label = list(text = c("-----BEGIN A--B-----", "QUJD", "-----END A--B-----"), pattern = "label that RFC 7468 does not allow", line = 1),
  headers_open = list(text = c("-----BEGIN A-----", "Proc-Type: 4,ENCRYPTED", "QUJD", "-----END A-----"), pattern = "headers not ended", line = 2),
  bad_byte = list(text = c("-----BEGIN A-----", "QUJD", "QU!D", "-----END A-----"), pattern = "'!' (0x21) at line 3, column 3", line = 3),
  second_block = list(text = c("-----BEGIN A-----", "QUJD", "-----END A-----", "-----BEGIN B-----", "QQ==QQ==", "-----END B-----"), pattern = "block 2: invalid base64 text: 'Q' (0x51) at line 5, column 5: text after", line = 5)
)
for (name in names(fault_cases)) {
  case <- fault_cases[[name]]
  path <- tempfile(fileext = ".pem")
  writeLines(case$text, path)
  for (x in list(case$text, path, file(path))) {
    failure <- tryCatch(pem_decode(x), error = identity)
    if (inherits(x, "connection")) close(x)
    expect_true(inherits(failure, "zendrel_pem_error"), info = name)
    expect_true(grepl(case$pattern, conditionMessage(failure), fixed = TRUE),
                info = paste(name, conditionMessage(failure)))
    expect_equal(failure$line, case$line, info = name)
  }
  expect_true(grepl(basename(path), conditionMessage(tryCatch(pem_decode(path), error = identity)), fixed = TRUE), info = name)
  unlink(path)
}
expect_error(pem_decode("no blocks here"), "neither PEM text", fixed = TRUE)
expect_error(pem_decode("no blocks here\n-----"), "no PEM block", fixed = TRUE)
expect_error(pem_decode(charToRaw("no blocks here")), "no PEM block", fixed = TRUE)
expect_error(pem_decode(42), "`x` must be", fixed = TRUE)
for (bad in list("A--B", " A", "A ", "\u00e9", NA_character_, character(0), 1)) {
  expect_error(pem_encode(raw(3), bad), "`label` must be", fixed = TRUE, info = deparse(bad))
}
expect_error(pem_encode("text", "X"), "`x` must be", fixed = TRUE)
expect_error(pem_encode(list(raw(1), raw(2), raw(3)), c("A", "B")), "`label` must be", fixed = TRUE)
