# PEM beside base64 on the same bytes (never part of the tests).
#
#   Rscript tools/bench_pem.R [MIB]
#     makes a PEM file of MIB MiB (default 64) of random bytes in blocks of
#     1 MiB less a byte (a multiple of 3, so that the base64 of all of them
#     is one text without padding inside), and a PEM bundle of the system's certificates if there is one,
#     and times, interleaved in one process (median of 7 runs each):
#     pem_decode() of the text against base64_decode() of the same text's
#     base64 lines (the armor taken out), from a value and from a file; and
#     pem_encode() against base64_encode(line_length = 64) of the same bytes.
#     Also the 1 KiB raw-output figure of base64_encode beside the default.

suppressPackageStartupMessages(library(zendrel))
args <- commandArgs(trailingOnly = TRUE)
mib <- if (length(args)) as.numeric(args[1L]) else 64

median_time <- function(f, runs = 7L) {
  times <- vapply(seq_len(runs), function(i) system.time(f())[["elapsed"]], 0)
  median(times)
}
report <- function(what, t, bytes) {
  cat(sprintf("%-46s %8.4f s  %8.0f MB/s\n", what, t, bytes / t / 1e6))
}

set.seed(1)
blocks <- lapply(seq_len(mib), function(i) as.raw(sample(0:255, 3 * 349525, replace = TRUE)))
pem_text <- paste(pem_encode(blocks, "DATA"), collapse = "")
pem_path <- tempfile(fileext = ".pem")
writeBin(charToRaw(pem_text), pem_path)
body_lines <- grep("^-----", strsplit(pem_text, "\n", fixed = TRUE)[[1]], value = TRUE, invert = TRUE)
body_text <- paste0(paste(body_lines, collapse = "\n"), "\n")
body_path <- tempfile(fileext = ".b64")
writeBin(charToRaw(body_text), body_path)
pem_raw <- charToRaw(pem_text)
body_raw <- charToRaw(body_text)
all_bytes <- unlist(blocks)
n <- length(all_bytes)
cat(sprintf("%.0f MiB of bytes in %d blocks; PEM text %.1f MB\n", mib, length(blocks), length(pem_raw) / 1e6))

report("pem_decode(raw text)", median_time(function() pem_decode(pem_raw)), n)
report("base64_decode(raw text, armor taken out)", median_time(function() base64_decode(body_raw)), n)
report("pem_decode(path)", median_time(function() pem_decode(pem_path)), n)
report("base64_decode(file(path), armor taken out)", median_time(function() {
  con <- file(body_path)
  on.exit(close(con))
  base64_decode(con)
}), n)
report("pem_encode(list of raw)", median_time(function() pem_encode(blocks, "DATA")), n)
report("base64_encode(list of raw, line_length = 64)",
       median_time(function() base64_encode(blocks, line_length = 64)), n)
out <- tempfile()
report("pem_encode(list of raw, to = path)", median_time(function() pem_encode(blocks, "DATA", to = out)), n)
report("base64_encode(raw, line_length = 64, to = path)",
       median_time(function() base64_encode(all_bytes, line_length = 64, to = out)), n)

bundle <- "/etc/ssl/certs/ca-certificates.crt"
if (file.exists(bundle)) {
  size <- file.size(bundle)
  lines <- readLines(bundle)
  # Each block's base64 lines as one text of its own.
  block_of <- cumsum(grepl("^-----BEGIN", lines))
  body <- unname(vapply(split(lines[!grepl("^-----", lines)], block_of[!grepl("^-----", lines)]),
                        paste, "", collapse = "\n"))
  bundle_raw <- readBin(bundle, "raw", size)
  t_pem <- median(vapply(1:50, function(i) system.time(for (k in 1:20) pem_decode(bundle_raw))[["elapsed"]] / 20, 0))
  t_b64 <- median(vapply(1:50, function(i) system.time(for (k in 1:20) base64_decode(body, each = TRUE))[["elapsed"]] / 20, 0))
  cat(sprintf("certificate bundle (%d blocks, %.0f KB): pem_decode %.0f us, base64_decode(each = TRUE) of its blocks' lines %.0f us\n",
              sum(grepl("^-----BEGIN", lines)), size / 1e3, t_pem * 1e6, t_b64 * 1e6))
}

kib <- as.raw(sample(0:255, 1024, replace = TRUE))
per_call <- function(f) median(vapply(1:20, function(i) system.time(for (k in 1:2e4) f())[["elapsed"]] / 2e4, 0))
cat(sprintf("1 KiB: base64_encode(x) %.2f us, base64_encode(x, output = \"raw\") %.2f us\n",
            per_call(function() base64_encode(kib)) * 1e6,
            per_call(function() base64_encode(kib, output = "raw")) * 1e6))
unlink(c(pem_path, body_path, out))
