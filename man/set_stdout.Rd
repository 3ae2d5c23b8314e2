\name{set_stdout}
\alias{set_stdout}
\alias{set_stderr}
\alias{set_stdout_file}
\alias{set_stderr_file}
\title{Reroute standard output or standard error}
\description{
Point descriptor 1 (standard output) or 2 (standard error) of the R process
at another open descriptor or at a new file. Everything written to the
stream afterwards, by R, by compiled code and by child programs, goes there.
}
\usage{
set_stdout(fd, drop = FALSE)
set_stderr(fd, drop = FALSE)
set_stdout_file(path)
set_stderr_file(path)
}
\arguments{
  \item{fd}{an open descriptor that the stream is to refer to: a single
    non-negative whole number. On success it is closed (it has been copied
    into the stream), unless it is the stream's own number.}
  \item{drop}{\code{FALSE} to keep a copy of the old stream and return it;
    \code{TRUE} to let the old stream go.}
  \item{path}{the file to write to: a single string. The file is created
    (mode 0644 less the umask) or emptied. A leading \code{~} is expanded,
    and the name is converted to the native encoding; a name made of
    arbitrary bytes must be marked with \code{Encoding(path) <- "bytes"}.}
}
\value{
Invisibly: the descriptor number of a copy of the old stream (an integer),
or \code{NULL} when \code{drop} is \code{TRUE}. Pass that number back with
\code{drop = TRUE} to put the old stream back; this also closes the copy.
}
\details{
R's own \code{stdout()} and \code{stderr()} connections are flushed before
the stream changes, so that what R printed earlier lands where it was meant
to go. C code that buffers output with stdio must flush it itself.

Rerouting a stream to its own number (\code{set_stdout(1)}) leaves it as it
is and returns a copy of it. Neither the copy nor the rerouted stream is
marked close-on-exec: programs started afterwards inherit them (see
\code{\link{disable_fd_inheritance}}).

Most code wants the scoped forms \code{\link{with_output_file}} and
\code{\link{capture_fd_output}}, which always restore the streams.
}
\section{Errors}{
A failed system call is an error such as
\code{Cannot reroute stdout (system error 9, Bad file descriptor) @client.cpp:LINE (zendrel_set_std)}
or
\code{Cannot open new stdout file `PATH` (system error 2, No such file or directory) @client.cpp:LINE (zendrel_set_stdout_to_file)}.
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
