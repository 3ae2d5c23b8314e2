\name{zendrel-package}
\alias{zendrel-package}
\alias{zendrel}
\docType{package}
\title{Capture What Compiled Code and Child Programs Print; Fast Base64}
\description{
\code{\link{sink}} and \code{\link{capture.output}} see only what R prints.
What compiled code (C's \code{printf}) or a program started with
\code{\link{system}} prints escapes them. zendrel captures it, sends it to
a file or shows it in documents, notebooks and tests, and always puts the
streams back:
\itemize{
  \item \code{\link{capture_fd_output}} and \code{\link{capture_fd_result}}
    return what was printed (standard output, standard error, both or each
    apart; as lines, one string or bytes), optionally shown as well while
    it is written;
  \item \code{\link{with_output_file}} and \code{\link{local_output_file}}
    send it to a file: a log of a long build that can be watched;
  \item \code{\link{knit_fd_output}} puts it into knitted documents,
    \code{\link{jupyter_fd_output}} into Jupyter notebooks, and
    \code{\link{expect_fd_stdout}} and \code{\link{expect_fd_stderr}} test
    it with tinytest;
  \item \code{\link{set_stdout}}, \code{\link{set_stderr}},
    \code{\link{set_stdout_file}} and \code{\link{set_stderr_file}}
    redirect a stream by hand and keep the old one to put back;
  \item \code{\link{write_fd}} writes bytes to a file descriptor, and
    \code{\link{disable_fd_inheritance}} keeps R's open files from the
    programs it starts;
  \item \code{\link{base64_encode}}, \code{\link{base64_decode}} and
    \code{\link{base64_data_uri}} convert to and from base64 and base64url
    at memory speed, for values, files and connections, and say where text
    that is not base64 is wrong; \code{\link{pem_decode}} and
    \code{\link{pem_encode}} read and write PEM files (certificates,
    keys).
}
Platforms: Linux, macOS and the other POSIX systems (the BSDs); not
Windows. Everything works on all of them, output that a program started
in the background writes after its capture included (a small program of
the package passes it on and goes on after R exits), but one thing, which
needs Linux: captures kept in memory (elsewhere in a temporary file in the
session's temporary directory, mode 0600, removed at once, so captures
take room there).
Installed with the environment variable \env{ZENDREL_PORTABLE} set, the
package is built on Linux as on those systems.

\code{vignette("zendrel")} walks through four everyday tasks. Loading
the package loads no other package and sets no option.
}
\examples{
out <- capture_fd_output(system("echo from a program"))
out
}
\keyword{package}
