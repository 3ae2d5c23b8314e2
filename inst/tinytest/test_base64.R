source("helpers.R")

hex <- function(x) paste(format(as.raw(x)), collapse = " ")
bytes <- function(...) as.raw(c(...))
raw_of <- function(s) charToRaw(s)

# The condition a call raises, or NULL.
condition_of <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = identity)
}

# ---- the library client's routines keep their positional decoding ----------

client_decode <- function(x) .Call(zendrel:::zendrel_base64_decode, x)
client_encode <- function(x) .Call(zendrel:::zendrel_base64_encode, x)
positional <- list(
  list("", raw(0)), list("QQ==", bytes(0x41)), list("QUI=", bytes(0x41, 0x42)),
  list("QUJD", raw_of("ABC")), list("QUJD====", raw_of("ABC")),
  list("QQ==QUJD", bytes(0x41)), list("QUJDQ===", raw_of("ABC")),
  list("QR==", bytes(0x41)), list("QUJ", raw(0)), list("QUJDQQ", raw(3)),
  list("QU!D", bytes(0x41, 0x40, 0)), list("QQ==!!!!", bytes(0x41)),
  list("QUJD\nQUJ", c(raw_of("ABC"), raw(3))))
for (case in positional) {
  expect_equal(hex(client_decode(raw_of(case[[1]]))), hex(case[[2]]), info = case[[1]])
}
expect_equal(rawToChar(client_encode(bytes(0xfb, 0xff))), "+/8=")

# ---- base64_decode: what decodes, and to what --------------------------------

# text, options, expected bytes (as a string).
decodes <- list(
  # everyday text that the positional decoder turned into zeros
  list("aGVsbG8=\n", list(), "hello"),
  list("aGVs\nbG8=", list(), "hello"),
  list("aGVsbG8", list(), "hello"),
  list("aGVs bG8g", list(), "hello "),
  list("\r\n aGVs\tbG8=\f\r\n", list(), "hello"),
  list("QQ= =", list(), "A"),
  list("QR==", list(), "A"),                       # unused bits dropped
  list("QR", list(), "A"),
  list("QUI", list(), "AB"),
  list("", list(), ""),
  list(" \n ", list(), ""),
  list("QUJD", list(strict = TRUE), "ABC"),
  list("QQ==", list(strict = TRUE), "A"),
  list("_-8", list(alphabet = "base64url"), "\xff\xef"),
  list("_-8=", list(alphabet = "base64url"), "\xff\xef"),
  list("_-8", list(alphabet = "base64url", strict = TRUE), "\xff\xef"),
  list("SGk", list(alphabet = "base64url", strict = TRUE), "Hi"))
for (case in decodes) {
  got <- do.call(base64_decode, c(list(case[[1]]), case[[2]]))
  expect_equal(hex(got), hex(raw_of(case[[3]])),
               info = paste(encodeString(case[[1]]), deparse(case[[2]])))
  # the same text as raw bytes
  got_raw <- do.call(base64_decode, c(list(raw_of(case[[1]])), case[[2]]))
  expect_equal(got_raw, got, info = encodeString(case[[1]]))
}

# text, options, 1-based position of the offending byte, that byte, reason.
fails <- list(
  list("QU!JD", list(), 3, "!", "not a base64 character"),
  list("QUJD\x80", list(), 5, "\x80", "not a base64 character"),
  list("QUJD\vQUJD", list(), 5, "\v", "not a base64 character"),
  list("-_8=", list(), 1, "-", "URL-safe alphabet"),
  list("QUJD_w", list(), 5, "_", "URL-safe alphabet"),
  list("+/8", list(alphabet = "base64url"), 1, "+", "standard alphabet"),
  list("QQ==QUJD", list(), 5, "Q", "after the '=' padding"),
  list("QQ==\nQ", list(), 6, "Q", "after the '=' padding"),
  list("QUJD====", list(), 5, "=", "no padding can stand"),
  list("QUJDQ===", list(), 6, "=", "no padding can stand"),
  list("QUI==", list(), 5, "=", "no padding can stand"),
  list("=", list(), 1, "=", "no padding can stand"),
  list("QQ=", list(), 3, "=", "does not complete"),
  list("QUJDQ", list(), 5, "Q", "lone final character"),
  list("Q", list(), 1, "Q", "lone final character"),
  list("QUJDQ\n", list(), 5, "Q", "lone final character"),
  list("QU JD", list(strict = TRUE), 3, " ", "whitespace"),
  list("QUJD\n", list(strict = TRUE), 5, "\n", "whitespace"),
  list("QQ", list(strict = TRUE), 2, "Q", "no '=' padding"),
  list("QR==", list(strict = TRUE), 2, "R", "unused bits"),
  list("QUJ=", list(strict = TRUE), 3, "J", "unused bits"),
  # The first fault of the text: the unused bits of the group that the
  # padding closed come before the text after it.
  list("QR==QUJD", list(strict = TRUE), 2, "R", "unused bits"),
  list("QUJ=QUJD", list(strict = TRUE), 3, "J", "unused bits"),
  list("QUI=QUJD", list(strict = TRUE), 5, "Q", "after the '=' padding"),
  list("QR==QUJD", list(), 5, "Q", "after the '=' padding"),
  list("SGl", list(alphabet = "base64url", strict = TRUE), 3, "l", "unused bits"))
for (case in fails) {
  info <- paste(encodeString(case[[1]]), deparse(case[[2]]))
  e <- condition_of(do.call(base64_decode, c(list(case[[1]]), case[[2]])))
  expect_inherits(e, "zendrel_base64_error", info = info)
  expect_equal(e$position, case[[3]], info = info)
  expect_equal(e$byte, raw_of(case[[4]]), info = info)
  expect_true(grepl(case[[5]], e$reason, fixed = TRUE), info = info)
  expect_true(grepl(sprintf("at position %d", case[[3]]), conditionMessage(e)),
              info = info)
}
# The message shows the byte, its code and the position.
expect_error(base64_decode("QU!JD"), "'!' (0x21) at position 3", fixed = TRUE)
expect_error(base64_decode("aGVsbG8-"), "alphabet = \"base64url\"", fixed = TRUE)

# Lines of one text (as readLines gives them): one call, positions by line.
pem <- c("aGVs", "bG8g", "d29y", "bGQ=")
expect_equal(base64_decode(pem, output = "string"), "hello world")
e <- condition_of(base64_decode(c("aGVs", "bG!g")))
expect_equal(c(e$element, e$position), c(2, 3))
expect_true(grepl("of element 2", conditionMessage(e)))
expect_equal(base64_decode(character(0)), raw(0))
expect_error(base64_decode(c("aGVs", NA)), "without NA")

# Many texts, one call: NA stays missing, the shape does not depend on the
# length of the input.
tokens <- c("aGVsbG8", NA, "", "QQ==")
expect_equal(base64_decode(tokens, each = TRUE, output = "string"),
             c("hello", NA, "", "A"))
as_list <- base64_decode(tokens, each = TRUE)
expect_equal(as_list, list(raw_of("hello"), NULL, raw(0), bytes(0x41)))
expect_equal(base64_decode("QQ==", each = TRUE), list(bytes(0x41)))
expect_equal(base64_decode(list(raw_of("QQ"), NULL), each = TRUE,
                           output = "string"), c("A", NA))
e <- condition_of(base64_decode(c("QQ", "QQ", "Q!"), each = TRUE))
expect_equal(c(e$element, e$position), c(3, 2))

# Strings out: UTF-8 is marked as such, other bytes as "bytes", NUL refused.
s <- base64_decode(base64_encode("h\u00e9"), output = "string")
expect_equal(s, "h\u00e9")
expect_equal(Encoding(s), "UTF-8")
expect_equal(Encoding(base64_decode(base64_encode(bytes(0xe9)), output = "string")), "bytes")
expect_inherits(condition_of(base64_decode("AA==", output = "string")),
                "zendrel_base64_error")
expect_error(base64_decode("AA==", each = TRUE, output = "string"), "NUL byte")

# ---- base64_encode -------------------------------------------------------------

encodes <- list(
  list("", list(), ""), list("A", list(), "QQ=="), list("AB", list(), "QUI="),
  list("ABC", list(), "QUJD"), list("\xff\xff\xff", list(), "////"),
  list("\xfb\xff", list(), "+/8="),
  list("\xfb\xff", list(alphabet = "base64url"), "-_8"),
  list("\xfb\xff", list(alphabet = "base64url", padding = TRUE), "-_8="),
  list("A", list(padding = FALSE), "QQ"),
  list("hello world", list(line_length = 4), "aGVs\nbG8g\nd29y\nbGQ="),
  list("hello world", list(line_length = 8, newline = "\r\n"), "aGVsbG8g\r\nd29ybGQ="),
  list("hello", list(line_length = 8), "aGVsbG8="),        # no break after the last line
  list("hello wo", list(line_length = 4, padding = FALSE), "aGVs\nbG8g\nd28"))
for (case in encodes) {
  x <- raw_of(case[[1]])
  info <- paste(encodeString(case[[1]]), deparse(case[[2]]))
  expect_equal(do.call(base64_encode, c(list(x), case[[2]])), case[[3]], info = info)
  expect_equal(do.call(base64_encode, c(list(x), case[[2]], output = "raw")),
               raw_of(case[[3]]), info = info)
}
# Never a forced line break.
expect_false(grepl("\n", base64_encode(as.raw(1:200))))

# Many inputs: one string each, NA staying NA.
expect_equal(unclass(base64_encode(c("hello", NA, "", "A"))), c("aGVsbG8=", NA, "", "QQ=="))
expect_equal(unclass(base64_encode(list(raw_of("A"), NULL))), c("QQ==", NA))
expect_equal(base64_encode(c("A", "AB"), output = "raw"), list(raw_of("QQ=="), raw_of("QUI=")))
expect_equal(base64_encode("A"), "QQ==")

# Round trips through every option, over every length modulo 3 and lengths
# that reach the SIMD loops and line breaks inside them.
set.seed(3)
lengths <- c(0:70, 95, 96, 97, 1000, 4099, 65537)
options <- expand.grid(alphabet = alphabets <- c("base64", "base64url"),
                       padding = c(TRUE, FALSE), line_length = c(0, 4, 64, 76),
                       newline = c("\n", "\r\n"), stringsAsFactors = FALSE)
options <- options[!(options$line_length == 0 & options$newline == "\r\n"), ]
broken <- character(0)
for (n in lengths) {
  x <- as.raw(sample.int(256L, n, replace = TRUE) - 1L)
  for (k in seq_len(nrow(options))) {
    o <- options[k, ]
    args <- list(x, alphabet = o$alphabet, padding = o$padding,
                 line_length = if (o$line_length > 0) o$line_length,
                 newline = o$newline)
    text <- do.call(base64_encode, args)
    back <- base64_decode(text, alphabet = o$alphabet)
    strict_back <- if (o$line_length == 0 && (o$padding || o$alphabet == "base64url")) {
      base64_decode(text, alphabet = o$alphabet, strict = TRUE)
    } else {
      x
    }
    lines <- strsplit(text, o$newline, fixed = TRUE)[[1]]
    long_line <- o$line_length > 0 && any(nchar(lines) > o$line_length)
    if (!identical(back, x) || !identical(strict_back, x) || long_line) {
      broken <- c(broken, paste(n, paste(o, collapse = "/")))
    }
  }
}
expect_equal(broken, character(0))

# ---- argument checks -------------------------------------------------------------

for (value in list(NULL, 1:3, factor("a"), 3.5, TRUE, list(1))) {
  expect_error(base64_encode(value), "`x` must be", fixed = TRUE, info = deparse(value))
  expect_error(base64_decode(value), "`x` must be", fixed = TRUE, info = deparse(value))
}
expect_error(base64_encode("a", output = "hex"), "`output` must be one of")
expect_error(base64_encode("a", alphabet = "hex"), "`alphabet` must be one of")
expect_error(base64_decode("a", alphabet = "url"), "`alphabet` must be one of")
for (n in list(0, 3, 75, -4, NA, "76", c(4, 8))) {
  expect_error(base64_encode("a", line_length = n), "`line_length` must be",
               info = deparse(n))
}
expect_error(base64_encode("a", line_length = 4, newline = NA), "`newline` must be")
expect_error(base64_encode("a", padding = NA), "`padding` must be")
expect_error(base64_decode("QQ", strict = NA), "`strict` must be")
expect_error(base64_decode("QQ", each = "yes"), "`each` must be")

# Everyday arguments that gave wrong or unhelpful results. A newline must be
# whitespace the decoders skip; it is checked whenever it is given.
for (bad in list("AAAA", "\n-", "", 5, character(0), NA_character_, c("\n", "\n"))) {
  expect_error(base64_encode(as.raw(1:100), line_length = 76, newline = bad),
               "`newline` must be a non-empty string of ASCII whitespace", fixed = TRUE,
               info = deparse(bad))
  expect_error(base64_encode(as.raw(1:100), newline = bad),
               "`newline` must be a non-empty string of ASCII whitespace", fixed = TRUE,
               info = deparse(bad))
}
for (nl in c("\n", "\r\n", "\t", " ", "\f", "\r\n\r\n")) {
  wrapped <- base64_encode(as.raw(0:255), line_length = 16, newline = nl)
  expect_equal(base64_decode(wrapped), as.raw(0:255), info = deparse(nl))
  expect_equal(Encoding(wrapped), "unknown")
}
expect_error(base64_decode(as.raw(1:3), each = TRUE),
             "`x` must be a character vector or a list of raw vectors (one text each) when each = TRUE",
             fixed = TRUE)

# Text is encoded as UTF-8 whatever its mark; bytes-marked strings as they
# are; names are kept on vectorised results.
latin1 <- "caf\xe9"
Encoding(latin1) <- "latin1"
as_bytes <- "caf\xe9"
Encoding(as_bytes) <- "bytes"
encoded <- base64_encode(c(first = latin1, second = enc2utf8(latin1), third = as_bytes))
expect_equal(unclass(encoded), c(first = "Y2Fmw6k=", second = "Y2Fmw6k=", third = "Y2Fm6Q=="))
expect_equal(unclass(base64_encode(list(a = as.raw(1), b = NULL))), c(a = "AQ==", b = NA))
expect_equal(base64_decode(c(k = "QQ==", j = NA), each = TRUE), list(k = as.raw(0x41), j = NULL))
expect_equal(base64_decode(c(k = "QQ=="), each = TRUE, output = "string"), c(k = "A"))

# The raw vector's short road honours strict, and the alphabet reaches the
# vectorised form.
expect_error(base64_decode(charToRaw("QQ"), strict = TRUE), class = "zendrel_base64_error")
expect_equal(base64_decode(charToRaw("QQ")), as.raw(0x41))
expect_equal(base64_decode("_-8", each = TRUE, alphabet = "base64url"), list(as.raw(c(0xff, 0xef))))
expect_error(base64_decode("_-8", each = TRUE), class = "zendrel_base64_error")

# Every length from 0 to 64 bytes, wrapped or not, padded or not, with
# whitespace and breaks around the groups: the decoder gives exactly the
# bytes back, of exactly their length, in every form it has (a room one
# byte short or long would show here as a wrong length or a wrong byte).
set.seed(42)
for (n in 0:64) {
  bytes <- as.raw(sample(0:255, n, replace = TRUE))
  text <- base64_encode(bytes)
  chars <- strsplit(text, "")[[1]]
  spaced <- paste0(vapply(seq_along(chars), function(i) {
    paste0(chars[i], if (i %% 3 == 0) c(" ", "\r\n", "\t\n")[i %% 3 + 1] else "")
  }, ""), collapse = "")
  forms <- list(
    plain = base64_decode(text),
    raw = base64_decode(charToRaw(text)),
    unpadded = base64_decode(sub("=+$", "", text)),
    spaced = base64_decode(spaced),
    wrapped = base64_decode(base64_encode(bytes, line_length = 8, newline = "\r\n")),
    lines = base64_decode(strsplit(base64_encode(bytes, line_length = 4), "\n")[[1]]),
    each = base64_decode(c(text, spaced), each = TRUE)[[2]],
    url = base64_decode(base64_encode(bytes, alphabet = "base64url"), alphabet = "base64url"))
  for (form in names(forms)) expect_identical(forms[[form]], bytes, info = paste(n, form))
}

# The result is allocated at its size from a count of the whitespace, taken
# to be none when the first 64 KiB hold none: whitespace that comes only
# later still decodes to the same bytes, in one string or in lines.
late <- paste0(strrep("QUJD", 20000), "\r\n", strrep("QUJD", 5), " \t")
expect_identical(base64_decode(late), rep(charToRaw("ABC"), 20005))
expect_identical(base64_decode(charToRaw(late)), rep(charToRaw("ABC"), 20005))
expect_identical(base64_decode(c(strrep("QUJD", 20000), "QU JD", "QQ==")),
                 c(rep(charToRaw("ABC"), 20001), charToRaw("A")))

# MIME text whose last lines are whitespace: the room is counted without
# it, and the bytes are exactly those of the full lines.
bytes <- as.raw(seq_len(57 * 3) %% 256)
lines <- strsplit(base64_encode(bytes, line_length = 76, newline = "\r\n"), "\r\n")[[1]]
padded <- paste0(paste(lines, collapse = "\r\n"), "\r\n", strrep(" ", 76), "\r\n", strrep(" ", 76), "\r\n")
expect_identical(base64_decode(padded), bytes)

# Wrapped text whose later lines are not like its first ones: two joined
# and two characters more (the last lines where the first lines put them),
# or one cut in two. The room guessed from the first lines is too small or
# too large, and the bytes are still exactly those of the text.
bytes <- as.raw(seq_len(57 * 40) %% 256)
lines <- strsplit(base64_encode(bytes, line_length = 76, newline = "\r\n"), "\r\n")[[1]]
joined <- c(lines[1:3], paste0(lines[4], "QU", lines[5]), lines[-(1:5)])
cut <- c(lines[1:3], substr(lines[4], 1, 40), substring(lines[4], 41), lines[-(1:4)])
for (form in list(joined, cut)) {
  text <- paste(form, collapse = "\r\n")
  want <- base64_decode(gsub("\r\n", "", text))
  expect_identical(base64_decode(text), want)
  expect_identical(base64_decode(charToRaw(text)), want)
}
expect_identical(length(base64_decode(paste(joined, collapse = "\r\n"))), length(bytes) + 1L)

# Every reason the codec gives is worded by the R code, by name: the two
# lists cannot drift apart.
expect_true(setequal(names(zendrel:::base64_reasons), names(zendrel:::seam$failure)[zendrel:::seam$failure >= 100L]))

# A vector round trip: texts of their own come back as the vector, in the
# form asked for, whether or not their texts are padded (c("abc", "def")
# would read as one text "abcdef" if its elements were taken as lines).
for (words in list(c("a", "bc", "", "d\u00e9f"), c("abc", "def"), c(x = "abc", y = NA, z = "q"),
                   character(0), "one")) {
  encoded <- base64_encode(words)
  info <- paste(deparse(words), collapse = "")
  plain <- enc2utf8(words)
  expect_identical(base64_decode(encoded, output = "string"), plain, info = info)
  # One string made of one string decodes to its bytes, as one text does.
  as_raw <- lapply(plain, function(w) if (is.na(w)) NULL else charToRaw(w))
  expect_identical(base64_decode(encoded), if (length(words) == 1L) as_raw[[1L]] else as_raw, info = info)
  expect_identical(base64_decode(base64_encode(words, output = "raw"), output = "string"), plain, info = info)
  expect_identical(base64_decode(base64_encode(as_raw)), as_raw, info = info)
}
# The mark holds through subsetting and prints as the plain vector; what
# is not marked stays lines of one text, and each = FALSE says so too.
encoded <- base64_encode(c("abc", "def", "gh"))
expect_identical(base64_decode(encoded[2:3], output = "string"), c("def", "gh"))
expect_identical(capture.output(print(encoded)), capture.output(print(c("YWJj", "ZGVm", "Z2g="))))
expect_identical(base64_decode(c("YWJj", "ZGVm"), output = "string"), "abcdef")
expect_identical(base64_decode(encoded[1:2], each = FALSE, output = "string"), "abcdef")
expect_error(base64_decode(c("YQ==", "YmM=")), "each = TRUE decodes each element", fixed = TRUE)
