# The R face of base64 against its peers, in one process (never part of
# the tests): 1 KiB both ways, 100,000 short tokens, 64 MiB to a string.
#
# Usage: Rscript tools/bench_face.R (with zendrel, bench, base64enc and
# jsonlite installed)

suppressPackageStartupMessages(library(zendrel))
set.seed(1)
show <- function(case, m) {
  print(data.frame(case = case, expression = names(m$expression) %||% as.character(m$expression),
                   median = format(m$median)), right = FALSE)
}
`%||%` <- function(a, b) if (is.null(a)) b else a
kib <- as.raw(sample(0:255, 1024, TRUE))
text <- base64_encode(kib)
# Beside the peer: the package's routine called bare (what the R function
# adds is the difference), the contract's routine (raw out), and R's own
# rawToChar() of the text, the cost of making a string of that length.
text_raw <- charToRaw(text)
show("encode 1 KiB to a string", bench::mark(zendrel = base64_encode(kib),
     base64enc = base64enc::base64encode(kib),
     routine = .Call(zendrel:::C_b64_encode, kib, FALSE, TRUE, 0L, "\n", TRUE),
     contract_raw = .Call(zendrel:::zendrel_base64_encode, kib),
     rawToChar = rawToChar(text_raw), check = FALSE, min_iterations = 20000))
show("decode a 1 KiB string", bench::mark(zendrel = base64_decode(text),
     base64enc = base64enc::base64decode(text),
     routine = .Call(zendrel:::C_b64_decode, text, FALSE, FALSE, FALSE),
     contract_charToRaw = .Call(zendrel:::zendrel_base64_decode, charToRaw(text)),
     check = FALSE, min_iterations = 20000))
tokens <- replicate(100000, as.raw(sample(0:255, 32, TRUE)), simplify = FALSE)
show("encode a list of 100,000 32-byte tokens", bench::mark(zendrel = base64_encode(tokens),
     vapply = vapply(tokens, base64enc::base64encode, ""), check = FALSE, min_iterations = 5))
big <- as.raw(sample(0:255, 64 * 2^20, TRUE))
show("encode 64 MiB to a string", bench::mark(zendrel = base64_encode(big),
     base64enc = base64enc::base64encode(big), jsonlite = jsonlite::base64_enc(big),
     check = FALSE, min_iterations = 5))
