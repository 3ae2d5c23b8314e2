\name{capture_fd_output}
\alias{capture_fd_output}
\alias{capture_fd_result}
\title{Capture what R, compiled code and child programs print}
\description{
\code{capture_fd_output()} runs \code{code} and returns what was written to
standard output, standard error or both while it ran;
\code{capture_fd_result()} returns the value of \code{code} with it.
Unlike \code{\link{capture.output}} and \code{\link{sink}}, which see only
what R prints, they also see what compiled code writes (C's
\code{printf}, C++'s \code{std::cout}) and what
programs started with \code{\link{system}} or \code{\link{system2}} print.
}
\usage{
capture_fd_output(code, stream = c("stdout", "stderr", "both", "separate"),
                  output = c("lines", "string", "raw"), encoding = "UTF-8",
                  echo = FALSE)
capture_fd_result(code, stream = c("stdout", "stderr", "both", "separate"),
                  output = c("lines", "string", "raw"), encoding = "UTF-8",
                  echo = FALSE)
}
\arguments{
  \item{code}{the expression to run.}
  \item{stream}{what to capture: \code{"stdout"} (standard output, the
    default), \code{"stderr"} (standard error, where messages, warnings
    and most programs' complaints go), \code{"both"} (the two together,
    in the order they were written, as a terminal shows them) or
    \code{"separate"} (each on its own).}
  \item{output}{the form of the result: \code{"lines"} (a character
    vector, one element a line; a final newline adds no empty line, and a
    carriage return before a newline is dropped), \code{"string"} (one
    string, exactly as written: blank lines and a missing final newline
    kept) or \code{"raw"} (the bytes as written, NUL and invalid text
    included). \code{"text"} is the old name of \code{"string"} and is
    still accepted.}
  \item{encoding}{the encoding of the captured text, checked before
    \code{code} runs: \code{"UTF-8"} (the default; a line, or the string,
    that is not valid UTF-8 is marked \code{"bytes"}, or in a latin1
    session \code{"latin1"}, as \code{capture.output} reads R's own output
    there), \code{"latin1"} or \code{"bytes"} (marked so),
    \code{"unknown"} (left unmarked, in the session's encoding), or any
    name \code{\link{iconv}} knows, converted to UTF-8. R never marks
    plain ASCII, so such lines read \code{"unknown"} whatever is asked.}
  \item{echo}{\code{TRUE} also shows the output while it is written, where
    it would have gone without the capture (the console, a log, a pipe),
    so that a long step can be watched; see \sQuote{Echo}.}
}
\value{
\code{capture_fd_output}: the captured output in the form \code{output}
asks for; with \code{stream = "separate"}, a list of two such values named
\code{stdout} and \code{stderr}. A visible value of \code{code} is printed
inside the capture, as \code{\link{capture.output}} prints it, so
\code{capture_fd_output(summary(fit))} holds the summary.

\code{capture_fd_result}: \code{list(value, visible, output)}: the value of
\code{code} (not printed), whether it was visible, and the captured output
as \code{capture_fd_output} gives it.
}
\details{
\strong{The streams always come back.} When \code{code} finishes, fails or
is interrupted, standard output and standard error are put back as they
were (closed again if they were closed). Captures nest: an inner capture
takes what is written inside it, the outer one the rest. Nested captures
(and \code{\link{with_output_file}} calls) are undone innermost first,
whatever order their ends come in (a second interrupt, a
\code{local_output_file()} whose function returns after the capture
around it). A stream that cannot be put back is an error; its old stream
is kept, and the next capture's end tries again (with a warning if that
fails too).

\strong{Order.} Where R writes its output to the process's standard
output itself (\command{Rscript}, R in a terminal, R with its output on a
pipe or in a file), everything keeps exactly the order in which it was
written: R's output, C's \code{printf} and \code{std::cout}, and programs'
output. Under someone else's sink (knitr, \code{capture.output()}) or in a
console that is not a terminal (RStudio, R.app, Rgui), R's output and that
of programs keep their order, but output of C stdio that compiled code has
not flushed (\code{printf} without \code{fflush}) may come after R output
printed later; it is never lost.

\strong{Messages.} With \code{stream = "stderr"}, \code{"both"} or
\code{"separate"}, R's messages (\code{\link{message}}, and so most
progress reports) are captured as written to standard error, before any
handler outside the capture (\code{suppressMessages()}, knitr's, a
notebook's) takes them. Warnings and errors are signalled as usual, and R
shows them after the capture has returned (a warning shown at once, with
\code{options(warn = 1)}, is captured with standard error).

\strong{Echo.} With \code{echo = TRUE} the output is shown as it is
written, where it would have gone without the capture, and captured as
well. Inside a knitted chunk, a notebook cell, \code{capture.output()} or
your own \code{sink()}, R's own output is shown there and the output of
programs and compiled code on the terminal; the result holds both, in
order. A message that a handler outside takes (knitr's, a notebook's, your
own \code{withCallingHandlers()} that muffles it) is shown by it once;
any other message is shown where R would have shown it: in a message sink
(\code{sink(con, type = "message")}, \code{capture.output(type =
"message")}), else on standard error. A capture of standard error around
an echoing capture gets each message once. If whatever shows the echo falls behind (a slow pipe),
nothing captured is lost; if it still has not caught up 10 seconds after
\code{code} ends, the rest of the echo is left out and a warning says how
many bytes. An echo that cannot write (a full disk) stops with a warning.
Echoing one stream only, where both streams went to one file
(\command{Rscript x.R > log 2>&1}), R's own output and its messages and
warnings keep their order there (each message waits until the echo has
shown what came before it; a stalled reader is waited for at most 0.2
seconds, once a scope); lines that a program writes in quick turns to the
two streams may come in another order; so may lines in the capture with
\code{stream = "both"} when the two streams were shown in two places.

\strong{Programs that write to /dev/stdout.} A program that opens its
output anew (\code{echo b > /dev/stderr}, \code{tee /dev/stdout}, as
shell scripts do) adds to the capture: every byte is kept, in the order
written, as a terminal or a pipe keeps it.

\strong{Programs that outlive the capture.} A program started in the
background (\code{system("cmd &")}) that still writes after the capture
ended is not captured after that point: what it writes later goes where it
would have gone without the capture (the stream the capture took, now
back; standard output for \code{stream = "both"}), as it is written. A
small program of the package, \file{zendrel-relay}, passes it on, so the
output is complete however R ends (\code{quit()}, an error, SIGTERM,
SIGHUP, SIGKILL), R exits at once with its own status, and the background
program is never stopped for lack of a reader. Where the relay cannot be
started, R passes the output on while it runs, and a warning says so.
Inside a knitted chunk with \code{knit_fd_output()}, such output goes to
the terminal after the chunk.

\strong{Errors and interrupts.} An error raised by \code{code} goes on
with the streams already put back (so its message, a debugger or a handler
reach the real console), and \code{traceback()} and \code{recover} show
where it happened. The condition carries what was captured up to then in
its field \code{fd_output} (an error that crosses two captures carries
both, the outer one's first). An interrupt (Ctrl-C) carries it too, and
so does any other condition that a handler outside takes, leaving the
capture (a warning caught with \code{tryCatch(warning = )}, a message, a
condition of your own); one that is only looked at (by a calling handler)
or muffled leaves the capture running. If the output cannot be read as
asked at that moment, the condition's field \code{capture_problem} says
why, and \code{fd_output} holds what could be kept (\code{NULL} if
nothing could be read).
Captured text that holds a NUL byte cannot be a string: that is an error
of class \code{"zendrel_capture_error"} whose \code{fd_output} holds the
bytes; ask for \code{output = "raw"}.

\strong{Prompts.} The prompt of \code{readline()}, the choices of
\code{menu()} and the prompt of \code{browser()} are standard output like
any other: inside a capture they are captured, not shown, and an
interactive session seems to wait for nothing. Ask for input outside the
capture, or use \code{echo = TRUE}.

\strong{Memory.} On Linux the output is kept in memory, not on disk, so a
capture needs neither free disk space nor a writable temporary directory;
elsewhere it is kept in a temporary file in the session's temporary
directory (mode 0600, removed at once), so captures take room there.
Either way a thread of the package reads the output as it comes, so a
program that writes a lot is not held up.
}
\seealso{
\code{\link{with_output_file}} to send the same output to a file,
\code{\link{knit_fd_output}} for knitted documents,
\code{\link{jupyter_fd_output}} for notebooks,
\code{\link{expect_fd_stdout}} for tinytest, and
\code{vignette("zendrel")} for everyday tasks.
}
\examples{
# capture.output() sees none of a program's output; capture_fd_output()
# sees all of it.
capture.output(system("echo from a program"))
capture_fd_output(system("echo from a program"))

# Standard error too, in the order it was written.
capture_fd_output({
  cat("from R\n")
  system("echo from a program")
  message("an R message")
  system("echo a complaint >&2")
}, stream = "both")

# Each stream on its own.
capture_fd_output(system("echo out; echo err >&2"), stream = "separate")

# One string exactly as written, or the bytes.
capture_fd_output(cat("no final newline"), output = "string")
capture_fd_output(invisible(write_fd(1, as.raw(c(0x00, 0xff)))), output = "raw")

# A step's value and its output together.
capture_fd_result({
  system("echo working")
  42
})

# What a failing step printed before it failed.
e <- tryCatch(capture_fd_output({
  system("echo step 1 done")
  stop("step 2 failed")
}), error = function(e) e)
conditionMessage(e)
e$fd_output
}
