# Streaming base64 of a large file (never part of the tests).
#
#   Rscript tools/bench_stream.R speed FILE
#     times each road beside its floor, five runs each, interleaved in one
#     process: file to file against `cat` of the same bytes to a new file;
#     a pipe() connection against an R copy of the same pipe to a file
#     (readBin/writeBin, 192 KiB a chunk).
#   Rscript tools/bench_stream.R memory ROAD FILE
#     runs one road once, for /usr/bin/time to read the process's peak
#     memory: encode (file to file), decode (file to file), decode_value
#     (a file() to a raw vector), decode_pipe (a pipe() to a raw vector),
#     encode_string (a file() to one string), copy_value (readBin of the
#     whole file, the floor of a value).

suppressPackageStartupMessages(library(zendrel))
args <- commandArgs(trailingOnly = TRUE)
mode <- args[1L]

shell_time <- function(command) system.time(system(command))[["elapsed"]]

r_copy <- function(con, path) {
  out <- file(path, "wb")
  on.exit(close(out))
  open(con, "rb")
  on.exit(close(con), add = TRUE)
  repeat {
    chunk <- readBin(con, "raw", 196608L)
    if (!length(chunk)) break
    writeBin(chunk, out)
  }
}

if (identical(mode, "speed")) {
  path <- args[2L]
  text <- tempfile()
  back <- tempfile()
  floor_copy <- tempfile()
  on.exit(unlink(c(text, back, floor_copy)))
  base64_encode(file(path), line_length = 76, newline = "\r\n", to = text)
  rounds <- 5L
  times <- list()
  add <- function(name, seconds) times[[name]] <<- c(times[[name]], seconds)
  for (i in seq_len(rounds)) {
    unlink(floor_copy)
    add("cat FILE > new", shell_time(sprintf("cat %s > %s", shQuote(path), shQuote(floor_copy))))
    unlink(back)
    add("encode file to file (MIME lines)",
        system.time(base64_encode(file(path), line_length = 76, newline = "\r\n", to = back))[["elapsed"]])
    unlink(floor_copy)
    add("cat TEXT > new", shell_time(sprintf("cat %s > %s", shQuote(text), shQuote(floor_copy))))
    unlink(back)
    add("decode file to file", system.time(base64_decode(file(text), to = back))[["elapsed"]])
    unlink(floor_copy)
    add("R copy of pipe(cat TEXT)", system.time(r_copy(pipe(paste("cat", shQuote(text))), floor_copy))[["elapsed"]])
    unlink(back)
    add("decode pipe(cat TEXT) to file",
        system.time(base64_decode(pipe(paste("cat", shQuote(text))), to = back))[["elapsed"]])
  }
  same <- unname(tools::md5sum(path) == tools::md5sum(back))
  cat(sprintf("%.0f MiB of bytes, %.0f MiB of text; %d runs each, interleaved; round trip %s\n",
              file.size(path) / 2^20, file.size(text) / 2^20, rounds, if (same) "exact" else "WRONG"))
  for (name in names(times)) {
    cat(sprintf("  %-36s %s s (median %.3f)\n", name,
                paste(sprintf("%.3f", times[[name]]), collapse = " "), stats::median(times[[name]])))
  }
  ratio <- function(a, b) stats::median(times[[a]]) / stats::median(times[[b]])
  cat(sprintf("  encode / cat FILE: %.2fx; decode / cat TEXT: %.2fx; pipe decode / R copy: %.2fx\n",
              ratio("encode file to file (MIME lines)", "cat FILE > new"),
              ratio("decode file to file", "cat TEXT > new"),
              ratio("decode pipe(cat TEXT) to file", "R copy of pipe(cat TEXT)")))
} else if (identical(mode, "memory")) {
  road <- args[2L]
  path <- args[3L]
  out <- tempfile()
  on.exit(unlink(out))
  result <- switch(road,
    encode = base64_encode(file(path), line_length = 76, to = out),
    decode = base64_decode(file(path), to = out),
    decode_value = length(base64_decode(file(path))),
    decode_pipe = length(base64_decode(pipe(paste("cat", shQuote(path))))),
    encode_string = nchar(base64_encode(file(path)), "bytes"),
    copy_value = length(readBin(path, "raw", file.size(path))),
    stop("unknown road ", road))
  cat(sprintf("%s of %.0f MiB: done\n", road, file.size(path) / 2^20))
} else {
  stop("usage: bench_stream.R speed FILE | memory ROAD FILE")
}
