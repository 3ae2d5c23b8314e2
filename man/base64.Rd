\name{base64_encode}
\alias{base64_encode}
\alias{base64_decode}
\title{Base64 encoding and decoding}
\description{
Base64 as RFC 4648 defines it, in the standard alphabet (\code{A-Z a-z 0-9
+ /}) or the URL-safe one (\code{- _}), with or without \code{=} padding
and line breaks, at memory speed. Decoding never returns a wrong result in
silence: text that is not base64 is an error that says which byte is wrong
and where.
}
\usage{
base64_encode(x, alphabet = c("base64", "base64url"), padding = NULL,
              line_length = NULL, newline = "\\n", output = c("string", "raw"),
              to = NULL)
base64_decode(x, strict = FALSE, alphabet = c("base64", "base64url"),
              output = c("raw", "string"), each = FALSE, to = NULL)
}
\arguments{
  \item{x}{\code{base64_encode}: a raw vector (one input), or a character
    vector or a list of raw vectors (one input per element; \code{NA} or
    \code{NULL} elements stay missing), or a connection, read in chunks.
    Strings are encoded as UTF-8, whatever their declared encoding or the
    locale (as the web and jsonlite do), so that the same text gives the
    same base64 everywhere: strings marked \code{"latin1"} (and, in a locale
    that is not UTF-8, native strings) are converted; strings marked
    \code{"bytes"}, and in a UTF-8 locale native strings, are encoded as the
    bytes they hold, valid UTF-8 or not (never as R's \code{<e9>} escapes).
    Names are kept on the result.

    \code{base64_decode}: with \code{each = FALSE}, one text: a raw vector,
    or a character vector whose elements are its lines, as
    \code{\link{readLines}} gives them (joined as they stand; no \code{NA}).
    With \code{each = TRUE}, many texts: a character vector or a list of
    raw vectors, one text per element; \code{NA} and \code{NULL} stay
    missing; names are kept. Or a connection, whose text is read in
    chunks.

    A string is always text, never a file name: a file is given as
    \code{file(path)} (a string that names an existing file, with \code{to}
    set, gets a warning saying so).}
  \item{to}{\code{NULL} (the default: the result is returned), or a file
    path or a connection that the result is written to. See
    \sQuote{Files and connections}.}
  \item{alphabet}{\code{"base64"} (the default) or \code{"base64url"}, the
    URL-safe alphabet of RFC 4648 section 5 (JWTs, many web APIs). In
    decoding, a character of the other alphabet is an error.}
  \item{padding}{whether the text ends with \code{=} padding to a multiple
    of 4 characters. The default is \code{TRUE} for \code{"base64"} and
    \code{FALSE} for \code{"base64url"} (as RFC 7515 and browsers do).}
  \item{line_length}{\code{NULL} (the default: one line) or the length of
    each line, a positive multiple of 4: 76 for MIME (RFC 2045), 64 for
    PEM.}
  \item{newline}{what ends each line but the last: \code{"\\n"} (the
    default), or \code{"\\r\\n"} for MIME; ASCII whitespace only (tab, LF,
    FF, CR, space), which decoders skip, so that the text decodes to the
    same bytes. Checked whenever it is given.}
  \item{output}{\code{base64_encode}: \code{"string"} (the default) or
    \code{"raw"}, the text as a raw vector, which is the fastest (R makes no
    string of it). \code{base64_decode}: \code{"raw"} (the default) or
    \code{"string"}, the decoded bytes as a string, marked \code{"UTF-8"}
    when they are valid UTF-8 and \code{"bytes"} otherwise; bytes that hold
    a NUL cannot be a string, which is an error.}
  \item{strict}{\code{FALSE} (the default) decodes as browsers do (the
    WHATWG "forgiving-base64 decode"); \code{TRUE} accepts only the
    canonical form of RFC 4648: see Details.}
  \item{each}{\code{FALSE} (the default): \code{x} is one text. \code{TRUE}:
    each element of \code{x} is a text of its own. A list of raw vectors
    (as \code{base64_encode(x, output = "raw")} makes of a vector) holds
    texts of their own, so that the default for it is \code{TRUE}: it
    decodes back to the vector, and so has what \code{base64_encode} made
    of a character vector (class \code{"base64_texts"}). Any other
    character vector is taken as the lines of one text unless
    \code{each = TRUE} is given; one whose elements are padded texts of
    their own is an error that says so.}
}
\value{
The type of the result depends on the arguments, never on the length of
\code{x}.

\code{base64_encode}: for a raw vector, one string (or, with
\code{output = "raw"}, one raw vector); for a character vector or a list,
a character vector with one text per element (or a list of raw vectors).
That character vector (unless it is one string made of one string) has
class \code{"base64_texts"}, kept by subsetting, so that
\code{base64_decode()} decodes each element back as a text of its own:
\code{base64_decode(base64_encode(v), output = "string")} gives \code{v}
back, and without \code{output} a list of raw vectors. \code{unclass()}
gives the plain character vector.

\code{base64_decode}: with \code{each = FALSE}, a raw vector (or one string
with \code{output = "string"}); with \code{each = TRUE}, a list of raw
vectors, \code{NULL} for a missing element (or a character vector,
\code{NA} for a missing element).
}
\details{
\strong{Decoding, by default} (forgiving, as browsers decode): ASCII
whitespace (space, tab, line feed, form feed, carriage return) is skipped
wherever it stands, so wrapped text (PEM, MIME, \code{openssl base64}) and
text read from a file with its final newline decode as they are. Padding
is optional, but where \code{=} stands it must close the last group of four
(at most two of them, at the end only). Bits of the last character that do
not make a byte are dropped.

\strong{Everything else is an error}: a byte outside the alphabet, a
character of the other alphabet, \code{=} in the middle, text after the
padding, padding that does not complete its group, or a lone final
character (a text of \eqn{4k + 1} characters). The error is a condition of
class \code{"zendrel_base64_error"}, with fields \code{position} (1-based,
in the text as given; within the element for a character vector),
\code{byte} (the offending byte, a raw value), \code{reason}, and
\code{element} (for a character vector of lines or \code{each = TRUE}; else
\code{NA}). Its message shows them: \code{invalid base64 text: '!' (0x21)
at position 3: not a base64 character}.

\strong{With \code{strict = TRUE}}, only the canonical form of RFC 4648
section 3 decodes: no whitespace, exact padding (the URL-safe alphabet may
leave it out, but not give less than it needs), and the unused bits of the
last character zero.

A result returned as a value never has a line break after its last line,
so that the text decodes back to the input. A text longer than R's limit for a string
(\eqn{2^{31} - 1} bytes) cannot be a string: use \code{output = "raw"}.
Raw vectors longer than that work both ways.

\strong{Files and connections.} With a connection \code{x}, or \code{to}
set, both sides go a chunk at a time, so that memory stays the same
whatever the size, and a wrong byte is reported at its offset from the
start of the stream. A result returned as a value is built in memory,
never through a temporary file: from a file, as a raw vector of its exact
size with no second copy (a string costs its size twice, as R makes
strings by copying); from other connections, gathered in chunks and joined
once at the end. A value given with \code{to} is checked before anything
is opened, and encoded a chunk at a time (memory: its own size and a
chunk). Every road gives the same result:
\itemize{
  \item A \code{file()} connection not yet open, and a path given as
    \code{to}, are read and written by the package itself, at the codec's
    speed: the file's own bytes, as \code{readBin} and other tools give
    them (a gzip file is not decompressed: give \code{gzfile(path)} for
    that). The connection is left as it was given, closed and valid, as
    \code{readLines} leaves it: close it when done.
  \item Other connections not yet open (\code{gzfile}, \code{bzfile},
    \code{xzfile}, \code{pipe}, \code{url}) are read or written through a
    connection of their own, opened and closed here; the one given stays
    closed and valid. A connection given open is read from where it stands
    (after a header line read with \code{readLines}, say) and left open.
  \item A text-mode connection (\code{file(path, "r")},
    \code{textConnection}) is read as its lines, a line break between
    each two (so that \code{strict = TRUE} reads a one-line text); on it,
    positions count each line break as one byte, as R gives lines without
    their \code{"\\r\\n"} or \code{"\\n"}. Standard input (\code{stdin()},
    in a script) is read as the process's standard input. Decoded bytes
    written to a text-mode connection go to it as they are, never
    re-encoded to its \code{encoding}; R's own output (\code{stdout()},
    sinks included) takes them as text. Bytes that hold a NUL need a
    binary connection (\code{"wb"}).
  \item \strong{A file given as \code{to} is replaced whole or not at all}
    (a path, a \code{file()}, \code{gzfile}, \code{bzfile} or \code{xzfile}
    not yet open): the output goes to a new file beside it, in the same
    directory, which takes the target's permissions (or those a new file
    gets) and is renamed over it only when every byte is written. On any
    failure (a text that does not decode, a full disk, a read that fails)
    or interrupt, the target is as it was and nothing is left beside it;
    on Linux the new file has no name until it is complete, so that a
    process killed in the middle leaves nothing either. A symlink given as
    \code{to} is followed: the file it names is replaced and the link stays.
    Devices, FIFOs and the files of \file{/dev} and \file{/proc} are
    written in place.
  \item \strong{An open connection given as \code{to}} (and a pipe, or any
    connection not of a file) cannot be rolled back: what was written
    before a failure stays written. Nothing is written to it after the
    first failure.
  \item The same file as input and output is an error, before the output
    is opened: the file is told by its device and inode, whatever the
    spelling (a hard link, a symlink, \file{/proc/self/fd/N}) and whatever
    the input (a path, a connection open or not, text-mode or compressed).
  \item A write that fails (a full disk, a pipe whose reader has gone) and
    a read that fails are errors that say once what failed, naming the
    argument, the file or connection and the system's reason, on every
    road; never a short result with a warning. (A connection of R's that
    fails only when it is closed, such as gzip's last block, cannot be told
    apart by R.)
  \item Text written to a file or connection ends with \code{newline} when
    it is wrapped (\code{line_length} set), as coreutils \code{base64} and
    \code{openssl base64} write it, so that line-based tools read its last
    line; a one-line text is written as it is. A character vector or list
    written to \code{to} gives one text a line, each ending with
    \code{newline}.
  \item PEM text (a certificate, a key) is read by \code{\link{pem_decode}};
    \code{base64_decode} of it is an error that says so.
}

These functions do not use the low-level routines of the library that
\code{\link{client_path}} locates, which decode in a simpler way of their
own.
}
\examples{
# Files, a chunk at a time: memory stays the same whatever the size.
# (Close a connection when done with it, as R asks of every connection.)
path <- tempfile()
writeBin(as.raw(0:255), path)
pem <- tempfile()
input <- file(path)
base64_encode(input, line_length = 64, to = pem)
close(input)
text <- file(pem)
identical(base64_decode(text), as.raw(0:255))
close(text)
unlink(c(path, pem))

base64_encode("hello")
base64_encode(as.raw(c(0xfb, 0xff)), alphabet = "base64url")
base64_decode("aGVsbG8=", output = "string")
base64_decode("aGVsbG8", output = "string")    # padding is optional

# Wrapped at 64 characters, read as lines (for PEM files, see pem_decode()).
der <- as.raw(sample(0:255, 100, replace = TRUE))
pem <- base64_encode(der, line_length = 64)
lines <- strsplit(pem, "\\n")[[1]]
identical(base64_decode(lines), der)

# A JWT segment: base64url without padding.
header <- base64_encode('{"alg":"HS256","typ":"JWT"}', alphabet = "base64url")
header
base64_decode(header, alphabet = "base64url", output = "string")

# A MIME attachment: 76-character lines ending in CRLF.
body <- base64_encode(serialize(mtcars, NULL), line_length = 76, newline = "\\r\\n")
identical(unserialize(base64_decode(body)), mtcars)

# Many tokens in one call; NA stays missing.
base64_decode(c("aGk=", NA, "QQ"), each = TRUE, output = "string")

# A vector round trip.
tokens <- base64_encode(c("a", "bc", NA))
base64_decode(tokens, output = "string")

# Wrong text is an error that says where.
tryCatch(base64_decode("QU!JD"), zendrel_base64_error = function(e) e$position)
}
