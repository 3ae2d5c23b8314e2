\name{set_stdout}
\alias{set_stdout}
\alias{set_stderr}
\alias{set_stdout_file}
\alias{set_stderr_file}
\title{Reroute standard output or standard error}
\description{
Point descriptor 1 (standard output) or 2 (standard error) of the R process
at another open descriptor or at a file. Everything written to the stream
afterwards, by R, by compiled code and by child programs, goes there.
}
\usage{
set_stdout(fd, drop = FALSE)
set_stderr(fd, drop = FALSE)
set_stdout_file(to, append = FALSE, path)
set_stderr_file(to, append = FALSE, path)
}
\arguments{
  \item{fd}{an open descriptor that the stream is to refer to: a single
    non-negative whole number, or a value returned by an earlier call. On
    success it is closed (it has been copied into the stream), unless it is
    a standard stream (0, 1 or 2), which stays open: \code{set_stderr(1)}
    is the shell's \code{2>&1}.}
  \item{drop}{whether the old stream is let go: \code{FALSE} (the default)
    keeps a copy of it and returns that, so that it can be put back later;
    \code{TRUE} closes it and returns \code{NULL}. Putting a stream back
    is \code{set_stdout(saved, drop = TRUE)}: the stream it replaces (the
    file) is not needed any more.}
  \item{to}{the file to write to: a single string. A leading \code{~} is
    expanded, and the name is converted to the session's encoding; a name
    made of arbitrary bytes can be marked with
    \code{Encoding(to) <- "bytes"}, and then goes to the system as it
    stands.}
  \item{path}{the old name of \code{to}, still accepted.}
  \item{append}{\code{FALSE} (the default) empties an existing file;
    \code{TRUE} adds to it. A new file is created with mode 0644 less the
    umask.}
}
\value{
Invisibly: what puts the old stream back when passed as \code{fd} (with
\code{drop = TRUE}), or \code{NULL} when \code{drop} is \code{TRUE}. That is
the descriptor number of a copy of the old stream (an integer), or, if the
stream was closed, a marker of class \code{"zendrel_closed_stream"} that
closes it again.
}
\details{
R's own \code{stdout()} and \code{stderr()} connections and the buffers of
C stdio (where compiled code's \code{printf} output waits) are flushed
before the stream changes, so that what was printed earlier lands where it
was meant to go.

The copy of the old stream is hidden from programs started while the
stream is rerouted (it is close-on-exec, and numbered 3 or more), so that
they never hold the old stream open. The rerouted
stream itself is inheritable, even where a sweep had marked it (see
\code{\link{disable_fd_inheritance}}).

A standard stream that is open but not for writing is refused: when R is
started with descriptor 1 closed, it may read its script through it.
Rerouting a stream to its own number (\code{set_stdout(1)}) leaves it as it
is and returns a copy of it.

Most code wants \code{\link{with_output_file}} and
\code{\link{capture_fd_output}} instead, which always put the streams
back, whatever happens.
}
\section{Errors}{
A descriptor that is not open is refused before anything changes
(\code{`fd` (64) is not an open descriptor}), and so is one open for
reading only (\code{cannot reroute stdout: descriptor 0 is open for reading
only, not for writing}), which would leave the stream unable to take
output. A failed system call is an error in the function's own words, such
as \code{cannot reroute stdout (system error 24, Too many open files)}
or
\code{cannot open "FILE" for `to` (system error 2, No such file or directory)}.
A status check that fails for any reason but a closed descriptor
is an error (\code{cannot tell whether stderr is open (its status check
failed); it was left as it is (system error 5, Input/output error)}), never
taken for a closed stream.
A failed call leaves the stream as it was and leaves no new descriptor open;
a descriptor passed as \code{fd} stays open.
}
\examples{
log <- tempfile()
saved <- set_stdout_file(log)
system("echo written by a child program")
cat("written by R\n")
set_stdout(saved, drop = TRUE)
readLines(log)
unlink(log)
}
