\name{disable_fd_inheritance}
\alias{disable_fd_inheritance}
\title{Mark open descriptors close-on-exec}
\description{
Marks the open file descriptors of the R process close-on-exec, so that
programs it starts afterwards do not inherit them: a file or pipe that R
holds open, among them those it inherited itself.
}
\usage{
disable_fd_inheritance()
}
\value{\code{NULL}, invisibly. It never fails.}
\details{
This is a best-effort sweep, not a guarantee. It tries every descriptor from
0 to 15, gaps or not; from 16 up it goes on through consecutive open
descriptors and stops at the first number that is not open (or cannot be
marked). A descriptor above that first gap from 16 up stays inheritable.

Descriptors 0, 1 and 2 are marked too. A program started afterwards with
\code{\link{system}} therefore has no standard input, output or error,
unless a stream has been rerouted since (with \code{\link{set_stdout}} and
friends, or inside \code{\link{with_output_file}}): a reroute makes the
stream inheritable again.
}
\examples{
path <- tempfile()
con <- file(path, "w")
disable_fd_inheritance()
close(con)
unlink(path)
}
