# Streaming base64 of a large file (never part of the tests): encodes a
# file to a file and decodes it back, a chunk at a time, in a process of
# its own so that its peak memory can be read.
#
# Usage: Rscript tools/bench_stream.R FILE   (FILE of any size)

suppressPackageStartupMessages(library(zendrel))
path <- commandArgs(trailingOnly = TRUE)[1L]
text <- tempfile()
back <- tempfile()
on.exit(unlink(c(text, back)))
enc <- system.time(base64_encode(file(path), line_length = 76, newline = "\r\n", to = text))[["elapsed"]]
dec <- system.time(base64_decode(file(text), to = back))[["elapsed"]]
same <- unname(tools::md5sum(path) == tools::md5sum(back))
size <- file.size(path)
cat(sprintf("%.0f MiB: encode (MIME lines) %.2f s (%.2f GB/s), decode %.2f s (%.2f GB/s), round trip %s\n",
            size / 2^20, enc, size / enc / 1e9, dec, size / dec / 1e9, if (same) "exact" else "WRONG"))
