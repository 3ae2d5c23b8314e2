\name{with_output_file}
\alias{with_output_file}
\alias{capture_fd_output}
\title{Redirect or capture descriptor-level output while code runs}
\description{
\code{with_output_file} sends standard output, standard error or both to a
file while \code{code} runs; \code{capture_fd_output} returns what was
written. Unlike \code{\link{sink}} and \code{\link{capture.output}}, they see
output written to the descriptors directly: by compiled code and by child
programs started with \code{\link{system}}, as well as by R.
}
\usage{
with_output_file(path, code, stream = c("stdout", "stderr", "both"))
capture_fd_output(code, stream = c("stdout", "stderr", "both"))
}
\arguments{
  \item{path}{the file: a single string. It is created or emptied.}
  \item{code}{the expression to run.}
  \item{stream}{which descriptors to take: \code{"stdout"} (1, the default),
    \code{"stderr"} (2), or \code{"both"}, which sends both into the same open
    file, so that they share one file position and never overwrite each
    other.}
}
\value{
\code{with_output_file}: the value of \code{code}.
\code{capture_fd_output}: a character vector with one element per line of
the captured output.
}
\details{
The old streams are put back when \code{code} finishes, fails or is
interrupted; R's connections are flushed first. Scopes nest: an inner scope
puts back the outer one's file.

\code{capture_fd_output} goes through a temporary file rather than a pipe,
which would block the process once it filled up.
}
\examples{
# capture.output() sees none of this; capture_fd_output() sees all of it.
capture.output(system("echo from a child program"))
capture_fd_output(system("echo from a child program"))
capture_fd_output({
  cat("from R\n")
  system("echo from a child program")
  message("and an R message")
}, stream = "both")

log <- tempfile()
value <- with_output_file(log, {
  system("echo logged")
  42
})
value
readLines(log)
unlink(log)
}
