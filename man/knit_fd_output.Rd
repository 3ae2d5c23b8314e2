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
It sets knitr's \code{evaluate} hook to one that runs each top-level
expression of a chunk inside \code{\link{capture_fd_output}} (both streams,
in their true order) and adds what was captured right after that
expression's own output, in the same kind of output block. R's own output
is knitr's as before. The chunk option \code{fd_output = FALSE} leaves a
chunk as knitr would render it.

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
