# Text may come as a raw vector of its bytes or as a single string.
as_bytes <- function(x, name = "x") {
  if (is.raw(x)) return(check_raw(x, name))
  if (is.character(x) && length(x) == 1L && !is.na(x)) {
    return(charToRaw(x))
  }
  stop_arg(name, "a raw vector or a single non-missing string", x)
}

# The common case (a raw vector of ordinary length, default output) takes
# the shortest road: at a few KiB, R-level overhead costs more than the codec.
base64_encode <- function(x, output = c("string", "raw")) {
  if (!is.raw(x) || length(x) > 2147483647) x <- as_bytes(x)
  as_raw <- !missing(output) &&
    (identical(output, "raw") ||
       (!identical(output, "string") &&
          check_choice(output, "output", c("string", "raw")) == "raw"))
  text <- .Call(zendrel_base64_encode, x)
  if (as_raw) text else rawToChar(text)
}

base64_decode <- function(x) {
  if (!is.raw(x) || length(x) > 2147483647) x <- as_bytes(x)
  .Call(zendrel_base64_decode, x)
}
