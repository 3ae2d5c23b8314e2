\name{jupyter_fd_output}
\alias{jupyter_fd_output}
\title{Descriptor-level output in Jupyter notebooks}
\description{
In a Jupyter notebook on the R kernel (IRkernel), what child programs and
compiled code write to descriptors 1 and 2 goes to the kernel's terminal,
not to the notebook. One line in the first cell puts it into the cell that
produced it, as \code{\link{knit_fd_output}} does for knitted documents.
}
\usage{
jupyter_fd_output(enable = TRUE)
}
\arguments{
  \item{enable}{\code{TRUE} (the default) to start, \code{FALSE} to stop.}
}
\value{\code{enable}, invisibly.}
\details{
From the next cell on, each cell's descriptor-level output appears in that
cell: what was written to standard output as the cell's stdout, what was
written to standard error as its stderr. R's own output goes to the same
place as the descriptors' standard output while an expression runs, so
the cell's stdout holds R's output and that of compiled code and
children in the order in which they were written, within one expression
too; what was written goes to the cell before each message, warning,
error and figure, and before the printed value. Standard output and
standard error are two streams, each in its own order; output of C stdio
that was not flushed comes out at the next of these points. (With the
evaluate package from 1.0 on, each piece goes after the expression that
wrote it.)

IRkernel runs each cell through the evaluate package and offers no hook of
its own: \code{jupyter_fd_output()} adds code at the entry of
\code{evaluate()} as IRkernel calls it, with \code{\link{trace}(where =
asNamespace("IRkernel"))}, R's documented way to do that for a function
another package calls. Outside a session of the R kernel it is an error.
}
\seealso{\code{\link{knit_fd_output}} for documents,
  \code{\link{capture_fd_output}}.}
\examples{
\dontrun{
# In the first cell of a notebook:
zendrel::jupyter_fd_output()
}
}
