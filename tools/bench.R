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
}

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
