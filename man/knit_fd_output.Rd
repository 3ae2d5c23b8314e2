\name{knit_fd_output}
\alias{knit_fd_output}
\title{Output of compiled code and child programs in knitted documents}
\description{
In a document knitted with knitr, output that compiled code or programs
started with \code{\link{system}} write to the process's descriptors goes
to the terminal, not into the document. One line in the setup chunk puts it
in the document, in the chunk that produced it.
}
\usage{
knit_fd_output(enable = TRUE)
}
\arguments{
  \item{enable}{\code{TRUE} to turn it on, \code{FALSE} to put knitr back
    as it was.}
}
\value{\code{enable}, invisibly.}
\details{
It sets the chunk option \code{fd_output} (to \code{enable}) and an option
hook for it; knitr's output hooks are left alone, so a document comes out
as knitr renders it, figures and all, plus the descriptor-level output
after the expression that wrote it. It can be called in the setup chunk
(of every one of several documents knitted in one session) or once before
\code{knit()}. Each chunk runs through knitr's own evaluation in one piece,
with both streams captured together.

\strong{Order.} R's own output goes to that file too while an expression
runs, so R's output, compiled code's and children's keep the order in
which they were written, within one expression as well (a loop that
prints and runs a tool shows each step in turn); what the file took goes
into the document before each message, warning, error and figure that
knitr records, and before the printed value. Output of C stdio that was
not flushed comes out at the next of these points. Messages and warnings
are knitr's as before. This takes the evaluate package before 1.0 (as
Debian 12 ships it); with a later one, each expression's descriptor-level
output goes right after that expression's results. The chunk option \code{fd_output = FALSE} leaves a
chunk as knitr would render it; any value but \code{TRUE} or \code{FALSE}
stops the document with a message.

NUL bytes, which a document cannot hold, are dropped with a warning in the
chunk. When a chunk stops the document (\code{error = FALSE}), what it wrote
goes to the real standard output, as it would without the hook, and R's
trace of the error is the one knitr shows without it.

knitr is a suggested package only: zendrel loads and works without it.
}
\examples{
\dontrun{
# In the setup chunk of an R Markdown document:
zendrel::knit_fd_output()
}
if (requireNamespace("knitr", quietly = TRUE)) {
  doc <- tempfile(fileext = ".Rmd")
  writeLines(c("```{r, include = FALSE}", "zendrel::knit_fd_output()", "```",
               "", "```{r}", "system('echo from a child program')", "```"), doc)
  md <- knitr::knit(doc, output = tempfile(fileext = ".md"), quiet = TRUE)
  writeLines(readLines(md))
  knit_fd_output(FALSE)
}
}
