# Failures of the package's library in the R functions' words. No routine
# of zendrel raises: where it cannot do what it was asked, it gives back a
# failure (src/zendrel/seam.h) in place of its value, a list of class
# "zendrel_failure" with the fields of seam$failure_field: the reason (a
# name of seam$failure), the system's error number (`error`, 0 for none),
# and where (`at`, `position`, `byte`). failed() tells one from a value;
# failure_condition() words it, each reason one way, and is the only place
# that does. Failures that the R code finds itself (a stream open for
# reading only) are made with failure() and worded the same way.

failed <- function(x) inherits(x, "zendrel_failure")

# The contract's routines (client) raise, as the contract says: its error,
# in the R function's words, is what failed, then the system's reason as
# the routine gave it, without the routine's source location.
contract_error <- function(e, what) {
  text <- conditionMessage(e)
  why <- regmatches(text, regexpr("\\(system error [0-9]+, [^)]*\\)", text))
  simpleError(if (length(why)) paste(what, why) else what)
}

# A failure found by the R code, of the library's shape.
failure <- function(reason, error = 0L, at = 0) {
  structure(class = "zendrel_failure",
            list(reason = reason, error = error, at = at, position = 0, byte = 0L))
}

# What could not be done, for each failure of a system call, with %s the
# thing it concerns (`where`).
failure_what <- c(
  no_capture_file = "cannot make a file for %s",
  no_copy = "cannot copy %s",
  no_echo = "cannot start echoing %s",
  no_reroute = "cannot reroute %s",
  no_status = "cannot tell whether %s is open (its status check failed); it was left as it is",
  no_open = "cannot open %s",
  no_close = "cannot close %s",
  no_read = "cannot read %s",
  no_write = "cannot write %s",
  changed = "cannot read %s")

# What opening a scope concerns, where it fails (src/zendrel/scope_open.cpp's
# scope_open, which says no more).
scope_where <- c(no_capture_file = "the capture", no_copy = "a standard stream",
                 no_echo = "the output", no_reroute = "a standard stream",
                 no_status = "a standard stream")

# The system's reason for error number `code`, as every message gives it.
system_reason <- function(code) {
  sprintf("(system error %d, %s)", code, .Call(C_system_error_text, code))
}

# Each reason the codec gives (by the names of base64_text.h's list) in the
# users' words.
base64_reasons <- c(
  none = "",
  bad_byte = "not a base64 character",
  other_alphabet = "",  # worded by the alphabet asked for, below
  misplaced_padding = "'=' where no padding can stand (padding closes a group of two or three characters)",
  after_padding = "text after the '=' padding",
  lone_character = "a lone final character (one character cannot make a byte)",
  incomplete_padding = "padding that does not complete the last group of four",
  whitespace = "whitespace, which strict = TRUE does not allow",
  missing_padding = "no '=' padding after the last group, which strict = TRUE requires",
  leftover_bits = "unused bits set in the last character, which strict = TRUE does not allow")

# The faults of PEM's armor.
pem_reasons <- c(
  pem_no_end = "the block has no END line",
  pem_label_mismatch = "the END line's label is not the BEGIN line's",
  pem_begin_inside = "a BEGIN line inside a block that has not ended",
  pem_end_outside = "an END line with no BEGIN line before it",
  pem_bad_label = "a label that RFC 7468 does not allow (printable ASCII, single spaces or hyphens between characters)",
  pem_headers_open = "headers not ended by an empty line")

# Bytes that cannot be one string: what `subject` (the decoded bytes, the
# captured output, the base64 text of ...) holds, with its verbs
# (c(holds, is)), and what to use instead (one for both reasons, or one for
# each, by name).
string_failure_text <- function(reason, subject, verbs, remedy) {
  if (!is.null(names(remedy))) remedy <- remedy[[reason]]
  if (reason == "nul_in_string") {
    sprintf("%s %s a NUL byte, which a string cannot; use %s", subject, verbs[[1L]], remedy)
  } else {
    sprintf("%s %s longer than R's limit for a string (2^31 - 1 bytes); use %s", subject,
            verbs[[2L]], remedy)
  }
}

# A reason of the codec's in words: a character of the other alphabet is
# worded by the alphabet asked for.
codec_reason_text <- function(reason, alphabet) {
  if (reason != "other_alphabet") return(base64_reasons[[reason]])
  if (alphabet == "base64url") {
    "a character of the standard alphabet, which `alphabet = \"base64url\"` does not allow; use alphabet = \"base64\""
  } else {
    "a character of the URL-safe alphabet, which `alphabet = \"base64\"` does not allow; use alphabet = \"base64url\""
  }
}

# The condition for a failure. The context each kind of reason needs:
# - a system call's (failure_what): `where`, what it concerns, or `what`,
#   what could not be done, in full; `then`, what the message adds after
#   the system's reason;
# - a stream open for reading only: the stream is `at`, the descriptor
#   `fd`;
# - a string that cannot be made: `subject` and its `verbs`, `remedy`, and
#   `class`, the condition's class (with `element`, the message names it);
# - a text that does not decode (the codec's reasons and PEM's): `x` (the
#   text given as a value, for where it holds PEM), `alphabet`, `element`
#   (whether the message names the element), `armored`, and for PEM
#   `text`, list(bytes, where).
failure_condition <- function(failure, where = NULL, what = NULL, then = "", fd = failure$at,
                              subject = "the decoded bytes", verbs = c("hold", "are"),
                              remedy = "output = \"raw\"", class = "zendrel_base64_error", x = NULL,
                              alphabet = "base64", element = FALSE, armored = is_armored(x),
                              text = NULL) {
  reason <- failure$reason
  if (reason %in% names(failure_what)) {
    if (is.null(what)) what <- sprintf(failure_what[[reason]], where %||% scope_where[[reason]])
    message <- if (reason == "changed") {
      paste0(what, ": the file changed while it was read")
    } else if (failure$error != 0L) {
      paste(what, system_reason(failure$error))
    } else {
      what
    }
    return(simpleError(paste0(message, then)))
  }
  if (reason == "stream_read_only") {
    which <- failure$at
    return(simpleError(sprintf(
      "cannot reroute %s: descriptor %d is open for reading only, not for writing%s",
      names(std_streams)[which], fd,
      if (fd == which) " (R may be reading its input from it)" else "")))
  }
  # The sweep's, which warns.
  if (reason == "no_fd_list") {
    return(simpleWarning("could not list the open descriptors; none was marked close-on-exec"))
  }
  if (reason == "not_marked") {
    return(simpleWarning(sprintf("could not mark descriptor%s %s close-on-exec",
                                 if (length(failure$at) > 1L) "s" else "",
                                 paste(failure$at, collapse = ", "))))
  }
  if (reason %in% c("nul_in_string", "string_too_long")) {
    said <- string_failure_text(reason, subject, verbs, remedy)
    if (class != "zendrel_base64_error") {
      return(structure(class = c(class, "error", "condition"), list(message = said, call = NULL)))
    }
    at <- if (element) sprintf(" (element %.0f)", failure$at) else ""
    return(structure(
      class = c("zendrel_base64_error", "error", "condition"),
      list(message = paste0(said, at), call = NULL, reason = said,
           element = if (element) failure$at else NA_real_,
           position = NA_real_, byte = raw(0))))
  }
  if (!is.null(text)) return(pem_condition(failure, text))
  said <- if (armored) {
    "the text is PEM (it holds a \"-----BEGIN\" line), which pem_decode() reads"
  } else {
    codec_reason_text(reason, alphabet)
  }
  byte <- as.raw(failure$byte)
  structure(
    class = c("zendrel_base64_error", "error", "condition"),
    list(message = sprintf("invalid base64 text: %s at position %.0f%s: %s",
                           shown_byte(byte), failure$position,
                           if (element) sprintf(" of element %.0f", failure$at) else "", said),
         call = NULL, reason = said,
         element = if (element) failure$at else NA_real_,
         position = failure$position, byte = byte))
}

shown_byte <- function(byte) {
  if (byte >= as.raw(0x20) && byte <= as.raw(0x7e)) {
    sprintf("'%s' (0x%s)", rawToChar(byte), format(byte))
  } else {
    sprintf("byte 0x%s", format(byte))
  }
}

# A failure of PEM text (the armor's, or the codec's inside a block): what
# is wrong, in which block, at which line (and column) of the text.
pem_condition <- function(failure, text) {
  bytes <- text$bytes
  at <- failure$position
  before <- bytes[seq_len(at - 1)]
  line <- sum(before == as.raw(10L)) + 1
  line_start <- if (line > 1) max(which(before == as.raw(10L))) + 1 else 1
  reason <- failure$reason
  line_text <- function() {
    rest <- bytes[line_start:length(bytes)]
    end <- match(as.raw(10L), rest, nomatch = length(rest) + 1L) - 1L
    sub("[ \t\r]+$", "", rawToChar(rest[seq_len(end)]))
  }
  message <- if (reason %in% names(pem_reasons)) {
    detail <- switch(reason,
      pem_label_mismatch = {
        begins <- grepRaw("-----BEGIN ", before, fixed = TRUE, all = TRUE)
        begun <- rawToChar(before[begins[length(begins)]:length(before)])
        begun <- sub("\n.*", "", begun)
        sprintf("\"%s\" does not end \"%s\"", line_text(), sub("[ \t\r]+$", "", begun))
      },
      sprintf("\"%s\"", shorten(line_text(), 80L)))
    sprintf("invalid PEM in %s: %s at line %.0f: %s", text$where, pem_reasons[[reason]],
            line, detail)
  } else {
    sprintf("invalid PEM in %s: block %.0f: invalid base64 text: %s at line %.0f, column %.0f: %s",
            text$where, failure$at, shown_byte(as.raw(failure$byte)), line, at - line_start + 1,
            codec_reason_text(reason, "base64"))
  }
  structure(class = c("zendrel_pem_error", "error", "condition"),
            list(message = message, call = NULL, reason = reason, block = failure$at,
                 line = line))
}

# Whether a text given as a value holds a PEM BEGIN line.
is_armored <- function(x) {
  if (is.raw(x)) return(length(grepRaw("-----BEGIN ", x, fixed = TRUE)) > 0L)
  is.character(x) && any(grepl("-----BEGIN ", x, fixed = TRUE, useBytes = TRUE))
}
