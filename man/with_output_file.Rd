\name{with_output_file}
\alias{with_output_file}
\alias{capture_fd_output}
\alias{capture_fd_result}
\alias{local_output_file}
\title{Redirect or capture descriptor-level output while code runs}
\description{
\code{with_output_file} sends standard output, standard error or both to a
file while \code{code} runs, \code{local_output_file} until the function
that calls it returns; \code{capture_fd_output} returns what was written,
\code{capture_fd_result} the value of \code{code} and what was written. Unlike \code{\link{sink}} and \code{\link{capture.output}}, they see
output written to the descriptors directly: by compiled code (C's
\code{printf}, C++'s \code{std::cout}) and by child programs started with
\code{\link{system}}, as well as by R.
}
\usage{
with_output_file(path, code, stream = c("stdout", "stderr", "both"),
                 append = FALSE, echo = FALSE)
local_output_file(path, stream = c("stdout", "stderr", "both"),
                  append = FALSE, echo = FALSE, .local_envir = parent.frame())
capture_fd_output(code, stream = c("stdout", "stderr", "both", "separate"),
                  output = c("lines", "text", "raw"), encoding = "UTF-8",
                  echo = FALSE)
capture_fd_result(code, stream = c("stdout", "stderr", "both", "separate"),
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
  \item{encoding}{the encoding of the captured text, checked before
    \code{code} runs: \code{"UTF-8"} (the default; each line, or the text,
    that is not valid UTF-8 is marked \code{"bytes"}, or in a latin1 session
    \code{"latin1"}, as R's own output there is and as
    \code{capture.output} reads it),
    \code{"latin1"} or \code{"bytes"} (marked so), \code{"unknown"} (left
    unmarked, as the native encoding), or any name \code{\link{iconv}} knows,
    converted to UTF-8. R never marks plain ASCII, so such lines read
    \code{"unknown"} whatever is asked.}
  \item{.local_envir}{the frame whose exit puts the streams back (the
    caller's by default): the frame of a running function. At the top level
    (a line of a script, the console) and in an environment of its own
    (\code{new.env()}) nothing would put them back, so
    \code{local_output_file} refuses them with an error; use
    \code{with_output_file} there.}
}
\value{
\code{with_output_file}: the value of \code{code} (invisible if it was).
\code{local_output_file}: \code{path}, invisibly.
\code{capture_fd_output}: the captured output in the form \code{output}
asks for; with \code{stream = "separate"}, a list of two such values named
\code{stdout} and \code{stderr}. A visible value of \code{code} is
printed inside the scope, as \code{\link{capture.output}} prints it, so
\code{capture_fd_output(summary(fit))} holds the summary.
\code{capture_fd_result}: \code{list(value, visible, output)}, the value
not printed.
}
\details{
\strong{The old streams always come back}, when \code{code} finishes, fails
or is interrupted: open on what they referred to, or closed if they were
closed. A standard stream that is open but not for writing is refused.
Scopes nest: an inner scope puts back the outer one's file, and two scopes
on the same file share it (nothing is overwritten). Scopes are put back
innermost first whatever order their ends come in (a second interrupt, a
\code{local_output_file()} whose frame is left after the capture around
it): a scope's end first puts back the scopes opened inside it. A stream
that cannot be put back is an error; its old stream is kept open, and the
next scope's end tries again (a warning if that fails too).

\strong{Order.} Where R's console writes to descriptors 1 and 2 through C
stdio (Rscript, R in a terminal, R with its output on a pipe or a file),
the scope reroutes the descriptors and nothing else: R's output, C's
\code{printf} and \code{std::cout} share one buffer and keep exactly the
order they have outside a scope, and R flushes it before it starts a
program, so children keep their place too. Under another sink (knitr,
\code{capture.output}) or where R's console is not a descriptor (a GUI),
R's output is diverted with a \code{\link{sink}} that R flushes after every
print: R's output and that of children and of \code{\link{write_fd}} keep
their order; buffered C stdio output lands inside the scope (C stdio is
flushed at both ends, and \code{write_fd} flushes it first) but may come
after R output printed after it. With \code{echo = TRUE} and
\code{stream = "both"}, where both streams go to one place (a terminal, a
pipe or a file they share), one pipe takes both, so the file and the echo
keep the order of writing; where the old streams go to two places, each is
echoed to its own and the two are merged into the file by arrival.

\strong{Messages} reach the innermost scope that takes standard error: a
calling handler of the scope's takes the code's messages before any handler
outside it (knitr's or a notebook's, \code{suppressMessages()}) and writes
them to standard error, also under a message sink of someone else's, which
gets them back when the scope ends. (With \code{echo = TRUE} the handlers
outside see each message too, as they would without the scope; see Echo.)

\strong{Sinks} that the code opens and leaves open are closed with the
scope, whether R writes to the descriptors itself or another sink is
active. Code that closes every connection (\code{closeAllConnections()})
closes the scope's sinks too; the capture still returns and the streams
still come back.

\strong{Prompts.} What R writes to ask for input is output like any other:
inside a capture of standard output, the prompt of \code{readline()}, the
choices of \code{menu()} and the prompt of \code{browser()} are captured,
not shown, so in an interactive terminal the session seems to wait for
nothing. Ask for input outside the scope, or use \code{echo = TRUE}, which
shows the prompt as it is written.

\strong{Through a pipe.} The streams a scope takes point at the write end
of a pipe, never at the capture or the file itself; a thread of the
package's native library reads the pipe into them. A writer that opens its
stream anew (\code{echo b > /dev/stderr}, \code{tee /dev/stdout},
\code{cat(file = "/dev/stdout")}), as shells and tools do, reaches the same
pipe and adds to it: every byte is kept, in the order written, as a pipe or
a terminal keeps it. The same holds for \code{with_output_file()}: its file
gets the output as \code{cmd | cat >> log} would give it, not as
\code{cmd > log} (where such a writer empties the file and writes from its
start); with \code{append = TRUE} what the file held before is never lost.
Scopes without echo share one thread, which looks at a new scope's pipe
within a few milliseconds; at the scope's end R reads what is left itself.

\strong{Memory, not disk.} A capture is kept in an anonymous in-memory file
(Linux's \code{memfd_create}; elsewhere a temporary file, removed at once):
it needs neither free disk space nor the temporary directory. Large
captures are split into lines in one pass over the bytes.

\strong{Echo.} With \code{echo = TRUE} a thread of its own reads the scope's
pipe and writes each chunk first to the capture or the file, then to the
old stream. The echo goes where the output went before
the scope: where R's own output went to a sink of someone else's (a knitted
chunk or a notebook cell without the hook, \code{capture.output()}, a
\code{sink()} of the user's), R's part is shown there, by R itself, and
the rest (children, compiled code) on the old descriptor; the capture or
the file has both, in the order written. (The echo leaves out R's part by
its bytes: a background child writing the very bytes R writes, at the same
moment, could have its echo reordered; the capture never is.) A message
captured with echo goes first to the handlers outside the scope: one that
takes it (a front end's, a user's \code{withCallingHandlers()} that
muffles it) gets it once and shows it, and it is not echoed again;
otherwise it is echoed where R would have written it: to a message sink in
place (\code{sink(con, type = "message")}, \code{capture.output(type =
"message")}), else to the old descriptor 2. A capture around an echoing
one that takes standard error takes its messages itself (the echo brings
them there), once. What is captured or logged
never depends on the old stream's reader: a reader that falls behind is
given what it has not taken from memory, and if it has not caught up 10
seconds after the code ends, the rest is dropped and a warning says how
many bytes the echo fell behind. An echo whose writes fail otherwise than
for a reader that has gone (a full disk, an I/O error) stops with a
warning. Echoing one stream only, that stream's output reaches the old
stream through the thread, a moment after the other stream's: where both
old streams are one file (\code{Rscript x.R > log 2>&1}), lines written in
quick turns to the two may be reordered there. With \code{stream = "both"} and the
two old streams in two places, each stream is echoed to its own, read
apart: in the capture or the file, lines written in quick turns to the two
may then interleave otherwise than written.

\strong{Background children.} A child started inside a scope that outlives
it (\code{system("cmd &")}, a forked process) still holds the pipe. At the
scope's end the capture takes what the pipe held; what the child writes
from then on goes, as it is written, where it would have gone without the
scope: for a capture, to the stream the capture took, now back (standard
output for \code{stream = "both"}); for a file, to the file (and the echo).
A small program of the package, \file{zendrel-relay}, passes it on: it is
started with only the pipe and that destination, holds none of R's memory,
is named so in \code{ps}, and ends when the last child closes the pipe, so
the child's output is complete whether R ends by \code{quit()}, an error,
SIGTERM or SIGHUP, and R exits at once with its own status. Like a
background job it ignores SIGINT, SIGQUIT and SIGHUP; where its own reader
has gone (\code{| head}), it keeps reading and drops what comes, so the
child is not killed by SIGPIPE. SIGKILL of R loses nothing either: the
relay is running from the scope's end on. Where the relay cannot be
started, a thread of R's passes the output on while R runs and a warning
says how many late outputs cannot outlive R. Inside a knitted chunk with
\code{knit_fd_output()}, late output goes to the terminal after the chunk.

\strong{Errors} keep their origin: the code runs in the caller's frame
under a calling handler, so \code{traceback()}, \code{recover} and handlers
outside see the frames of the code that failed, and a condition raised by
the code itself names the caller's call. Before the error goes on, the
streams are put back, and the condition carries what was captured up to
then in its field \code{fd_output}. Captured text that holds a NUL byte is
an error of class \code{zendrel_capture_error} whose \code{fd_output} holds
the bytes. Any other condition that a handler outside takes, leaving the
capture (a warning caught by \code{tryCatch(warning = )}, a message, a
condition of one's own), carries \code{fd_output} too; one that does not
leave it (muffled, or only seen by a calling handler) leaves the capture
whole. Where the capture cannot be read as asked at that moment, the
condition's \code{capture_problem} says why, and \code{fd_output} holds
what could be kept (\code{NULL} if the file could not be read, the bytes
of text holding a NUL).

An error that crosses two captures carries both outputs: the outer one's
(written before the inner capture began), then the inner one's. The error
is raised again as \code{stop(condition)} raises it, but with no frame of
its own: a calling handler outside sees the code's frames, then the two
that R makes to call the capture's own handler, then its own. R itself
writes the condition (with its output) into the call of each calling
handler it runs, as it does for any condition object: print
\code{sys.calls()} there with care after a large capture;
\code{traceback()} is compact.

\strong{Interrupts} are held off while a scope changes the streams and
while it puts them back, so an interrupt at any moment leaves no
descriptor, sink or connection behind; one that comes while the streams
are put back is delivered inside the call, where the caller's
\code{tryCatch(interrupt = )} sees it. An interrupt inside a capture
carries the output so far in \code{fd_output}, as an error does. (A C stack
overflow is an error R raises without running calling handlers: it carries
no output.)
}
\seealso{\code{\link{knit_fd_output}} for documents,
\code{\link{jupyter_fd_output}} for notebooks,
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
capture_fd_output(invisible(write_fd(1, as.raw(c(0x00, 0xff)))), output = "raw")

# A step's value and its output together.
capture_fd_result({
  system("echo working")
  42
})

# Until the calling function returns.
step <- function(log) {
  local_output_file(log)
  system("echo into the log")
  "done"
}
log <- tempfile()
step(log)
readLines(log)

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
