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

section("both streams apart, and the exact bytes")
print(capture_fd_output({
  cat("R output\n")
  system("echo child output; echo child error >&2")
  message("an R message")
}, stream = "separate"))
cat("as one string:", deparse(capture_fd_output(cat("no final newline"), output = "string")), "\n")

section("echo: watch a step while its output is kept")
log <- tempfile(fileext = ".log")
with_output_file(log, system("for i in 1 2 3; do echo step $i; done"), echo = TRUE)
cat("log file:", deparse(readLines(log)), "\n")
unlink(log)

section("a background child that outlives its capture: its later output goes to the terminal")
late <- capture_fd_output(system("echo captured; (sleep 0.3; echo written after the capture ended) &"))
cat("captured:", deparse(late), "\n")
Sys.sleep(0.6)

section("a knitted document: output of child programs lands in its chunk, in the order it was written")
if (requireNamespace("knitr", quietly = TRUE)) {
  doc <- tempfile(fileext = ".Rmd")
  writeLines(c("```{r setup, include = FALSE}", "zendrel::knit_fd_output()", "```", "",
               "```{r}", "cat('printed by R\\n')", "system('echo printed by a child program')",
               "compiled()",
               "for (f in c('a', 'b')) { cat('processing', f, '\\n'); system(paste('echo tool', f)) }",
               "```"), doc)
  md <- knitr::knit(doc, output = tempfile(fileext = ".md"), quiet = TRUE)
  writeLines(paste("  |", readLines(md)))
  knit_fd_output(FALSE)
} else {
  cat("(knitr is not installed)\n")
}

section("base64")
text <- base64_encode("zendrel")
cat(text, "->", rawToChar(base64_decode(text)), "\n")
cat("wrapped and unpadded text decodes:",
    base64_decode("emVuZHJl\nbA", output = "string"), "\n")
cat("URL-safe:", base64_encode(as.raw(c(0xfb, 0xff)), alphabet = "base64url"), "->",
    format(base64_decode("-_8", alphabet = "base64url")), "\n")
cat("bad text is an error that says where:",
    tryCatch(base64_decode("emVu!ZHJlbA=="), error = conditionMessage), "\n")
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
cat("and children still have their standard streams:",
    deparse(capture_fd_output(system("echo yes"))), "\n")
close(con)
unlink(path)
