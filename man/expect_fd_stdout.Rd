\name{expect_fd_stdout}
\alias{expect_fd_stdout}
\alias{expect_fd_stderr}
\title{tinytest expectations for descriptor-level output}
\description{
Check that what a call writes to descriptor 1 or 2, by R, compiled code or
child programs, matches a pattern. tinytest's own \code{expect_stdout}
captures with a sink and so cannot see what compiled code prints.
}
\usage{
expect_fd_stdout(current, pattern, ..., info = NA_character_)
expect_fd_stderr(current, pattern, ..., info = NA_character_)
}
\arguments{
  \item{current}{the call to run.}
  \item{pattern}{a regular expression (or, with \code{fixed = TRUE}, a
    string) that the output must match.}
  \item{...}{passed to \code{\link{grepl}}: \code{fixed}, \code{perl},
    \code{ignore.case}.}
  \item{info}{text to show with a failure.}
}
\value{A \code{tinytest} result object.}
\details{
The output is matched as one string, its lines joined by newlines, without
a final newline (as \code{expect_stdout} does). The functions are
registered as a tinytest extension when tinytest is loaded (zendrel itself
never loads it): load zendrel in a test file with
\code{using(zendrel)} so that tinytest records their results.
}
\examples{
if (requireNamespace("tinytest", quietly = TRUE)) {
  expect_fd_stdout(system("echo hello"), "^hello$")
  expect_fd_stderr(system("echo oops >&2"), "oops")
}
}
