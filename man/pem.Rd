\name{pem_decode}
\alias{pem_decode}
\alias{pem_encode}
\title{PEM blocks: certificates, keys and requests as text}
\description{
Reads and writes the textual form of RFC 7468 (PEM): base64 between a
\code{-----BEGIN label-----} line and its \code{-----END label-----} line,
as \command{openssl} writes certificates, keys and requests. The blocks are
found and decoded in one pass at the codec's speed, on every road the
base64 functions take.
}
\usage{
pem_decode(x, to = NULL)
pem_encode(x, label, to = NULL)
}
\arguments{
  \item{x}{\code{pem_decode}: the PEM text: a file path; a connection (a \code{file()} not yet
    open, an open binary or text-mode connection, \code{gzfile},
    \code{pipe}, \dots), read whole; or the text itself, as a character
    vector of lines (as \code{\link{readLines}} gives them), one string
    with line breaks, or a raw vector. A single string with no line break
    and no \code{-----} in it is a path.
    \code{pem_encode}: the bytes, as for \code{\link{base64_encode}}:
    a raw vector (one block) or a list of raw vectors (one block each), such
    as DER certificates.}
  \item{to}{\code{NULL} (the default: the blocks are returned), or a file
    path or connection that the bytes of the single block of \code{x} are
    written to (several blocks are then an error), or, for
    \code{pem_encode}, that the text of all the blocks is written to. A
    file is replaced whole or not at all, as for \code{\link{base64_decode}}.}
  \item{label}{the label of each block (\code{"CERTIFICATE"},
    \code{"PRIVATE KEY"}, \dots): one string, or one per block; printable
    ASCII with single spaces or hyphens between characters, as RFC 7468
    allows.}
}
\value{
\code{pem_decode}: a list with one element per block, in order, each a
list of \code{label} (a string), \code{headers} (a named character vector
of the RFC 1421 headers, such as \code{Proc-Type} and \code{DEK-Info} of
old encrypted keys; empty when there are none) and \code{bytes} (a raw
vector). With \code{to}, \code{NULL}, invisibly.

\code{pem_encode}: a character vector, one block per element, each ending
with a line break (\code{writeLines(x, sep = "")} writes them as a PEM
file). With \code{to}, \code{NULL}, invisibly.
}
\details{
Parsing is the RFC's \dQuote{lax} kind: text before, between and after
blocks is skipped (explanatory text, as \command{openssl x509 -text}
writes), lines may end in CRLF and carry trailing whitespace, and the
base64 inside may be wrapped at any length. It is strict where a mistake
would otherwise go unseen: an END line whose label is not the BEGIN line's,
a BEGIN line inside a block, an END line outside one, a block with no END
line, headers not ended by an empty line, and base64 that does not decode
are errors of class \code{"zendrel_pem_error"}, with fields \code{reason},
\code{block} and \code{line}, whose message names the file, the block, and
the line (and column) of the fault. Text with no block at all is an error.

\code{pem_encode} writes the standard form: base64 in lines of 64
characters, each block ending with a line break, as \command{openssl}
writes it.

\code{\link{base64_decode}} of PEM text is an error that says it is PEM and
names \code{pem_decode}.
}
\seealso{\code{\link{base64_decode}}, whose roads in and out these
functions share.}
\examples{
der <- as.raw(1:100)
pem <- pem_encode(der, "CERTIFICATE")
cat(pem)
blocks <- pem_decode(pem)
blocks[[1]]$label
identical(blocks[[1]]$bytes, der)

# A file to a file, as `openssl x509 -outform der` does.
path <- tempfile(fileext = ".pem")
pem_encode(der, "CERTIFICATE", to = path)
out <- tempfile(fileext = ".der")
pem_decode(path, to = out)
identical(readBin(out, "raw", 1000), der)
unlink(c(path, out))
}
