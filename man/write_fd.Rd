\name{write_fd}
\alias{write_fd}
\title{Write a raw vector to a file descriptor}
\description{
Offers all bytes of \code{data} to descriptor \code{fd} with a single
\code{write} system call and returns how many the system accepted.
}
\usage{
write_fd(fd, data)
}
\arguments{
  \item{fd}{the descriptor: a single non-missing whole number, 0 or more (a
    double such as \code{3} is accepted).}
  \item{data}{a raw vector.}
}
\value{
An integer: the number of bytes written, from 0 to \code{length(data)}. The
call is not repeated, so a pipe or socket that takes only part of the bytes
gives a smaller count, and the caller writes the rest later. A non-blocking
descriptor that cannot take data at the moment gives 0.
}
\section{Order}{
What R and C stdio hold in their buffers is written out first, so that the
bytes land after output printed before the call.
}
\section{Errors}{
A descriptor that is not open is an error before anything is written:
\code{`fd` (64) is not an open descriptor}. Any other failure of the system
call, an interrupted call included, is an error in the function's own
words with the system's explanation:
\code{cannot write to descriptor 5 (system error 9, Bad file descriptor)}.
A pipe whose reader has gone gives
\code{cannot write to descriptor 5 (system error 32, Broken pipe)}:
SIGPIPE is held off during the call, so R's handler does not turn it into
"ignoring SIGPIPE signal".
Arguments of the wrong kind are errors that name the argument.
}
\examples{
# Capture what the write sends to standard output.
out <- capture_fd_output(n <- write_fd(1, charToRaw("hello\n")))
n
out
}
