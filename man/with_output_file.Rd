\name{with_output_file}
\alias{with_output_file}
\alias{capture_fd_output}
\title{Redirect or capture descriptor-level output while code runs}
\description{
\code{with_output_file} sends standard output, standard error or both to a
file while \code{code} runs; \code{capture_fd_output} returns what was
written. Unlike \code{\link{sink}} and \code{\link{capture.output}}, they see
output written to the descriptors directly: by compiled code (C's
\code{printf}, C++'s \code{std::cout}) and by child programs started with
\code{\link{system}}, as well as by R.
}
\usage{
with_output_file(path, code, stream = c("stdout", "stderr", "both"),
                 append = FALSE, echo = FALSE)
capture_fd_output(code, stream = c("stdout", "stderr", "both", "separate"),
                  output = c("lines", "text", "raw"), encoding = "UTF-8",
                  echo = FALSE)
}
\arguments{
  \item{path}{the file: a single string (see \code{\link{set_stdout_file}}
    for names of raw bytes).}
  \item{code}{the expression to run.}
  \item{stream}{which descriptors to take: \code{"stdout"} (1, the default),
    \code{"stderr"} (2), \code{"both"}, which sends both into the same open
    file, so that they keep their true order, or (for
    \code{capture_fd_output}) \code{"separate"}, which captures each on its
    own.}
  \item{append}{\code{FALSE} (the default) empties the file first;
    \code{TRUE} adds to it, as \code{sink(append = TRUE)} does.}
  \item{echo}{\code{TRUE} also passes the output on, as it is written, to
    where the stream went before (the console, a log, a pipe), so that a
    long step can be watched while its output is kept.}
  \item{output}{what \code{capture_fd_output} returns: \code{"lines"} (a
    character vector, one element per line; a final newline adds no empty
    line, a carriage return before a newline is dropped), \code{"text"}
    (one string, exactly as written: blank lines and a missing final newline
    kept) or \code{"raw"} (the bytes, NUL and invalid text included).}
  \item{encoding}{the encoding of the captured text: \code{"UTF-8"} (the
    default; text that is not valid UTF-8 is marked \code{"bytes"}),
    \code{"latin1"} or \code{"bytes"} (marked so), \code{"unknown"} (left
    unmarked, as the native encoding), or any name \code{\link{iconv}} knows,
    converted to UTF-8.}
}
\value{
\code{with_output_file}: the value of \code{code}.
\code{capture_fd_output}: the captured output in the form \code{output}
asks for; with \code{stream = "separate"}, a list of two such values named
\code{stdout} and \code{stderr}.
}
\details{
\strong{The old streams always come back}, when \code{code} finishes, fails
or is interrupted: open on what they referred to, or closed if they were
closed. A standard stream that is open but not for writing is refused.
Scopes nest: an inner scope puts back the outer one's file, and two scopes
on the same file share it (nothing is overwritten).

\strong{Buffers}: R's connections and every C stdio stream (which
\code{std::cout} shares by default) are flushed on entry and on exit, so
that output that compiled code printed without a newline or a flush lands
in the scope that printed it, also when the stream is a pipe or a file.

\strong{R's own output} is captured in every front end: inside the scope it
is diverted (with a \code{\link{sink}}) to the stream's descriptor, so it
is in the result also under another sink (knitr, \code{capture.output}) or
where R's console is not descriptor 1 (RStudio). Output written through R's
connections and to the descriptors by compiled code or children then comes
in the exact order it was written, since R flushes after every print;
messages alike when standard error is taken and no message sink is active.
With \code{echo = TRUE}, \code{stream = "both"} merges the two streams by
arrival rather than in exact order.

\strong{Capture} goes through temporary files rather than a pipe read by
this process, which would block the writer once it filled up; nothing can
hang. With \code{echo = TRUE} a thread of the package's native library
reads a pipe and writes each chunk both to the file and to the old stream;
the writer is never held up by R. At the end of the scope it waits (at
most 10 seconds) until what was written before the end has been passed on.
A background child that still holds the stream keeps writing through it to
the old stream until it closes it: its output is not lost and it gets no
SIGPIPE.

\strong{Errors}: an error in \code{code} reaches the caller as the code
raised it (its class, its call), with what was captured up to then in the
condition's field \code{fd_output}.
}
\seealso{\code{\link{knit_fd_output}} for documents,
\code{\link{expect_fd_stdout}} for tests.}
\examples{
# capture.output() sees none of this; capture_fd_output() sees all of it.
capture.output(system("echo from a child program"))
capture_fd_output(system("echo from a child program"))
capture_fd_output({
  cat("from R\n")
  system("echo from a child program")
  message("and an R message")
}, stream = "both")

# Both streams apart, as pytest's readouterr() gives them.
capture_fd_output({
  system("echo out; echo err >&2")
}, stream = "separate")

# The text exactly as written, or its bytes.
capture_fd_output(cat("no final newline"), output = "text")
capture_fd_output(write_fd(1, as.raw(c(0x00, 0xff))), output = "raw")

# Watch a step while keeping its log.
log <- tempfile()
value <- with_output_file(log, {
  system("echo logged and shown")
  42
}, echo = TRUE)
value
readLines(log)
with_output_file(log, system("echo more"), append = TRUE)
readLines(log)
unlink(log)

# What a failing step printed.
e <- tryCatch(capture_fd_output({
  system("echo step 1 done")
  stop("step 2 failed")
}), error = function(e) e)
conditionMessage(e)
e$fd_output
}
