\name{zendrel-package}
\alias{zendrel-package}
\alias{zendrel}
\docType{package}
\title{Descriptor-Level Output Capture and a Fast Base64 Codec}
\description{
\code{\link{sink}} and \code{\link{capture.output}} see only what R prints
through its own connections. Output that compiled code or a child program
started with \code{\link{system}} writes to descriptor 1 or 2 escapes them.
zendrel works one level lower, on the process's file descriptors:
\itemize{
  \item \code{\link{capture_fd_output}}, \code{\link{capture_fd_result}},
    \code{\link{with_output_file}} and \code{\link{local_output_file}}
    capture or redirect everything written to standard output or standard
    error while an expression runs (both streams merged or apart, as lines,
    text or bytes, optionally echoed live), in the order it was written, and
    always put the streams back;
  \item \code{\link{knit_fd_output}} puts that output into knitted
    documents, and \code{\link{expect_fd_stdout}} and
    \code{\link{expect_fd_stderr}} test it with tinytest;
  \item \code{\link{set_stdout}}, \code{\link{set_stderr}},
    \code{\link{set_stdout_file}} and \code{\link{set_stderr_file}} are the
    building blocks: reroute a stream and keep a copy of the old one;
  \item \code{\link{write_fd}} writes a raw vector to a descriptor with one
    system call;
  \item \code{\link{disable_fd_inheritance}} marks open descriptors
    close-on-exec;
  \item \code{\link{base64_encode}} and \code{\link{base64_decode}} convert
    to and from base64 and base64url at memory speed, and say where text
    that is not base64 is wrong.
}
The package has two native libraries: \code{client}, the contract, whose
eight routines any R process can load (\code{\link{client_path}} gives its
location), and \code{zendrel}, the package's own, for what its R functions
need besides (checked base64 text, descriptor checks, scopes, the echo
threads). Loading the package loads no other package and sets no option.

Platforms: Linux, macOS and the other POSIX systems (the BSDs); not
Windows. Everything works on all of them but three things, which need
Linux: captures kept in memory (\code{memfd_create}; elsewhere a
temporary file in the session's temporary directory, mode 0600, removed at
once, so captures take room there), output that a background child
writes after its capture (passed on to the stream on Linux, lost
elsewhere), and the echo and that output going on after R exits (a helper
process on Linux; elsewhere they end with R). Installed with the
environment variable \env{ZENDREL_PORTABLE} set, the package is built on
Linux as on those systems, with no call that only Linux has.
}
\examples{
out <- capture_fd_output(system("echo from a child program"))
out
}
\keyword{package}
