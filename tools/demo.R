# What zendrel does that R alone cannot.
library(zendrel)

section <- function(title) cat("\n==", title, "==\n")

section("capture.output() misses what a child program prints")
base <- capture.output(system("echo 'hello from a child program'"))
cat("capture.output() got:   ", deparse(base), "\n")
ours <- capture_fd_output(system("echo 'hello from a child program'"))
cat("capture_fd_output() got:", deparse(ours), "\n")

section("... and what compiled code writes to descriptor 1")
compiled <- function() invisible(write_fd(1, charToRaw("written by compiled code\n")))
base <- capture.output(compiled())
cat("capture.output() got:   ", deparse(base), "\n")
ours <- capture_fd_output(compiled())
cat("capture_fd_output() got:", deparse(ours), "\n")

section("R, compiled code and a child program, in order")
print(capture_fd_output({
  cat("printed by R\n")
  compiled()
  system("echo printed by a child")
}))

section("both streams into one log file, restored afterwards")
log <- tempfile(fileext = ".log")
value <- with_output_file(log, {
  system("echo to stdout; echo to stderr >&2")
  message("an R message")
  "the value of the code"
}, stream = "both")
cat("value:", value, "\n")
cat("log file:\n")
writeLines(paste("  |", readLines(log)))
unlink(log)

section("base64")
text <- base64_encode("zendrel")
cat(text, "->", rawToChar(base64_decode(text)), "\n")
x <- serialize(mtcars, NULL)
cat("serialized mtcars,", length(x), "bytes, round trip identical:",
    identical(base64_decode(base64_encode(x, output = "raw")), x), "\n")
big <- as.raw(sample.int(256L, 64 * 2^20, replace = TRUE) - 1L)
t_enc <- system.time(encoded <- base64_encode(big, output = "raw"))[["elapsed"]]
t_dec <- system.time(decoded <- base64_decode(encoded))[["elapsed"]]
cat(sprintf("64 MiB: encode %.2f s, decode %.2f s, identical: %s\n",
            t_enc, t_dec, identical(decoded, big)))

section("descriptors that child programs would inherit")
path <- tempfile()
con <- file(path, "w")
links <- list.files("/proc/self/fd", full.names = TRUE)
fd <- basename(links[which(Sys.readlink(links) == normalizePath(path))])
child_sees <- function() fd %in% capture_fd_output(system("ls /proc/self/fd"))
cat(sprintf("R holds a file open as descriptor %s; a child inherits it: %s\n",
            fd, child_sees()))
disable_fd_inheritance()
cat(sprintf("after disable_fd_inheritance(), a child inherits it: %s\n",
            child_sees()))
close(con)
unlink(path)
