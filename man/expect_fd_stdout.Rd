\name{expect_fd_stdout}
\alias{expect_fd_stdout}
\alias{expect_fd_stderr}
\title{tinytest expectations on what compiled code and programs print}
\description{
Check that what a call writes to standard output (or standard error),
whether R, compiled code or a program started with \code{\link{system}}
writes it, matches a pattern. tinytest's own \code{expect_stdout} sees only
what R prints, not what compiled code or programs print.
}
\usage{
expect_fd_stdout(current, pattern = ".*", info = NA_character_, ...)
expect_fd_stderr(current, pattern = ".*", info = NA_character_, ...)
}
\arguments{
  \item{current}{the call to run. It is run where it stands in the test
    file, with the file's variables, a loop's or a helper function's.}
  \item{pattern}{a regular expression (or, with \code{fixed = TRUE}, a
    string) that the output must match. The default matches anything: the
    call only has to run.}
  \item{info}{text to show with a failure.}
  \item{...}{passed to \code{\link{grepl}}: \code{fixed}, \code{perl},
    \code{ignore.case}.}
}
\value{A \code{tinytest} result object, as tinytest's own expectations
return.}
\details{
The arguments are those of tinytest's \code{expect_stdout}, in the same
order. The output is matched as one string, its lines joined by newlines,
without a final newline, as \code{expect_stdout} matches it.

In a test file, attach zendrel with \code{using(zendrel)}, tinytest's way
of loading a package's expectations, so that tinytest records their
results. With \code{library(zendrel)} (or \code{zendrel::expect_fd_stdout})
tinytest would not record them and the file would pass whatever they find,
so the first one stops the file with an error saying so. Outside a test
run (at the console, say) the result is simply returned.

zendrel does not load tinytest itself; tinytest is needed only to run the
tests.
}
\seealso{\code{\link{capture_fd_output}}, which these are built on.}
\examples{
if (requireNamespace("tinytest", quietly = TRUE)) {
  expect_fd_stdout(system("echo hello"), "^hello$")
  expect_fd_stderr(system("echo oops >&2"), "oops", info = "a program's complaint")
}

# A test file, as a package keeps it in inst/tinytest/test_tool.R:
\dontrun{
using(zendrel)
expect_fd_stdout(system("mytool --version"), "^mytool [0-9.]+$")
expect_fd_stderr(system("mytool --bad-option"), "unknown option")
}
}
