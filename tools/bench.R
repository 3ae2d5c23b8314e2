# Base64 throughput in one R process: zendrel against the packages users
# would otherwise pick, and against R's own allocate-and-copy of a vector of
# the output's size, the limit no codec that returns a new vector can beat.
#
# Usage: Rscript tools/bench.R [output.png]

suppressPackageStartupMessages(library(zendrel))
args <- commandArgs(trailingOnly = TRUE)
png_path <- if (length(args) >= 1) args[1] else "base64-throughput.png"

peers <- list()
if (requireNamespace("base64enc", quietly = TRUE)) {
  peers$base64enc <- list(
    encode = function(x, text) base64enc::base64encode(x),
    decode = function(x, text) base64enc::base64decode(text))
}
if (requireNamespace("jsonlite", quietly = TRUE)) {
  peers$jsonlite <- list(
    encode = function(x, text) jsonlite::base64_enc(x),
    decode = function(x, text) jsonlite::base64_dec(text))
}

# R's duplicate of a vector: one allocation and one memcpy.
copy_of <- function(v) {
  v[1L] <- v[1L]
  v
}

# Seconds per call: the median of `runs` batches, each long enough to time.
time_call <- function(f, runs = 5L, min_batch = 0.05) {
  reps <- 1L
  repeat {
    t <- system.time(for (i in seq_len(reps)) f(), gcFirst = FALSE)[["elapsed"]]
    if (t >= min_batch || reps >= 2^20) break
    reps <- reps * 4L
  }
  times <- vapply(seq_len(runs), function(r) {
    gc(FALSE)
    system.time(for (i in seq_len(reps)) f(), gcFirst = FALSE)[["elapsed"]] / reps
  }, 0)
  stats::median(times)
}

sizes <- c("1 KiB" = 2^10, "3 KiB" = 3 * 2^10, "64 KiB" = 2^16,
           "1 MiB" = 2^20, "64 MiB" = 2^26)
set.seed(1)
rows <- list()
for (label in names(sizes)) {
  n <- sizes[[label]]
  x <- as.raw(sample.int(256L, n, replace = TRUE) - 1L)
  text_raw <- base64_encode(x, output = "raw")
  text <- rawToChar(text_raw)
  stopifnot(identical(base64_decode(text_raw), x))
  big <- n >= 2^26
  runs <- if (big) 3L else 5L
  for (op in c("encode", "decode")) {
    out_bytes <- if (op == "encode") length(text_raw) else n
    cand <- list()
    cand[["limit: R copy"]] <- if (op == "encode") {
      function() copy_of(text_raw)
    } else {
      function() copy_of(x)
    }
    cand[["zendrel"]] <- if (op == "encode") {
      function() base64_encode(x, output = "raw")
    } else {
      function() base64_decode(text_raw)
    }
    if (op == "encode") cand[["zendrel (string)"]] <- function() base64_encode(x)
    for (p in names(peers)) {
      f <- peers[[p]][[op]]
      cand[[p]] <- local({
        f <- f
        function() f(x, text)
      })
    }
    for (name in names(cand)) {
      secs <- time_call(cand[[name]], runs = if (name %in% names(peers) && big) 1L else runs)
      rows[[length(rows) + 1L]] <- data.frame(
        size = label, bytes = n, op = op, who = name, seconds = secs,
        gbps = out_bytes / secs / 1e9)
    }
  }
}
res <- do.call(rbind, rows)

fmt <- function(v, d = 2) formatC(v, format = "f", digits = d)
cat(sprintf("%-7s %-6s %-17s %9s %9s %9s\n", "size", "op", "who", "GB/s",
            "vs limit", "vs peer"))
for (key in unique(paste(res$size, res$op))) {
  part <- res[paste(res$size, res$op) == key, ]
  limit <- part$seconds[part$who == "limit: R copy"]
  peer_rows <- part[part$who %in% names(peers), ]
  best_peer <- if (nrow(peer_rows)) min(peer_rows$seconds) else NA
  for (k in seq_len(nrow(part))) {
    r <- part[k, ]
    cat(sprintf("%-7s %-6s %-17s %9s %8sx %8sx\n", r$size, r$op, r$who,
                fmt(r$gbps), fmt(r$seconds / limit),
                if (is.na(best_peer) || r$who %in% names(peers)) "" else fmt(best_peer / r$seconds, 1)))
  }
}
cat("GB/s: bytes of the result per second. vs limit: time over R's copy of a",
    "vector of the result's size (lower is better). vs peer: the fastest",
    "peer's time over ours (higher is better).\n")

# What decoding well-formed text allocates: R's memory profile of one call.
mem_of <- function(f) {
  prof <- tempfile()
  Rprofmem(prof, threshold = 1)
  f()
  Rprofmem(NULL)
  lines <- readLines(prof)
  unlink(prof)
  sizes <- as.numeric(sub(":.*", "", lines[grepl("^[0-9]+ ?:", lines)]))
  sizes
}
for (n in c(2^20, 2^20 + 1, 2^20 + 2)) {
  x <- as.raw(sample.int(256L, n, replace = TRUE) - 1L)
  text_raw <- base64_encode(x, output = "raw")
  allocs <- mem_of(function() base64_decode(text_raw))
  cat(sprintf("decode of %d text bytes (%d '='): %d allocation(s) over 1 byte, %s bytes in all (result %d bytes)\n",
              length(text_raw), sum(utils::tail(text_raw, 2) == charToRaw("=")),
              length(allocs), format(sum(allocs), big.mark = ","), n))
  mime_raw <- base64_encode(x, line_length = 76, newline = "\r\n", output = "raw")
  allocs <- mem_of(function() base64_decode(mime_raw))
  cat(sprintf("decode of %d MIME text bytes (76/CRLF): %d allocation(s) over 1 byte, %s bytes in all (result %d bytes)\n",
              length(mime_raw), length(allocs), format(sum(allocs), big.mark = ","), n))
}

# Checked text, the formats people meet, and many short strings.
cat("\nChecked text (the package's own library) against the contract routine and the peers\n")
client_decode <- function(text) .Call(zendrel:::zendrel_base64_decode, text)
text_rows <- list()
text_case <- function(case, size, who, f, out_bytes, runs) {
  secs <- time_call(f, runs = runs)
  text_rows[[length(text_rows) + 1L]] <<- data.frame(case = case, size = size, who = who,
                                                     seconds = secs, gbps = out_bytes / secs / 1e9)
}
for (label in c("1 MiB", "64 MiB")) {
  n <- sizes[[label]]
  big <- n >= 2^26
  runs <- if (big) 3L else 5L
  x <- as.raw(sample.int(256L, n, replace = TRUE) - 1L)
  clean <- base64_encode(x, output = "raw")
  mime <- base64_encode(x, line_length = 76, newline = "\r\n", output = "raw")
  pem <- base64_encode(x, line_length = 64, output = "raw")
  url <- base64_encode(x, alphabet = "base64url", output = "raw")
  stopifnot(identical(base64_decode(mime), x), identical(base64_decode(pem), x),
            identical(base64_decode(url, alphabet = "base64url"), x))
  text_case("decode clean", label, "contract routine (.Call)", function() client_decode(clean), n, runs)
  text_case("decode clean", label, "base64_decode", function() base64_decode(clean), n, runs)
  text_case("decode base64url", label, "base64_decode", function() base64_decode(url, alphabet = "base64url"), n, runs)
  text_case("decode MIME 76 CRLF", label, "base64_decode", function() base64_decode(mime), n, runs)
  text_case("decode PEM 64 LF", label, "base64_decode", function() base64_decode(pem), n, runs)
  text_case("encode", label, "base64_encode raw", function() base64_encode(x, output = "raw"), n, runs)
  text_case("encode MIME 76 CRLF", label, "base64_encode raw",
            function() base64_encode(x, line_length = 76, newline = "\r\n", output = "raw"), n, runs)
  if (big && "base64enc" %in% names(peers)) {
    mime_text <- rawToChar(mime)
    text_case("decode MIME 76 CRLF", label, "base64enc", function() base64enc::base64decode(mime_text), n, 1L)
  }
}
short <- vapply(seq_len(1e5), function(i) rawToChar(as.raw(sample(c(65:90, 97:122), 32, TRUE))), "")
short_text <- base64_encode(short)
stopifnot(identical(base64_decode(short_text, each = TRUE, output = "string"), short))
text_case("100000 x 32 B encode", "3.2 MB", "base64_encode (vectorised)", function() base64_encode(short), 3.2e6, 5L)
text_case("100000 x 32 B decode", "3.2 MB", "base64_decode (each)",
          function() base64_decode(short_text, each = TRUE, output = "string"), 3.2e6, 5L)
if ("base64enc" %in% names(peers)) {
  text_case("100000 x 32 B encode", "3.2 MB", "vapply(base64enc)",
            function() vapply(short, function(s) base64enc::base64encode(charToRaw(s)), ""), 3.2e6, 1L)
  text_case("100000 x 32 B decode", "3.2 MB", "vapply(base64enc)",
            function() vapply(short_text, function(s) rawToChar(base64enc::base64decode(s)), ""), 3.2e6, 1L)
}
tr <- do.call(rbind, text_rows)
cat(sprintf("%-22s %-7s %-28s %9s %10s\n", "case", "size", "who", "GB/s", "ms"))
for (k in seq_len(nrow(tr))) {
  cat(sprintf("%-22s %-7s %-28s %9s %10s\n", tr$case[k], tr$size[k], tr$who[k],
              fmt(tr$gbps[k]), fmt(tr$seconds[k] * 1e3, 1)))
}
ratio <- function(case_a, who_a, case_b, who_b, size) {
  a <- tr$seconds[tr$case == case_a & tr$who == who_a & tr$size == size]
  b <- tr$seconds[tr$case == case_b & tr$who == who_b & tr$size == size]
  if (length(a) == 1L && length(b) == 1L) b / a else NA
}
for (size in c("1 MiB", "64 MiB")) {
  cat(sprintf("%s: base64_decode on clean text at %.2fx the contract routine's speed; base64url %.2fx, MIME %.2fx, PEM %.2fx of clean; wrapped encoding %.2fx of unwrapped\n",
              size,
              ratio("decode clean", "base64_decode", "decode clean", "contract routine (.Call)", size),
              ratio("decode base64url", "base64_decode", "decode clean", "base64_decode", size),
              ratio("decode MIME 76 CRLF", "base64_decode", "decode clean", "base64_decode", size),
              ratio("decode PEM 64 LF", "base64_decode", "decode clean", "base64_decode", size),
              ratio("encode MIME 76 CRLF", "base64_encode raw", "encode", "base64_encode raw", size)))
}
cat(sprintf("64 MiB MIME decode: %.1fx base64enc. 100000 short strings: encode %.1fx, decode %.1fx vapply over base64enc\n",
            ratio("decode MIME 76 CRLF", "base64_decode", "decode MIME 76 CRLF", "base64enc", "64 MiB"),
            ratio("100000 x 32 B encode", "base64_encode (vectorised)", "100000 x 32 B encode", "vapply(base64enc)", "3.2 MB"),
            ratio("100000 x 32 B decode", "base64_decode (each)", "100000 x 32 B decode", "vapply(base64enc)", "3.2 MB")))

grDevices::png(png_path, width = 900, height = 450, type = "cairo")
op <- graphics::par(mfrow = c(1, 2), mar = c(4, 4, 2, 1))
whos <- unique(res$who)
cols <- stats::setNames(seq_along(whos), whos)
for (o in c("encode", "decode")) {
  part <- res[res$op == o, ]
  graphics::plot(NA, xlim = range(log2(part$bytes)), ylim = c(0.01, max(res$gbps) * 1.5),
                 log = "y", xaxt = "n", xlab = "input size", ylab = "GB/s of result",
                 main = paste("base64", o))
  graphics::axis(1, at = log2(sizes), labels = names(sizes), cex.axis = 0.75)
  for (w in unique(part$who)) {
    p <- part[part$who == w, ]
    graphics::lines(log2(p$bytes), p$gbps, type = "b", col = cols[[w]], pch = 19)
  }
  graphics::legend("bottomright", legend = unique(part$who),
                   col = cols[unique(part$who)], lty = 1, pch = 19, cex = 0.8, bty = "n")
}
graphics::par(op)
invisible(grDevices::dev.off())
cat("plot saved to", png_path, "\n")
