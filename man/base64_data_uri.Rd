\name{base64_data_uri}
\alias{base64_data_uri}
\title{A data URI of bytes or a file}
\description{
The form in which HTML and CSS embed an image, a font or any small file
in the page itself (as knitted HTML embeds its figures):
\code{data:<type>;base64,<text>}.
}
\usage{
base64_data_uri(x, type = NULL)
}
\arguments{
  \item{x}{a raw vector, or the path of a regular file (read to its end:
    files in \code{/proc}, which report no size, too; a device or a
    directory is an error).}
  \item{type}{the media type: \code{type/subtype}, then optional
    \code{;name=value} parameters, each of token characters (RFC 2045),
    such as \code{"image/png"} or \code{"text/plain;charset=utf-8"};
    anything else (quotes, spaces, line breaks) is an error, so that
    nothing else gets into the URI. For a file it may be left \code{NULL}
    and is then taken from the file's extension for the common image,
    font, audio, video and text types (\code{png}, \code{jpg},
    \code{gif}, \code{svg}, \code{webp}, \code{woff2}, \code{ttf},
    \code{css}, \code{js}, \code{mjs}, \code{json}, \code{pdf},
    \code{zip}, \ldots); a name with another extension, or none, gives
    \code{"application/octet-stream"}, as browsers and knitr take it. A raw
    vector needs it.}
}
\value{One string. A file whose URI would be longer than R's limit for a
string (\eqn{2^{31} - 1} bytes) is an error, before it is read.}
\examples{
base64_data_uri(charToRaw("hello"), "text/plain")
path <- tempfile(fileext = ".svg")
writeLines('<svg xmlns="http://www.w3.org/2000/svg"/>', path)
uri <- base64_data_uri(path)
substr(uri, 1, 30)
unlink(path)
}
