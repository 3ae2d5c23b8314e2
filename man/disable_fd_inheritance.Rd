\name{disable_fd_inheritance}
\alias{disable_fd_inheritance}
\title{Mark open descriptors close-on-exec}
\description{
Marks the open file descriptors of the R process close-on-exec, so that
programs it starts afterwards do not inherit them: a file or pipe that R
holds open, among them those it inherited itself.
}
\usage{
disable_fd_inheritance(std = FALSE)
}
\arguments{
  \item{std}{\code{FALSE} (the default) leaves descriptors 0, 1 and 2
    alone, so that programs started with \code{\link{system}} still get
    their standard input, output and error; \code{TRUE} marks them too.}
}
\value{
Invisibly, the descriptors that could not be marked (an empty integer
vector when all were); a warning names them.
}
\details{
Every open descriptor from 3 up (from 0 with \code{std = TRUE}) is marked,
whatever gaps the numbering has: in one system call where the kernel has
\code{close_range} with \code{CLOSE_RANGE_CLOEXEC} (Linux 5.11 and later),
else each open descriptor, as \file{/proc/self/fd} or \file{/dev/fd}
lists them, or each number up to the limit on descriptors where neither
does (some BSDs).

A stream rerouted afterwards (with \code{\link{set_stdout}} and friends, or
inside \code{\link{with_output_file}}) is inheritable again.
}
\examples{
path <- tempfile()
con <- file(path, "w")
disable_fd_inheritance()
system("echo children still have their standard streams")
close(con)
unlink(path)
}
