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
  \item{x}{a raw vector, or the path of a file.}
  \item{type}{the media type, such as \code{"image/png"}; for a file it may
    be left \code{NULL} and is then taken from the file's extension for the
    common image, font, audio, video and text types (\code{png}, \code{jpg},
    \code{gif}, \code{svg}, \code{webp}, \code{woff2}, \code{ttf},
    \code{css}, \code{js}, \code{json}, \code{pdf}, \ldots). A raw vector
    needs it.}
}
\value{One string.}
\examples{
base64_data_uri(charToRaw("hello"), "text/plain")
path <- tempfile(fileext = ".svg")
writeLines('<svg xmlns="http://www.w3.org/2000/svg"/>', path)
uri <- base64_data_uri(path)
substr(uri, 1, 30)
unlink(path)
}
