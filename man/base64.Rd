\name{base64_encode}
\alias{base64_encode}
\alias{base64_decode}
\title{Base64 encoding and decoding}
\description{
Standard base64 (RFC 4648, alphabet \code{A-Z a-z 0-9 + /}, \code{=}
padding, no line breaks), at memory speed.
}
\usage{
base64_encode(x, output = c("string", "raw"))
base64_decode(x)
}
\arguments{
  \item{x}{a raw vector, or a single string taken as its bytes.}
  \item{output}{\code{"string"} (the default) returns the text as one
    string; \code{"raw"} returns its bytes as a raw vector, without a
    conversion copy.}
}
\value{
\code{base64_encode}: a string or raw vector of \code{4 * ceiling(n / 3)}
characters. \code{base64_decode}: a raw vector.
}
\details{
Decoding never fails; malformed text gives these results:
\itemize{
  \item decoding stops at the first \code{=}: what follows it is ignored
    (\code{"QQ==QUJD"} gives one byte), and a lone character before it adds
    nothing;
  \item bits that do not complete a byte are dropped (\code{"QR=="} gives
    \code{41});
  \item text whose length is not a multiple of 4 gives
    \code{3 * floor(n / 4)} zero bytes;
  \item a byte outside the alphabet before the first \code{=} (a space, a
    line break, \code{-} or \code{_}, any byte of 128 or more) gives
    \code{3 * floor(n / 4)} bytes: those decoded before it, the high bits
    that its group's earlier characters gave, then zeros.
}
Strip line breaks and other white space before decoding text that has them.

Making an R string of the text costs R more than encoding it: where speed
matters, use \code{output = "raw"} (and pass raw text to
\code{base64_decode}), which returns the encoder's own vector without a
copy.
}
\examples{
base64_encode("hello")
base64_encode(as.raw(c(0xfb, 0xff)))
base64_decode("aGVsbG8=")
rawToChar(base64_decode(base64_encode("round trip")))
x <- serialize(mtcars, NULL)
identical(base64_decode(base64_encode(x, output = "raw")), x)
}
