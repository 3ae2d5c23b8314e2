source("helpers.R")

hex <- function(x) paste(format(as.raw(x)), collapse = " ")
bytes <- function(...) as.raw(c(...))

# Encoding.
encodings <- list(
  list("", ""), list("A", "QQ=="), list("AB", "QUI="), list("ABC", "QUJD"),
  list(bytes(0xff, 0xff, 0xff), "////"), list(bytes(0xfb, 0xff), "+/8="))
for (case in encodings) {
  expect_equal(base64_encode(case[[1]]), case[[2]], info = case[[2]])
  expect_equal(base64_encode(case[[1]], output = "raw"), charToRaw(case[[2]]))
}

# Decoding, well-formed and malformed.
decodings <- list(
  list("", raw(0)), list("QQ==", bytes(0x41)), list("QUI=", bytes(0x41, 0x42)),
  list("QUJD", charToRaw("ABC")), list("QUJD====", charToRaw("ABC")),
  list("QQ==QUJD", bytes(0x41)), list("QUJDQ===", charToRaw("ABC")),
  list("QR==", bytes(0x41)), list("QUJ", raw(0)), list("QUJDQQ", raw(3)),
  list("QU!D", bytes(0x41, 0x40, 0)),
  list("QQ==!!!!", bytes(0x41)), list("QU JD", raw(3)),
  list("QUJD\nQUJ", c(charToRaw("ABC"), raw(3))),
  list("QUJDQUJ\n", c(charToRaw("ABCAB"), bytes(0x40))),
  list(c(charToRaw("QUJD"), bytes(0xc3, 0xa9), charToRaw("JD")), c(charToRaw("ABC"), raw(3))))
for (case in decodings) {
  expect_equal(hex(base64_decode(case[[1]])), hex(case[[2]]),
               info = if (is.character(case[[1]])) case[[1]] else hex(case[[1]]))
}

# Round trips over every length and a few large ones.
set.seed(1)
lengths <- c(0:300, 4096, 65537, 1e6 + 1)
broken <- Filter(function(n) {
  x <- as.raw(sample.int(256L, n, replace = TRUE) - 1L)
  text <- base64_encode(x, output = "raw")
  length(text) != 4 * ceiling(n / 3) || !identical(base64_decode(text), x)
}, lengths)
expect_equal(broken, numeric(0))
expect_equal(rawToChar(base64_decode(base64_encode("round trip"))), "round trip")

# Argument checks.
for (value in list(NULL, 1:3, NA_character_, c("a", "b"), list(), factor("a"),
                   3.5, TRUE)) {
  expect_error(base64_encode(value), "`x` must be a raw vector or a single",
               fixed = TRUE, info = deparse(value))
  expect_error(base64_decode(value), "`x` must be a raw vector or a single",
               fixed = TRUE, info = deparse(value))
}
expect_error(base64_encode("a", output = "hex"), "`output` must be one of")

# Agreement with a literal, slow model of the decoding rules on random text
# with '=' and bytes outside the alphabet at random places.
alphabet <- charToRaw(paste0(c(LETTERS, letters, 0:9, "+", "/"), collapse = ""))
model_decode <- function(x) {
  n <- length(x)
  full <- 3 * (n %/% 4)
  out <- integer(full)
  if (n %% 4 != 0) return(as.raw(out))
  j <- 1
  for (i in seq_len(n) - 1) {
    if (x[i + 1] == charToRaw("=")) break
    v <- match(x[i + 1], alphabet) - 1
    if (is.na(v)) return(as.raw(out))
    pos <- i %% 4
    if (pos == 0) {
      out[j] <- v * 4
    } else if (pos == 1) {
      out[j] <- out[j] + v %/% 16
      j <- j + 1
      if (j <= full) out[j] <- (v %% 16) * 16
    } else if (pos == 2) {
      out[j] <- out[j] + v %/% 4
      j <- j + 1
      if (j <= full) out[j] <- (v %% 4) * 64
    } else {
      out[j] <- out[j] + v
      j <- j + 1
    }
  }
  as.raw(out[seq_len(min(j - 1, full))])
}
set.seed(2)
spoilers <- as.raw(c(0x20, 0x0a, 0x2d, 0x5f, 0x3d, 0x3d, 0x80, 0xff, 0x00))
disagree <- 0L
for (k in 1:1500) {
  x <- sample(alphabet, 4 * sample(0:12, 1), replace = TRUE)
  if (length(x) > 0) {
    hits <- sample(length(x), sample(0:2, 1))
    x[hits] <- sample(spoilers, length(hits), replace = TRUE)
  }
  if (k %% 10 == 0) x <- x[-1]
  if (!identical(base64_decode(x), model_decode(x))) disagree <- disagree + 1L
}
expect_equal(disagree, 0L)
