// Text-level base64 for the package's R functions (R/base64.R). The R code
// checks the arguments; these routines never raise: a text that does not
// decode gives back a double vector that says why and where, and the R
// code turns it into a classed condition. So no routine here holds
// anything that an error would leave behind.

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "zendrel.h"

#include "base64.h"
#include "base64_text.h"
#include "utf8.h"

namespace b64 = zendrel::base64;

namespace {

// Failures that are not about the text itself, after the codec's reasons.
constexpr int reason_nul_in_string = 20;
constexpr int reason_string_too_long = 21;

b64::Alphabet alphabet_of(SEXP url) {
  return Rf_asLogical(url) == TRUE ? b64::Alphabet::url
                                   : b64::Alphabet::standard;
}

// Why a text could not be decoded or encoded, for R/base64.R (the one place
// on that side that reads it, base64_error): a list of class
// "zendrel_failure" with reason, element, position (1-based) and byte.
SEXP failure(int reason, R_xlen_t element, size_t offset, int byte) {
  static const char *fields[] = {"reason", "element", "position", "byte", ""};
  SEXP f = PROTECT(Rf_mkNamed(VECSXP, fields));
  SET_VECTOR_ELT(f, 0, Rf_ScalarInteger(reason));
  SET_VECTOR_ELT(f, 1, Rf_ScalarReal(static_cast<double>(element) + 1));
  SET_VECTOR_ELT(f, 2, Rf_ScalarReal(static_cast<double>(offset) + 1));
  SET_VECTOR_ELT(f, 3, Rf_ScalarInteger(byte));
  Rf_setAttrib(f, R_ClassSymbol, Rf_mkString("zendrel_failure"));
  UNPROTECT(1);
  return f;
}

SEXP decode_failure(const b64::TextDecoder &d, R_xlen_t element) {
  return failure(static_cast<int>(d.reason), element, d.error_at.offset,
                 d.error_byte);
}

// A string of decoded bytes: marked UTF-8 when they are UTF-8 (plain ASCII
// is then left unmarked by R), else "bytes", so that R never takes them for
// text of another encoding. Returns nullptr when they cannot be a string.
SEXP decoded_string(const uint8_t *bytes, size_t n, int *why) {
  if (n > INT_MAX) {
    *why = reason_string_too_long;
    return nullptr;
  }
  if (memchr(bytes, 0, n) != nullptr) {
    *why = reason_nul_in_string;
    return nullptr;
  }
  const cetype_t enc = zendrel::utf8::valid(bytes, n) ? CE_UTF8 : CE_BYTES;
  return Rf_mkCharLenCE(reinterpret_cast<const char *>(bytes),
                        static_cast<int>(n), enc);
}

const uint8_t *piece_bytes(SEXP x, R_xlen_t i, size_t *n) {
  if (TYPEOF(x) == STRSXP) {
    SEXP s = STRING_ELT(x, i);
    *n = static_cast<size_t>(LENGTH(s));
    return reinterpret_cast<const uint8_t *>(R_CHAR(s));
  }
  SEXP r = VECTOR_ELT(x, i);
  *n = static_cast<size_t>(XLENGTH(r));
  return RAW(r);
}

// Whether element i of a character vector or list holds a text at all
// (NA and NULL stay missing).
bool is_missing(SEXP x, R_xlen_t i) {
  return TYPEOF(x) == STRSXP ? STRING_ELT(x, i) == NA_STRING
                             : VECTOR_ELT(x, i) == R_NilValue;
}

} // namespace

// One text: a raw vector, or a character vector whose elements are its
// lines (pieces of one text, joined as they stand).
SEXP b64_decode(SEXP x, SEXP strict, SEXP url, SEXP as_string) {
  const bool lines = TYPEOF(x) == STRSXP;
  const R_xlen_t pieces = lines ? XLENGTH(x) : 1;
  // The whitespace is counted first, so that the result is allocated once
  // at its exact size, whatever line breaks the text holds. Text with no
  // whitespace in its first 64 KiB is taken to have none (a pass over a
  // clean text would cost a sixth of decoding it); if it has some after
  // all, the result is copied to its size below.
  constexpr size_t sample = 1 << 16;
  const auto piece = [&](R_xlen_t i, size_t *n) {
    if (lines) return piece_bytes(x, i, n);
    *n = static_cast<size_t>(XLENGTH(x));
    return static_cast<const uint8_t *>(RAW(x));
  };
  size_t total = 0, last_n = 0, spaces = 0;
  const uint8_t *last = nullptr;
  for (R_xlen_t i = 0; i < pieces; ++i) {
    last = piece(i, &last_n);
    if (total < sample) {
      spaces += b64::count_space(last, last_n < sample - total ? last_n : sample - total);
    }
    total += last_n;
  }
  if (spaces > 0) {
    spaces = 0;
    for (R_xlen_t i = 0; i < pieces; ++i) {
      size_t n;
      const uint8_t *in = piece(i, &n);
      spaces += b64::count_space(in, n);
    }
  }
  const size_t cap =
      last == nullptr ? 0 : b64::decoded_capacity(total, spaces, last, last_n);
  b64::TextDecoder d =
      b64::text_decoder(Rf_asLogical(strict) == TRUE, alphabet_of(url));
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(cap)));
  uint8_t *o = RAW(out);
  bool ok = true;
  for (R_xlen_t i = 0; ok && i < pieces; ++i) {
    size_t n;
    const uint8_t *in = piece(i, &n);
    ok = b64::decode_piece(d, in, n, o, cap);
  }
  if (!ok || !b64::decode_finish(d, o)) {
    SEXP f = decode_failure(d, d.error_at.piece);
    UNPROTECT(1);
    return f;
  }
  SEXP result = out;
  if (Rf_asLogical(as_string) == TRUE) {
    int why = 0;
    SEXP s = decoded_string(o, d.length, &why);
    if (s == nullptr) {
      UNPROTECT(1);
      return failure(why, 0, 0, 0);
    }
    result = Rf_ScalarString(s);
  } else if (d.length != cap) {
    // Whitespace past the first 64 KiB, or padding that ended a piece
    // before the last, made the result shorter than its room.
    result = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(d.length));
    memcpy(RAW(result), o, d.length);
  }
  UNPROTECT(1);
  return result;
}

// Many texts, each element of a character vector or a list of raw vectors
// one text: a character vector (as_string) or a list of raw vectors back,
// missing elements staying missing.
SEXP b64_decode_each(SEXP x, SEXP strict, SEXP url, SEXP as_string) {
  const R_xlen_t count = XLENGTH(x);
  const bool to_string = Rf_asLogical(as_string) == TRUE;
  const bool is_strict = Rf_asLogical(strict) == TRUE;
  const b64::Alphabet alphabet = alphabet_of(url);
  SEXP result = PROTECT(Rf_allocVector(to_string ? STRSXP : VECSXP, count));
  // Strings are decoded into one scratch buffer as large as the largest.
  uint8_t *scratch = nullptr;
  if (to_string) {
    size_t most = 0;
    for (R_xlen_t i = 0; i < count; ++i) {
      if (is_missing(x, i)) continue;
      size_t n;
      const uint8_t *in = piece_bytes(x, i, &n);
      const size_t cap = b64::decoded_capacity(n, 0, in, n);
      if (cap > most) most = cap;
    }
    scratch = reinterpret_cast<uint8_t *>(R_alloc(most + 1, 1));
  }
  for (R_xlen_t i = 0; i < count; ++i) {
    if (is_missing(x, i)) {
      if (to_string) SET_STRING_ELT(result, i, NA_STRING);
      continue;
    }
    size_t n;
    const uint8_t *in = piece_bytes(x, i, &n);
    const size_t cap = to_string ? b64::decoded_capacity(n, 0, in, n) : b64::decoded_room(in, n);
    SEXP raw = R_NilValue;
    uint8_t *o = scratch;
    if (!to_string) {
      raw = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(cap));
      SET_VECTOR_ELT(result, i, raw);
      o = RAW(raw);
    }
    b64::TextDecoder d = b64::text_decoder(is_strict, alphabet);
    if (!b64::decode_piece(d, in, n, o, cap) || !b64::decode_finish(d, o)) {
      SEXP f = decode_failure(d, i);
      UNPROTECT(1);
      return f;
    }
    if (to_string) {
      int why = 0;
      SEXP s = decoded_string(o, d.length, &why);
      if (s == nullptr) {
        UNPROTECT(1);
        return failure(why, i, 0, 0);
      }
      SET_STRING_ELT(result, i, s);
    } else if (d.length != cap) {
      SEXP exact = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(d.length));
      memcpy(RAW(exact), o, d.length);
      SET_VECTOR_ELT(result, i, exact);
    }
  }
  UNPROTECT(1);
  return result;
}

namespace {

b64::EncodeOptions encode_options(SEXP url, SEXP padding, SEXP line_length,
                                  SEXP newline) {
  b64::EncodeOptions o;
  o.alphabet = alphabet_of(url);
  o.padding = Rf_asLogical(padding) == TRUE;
  o.line_length = static_cast<size_t>(Rf_asInteger(line_length));
  SEXP nl = STRING_ELT(newline, 0);
  o.newline = reinterpret_cast<const uint8_t *>(R_CHAR(nl));
  o.newline_size = static_cast<size_t>(LENGTH(nl));
  return o;
}

} // namespace

// A raw vector encodes to one text; a character vector or a list of raw
// vectors to one text per element (missing ones stay missing). The text is
// a string (as_string) or a raw vector. A string that would pass R's limit
// is not made: the result is then a failure naming its element.
SEXP b64_encode(SEXP x, SEXP url, SEXP padding, SEXP line_length,
                        SEXP newline, SEXP as_string) {
  const b64::EncodeOptions o = encode_options(url, padding, line_length, newline);
  const bool to_string = Rf_asLogical(as_string) == TRUE;
  const bool single = TYPEOF(x) == RAWSXP;
  if (single && !to_string) {
    const size_t n = static_cast<size_t>(XLENGTH(x));
    SEXP text = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(b64::encoded_text_size(n, o))));
    b64::encode_text(RAW(x), n, RAW(text), o);
    UNPROTECT(1);
    return text;
  }
  const R_xlen_t count = single ? 1 : XLENGTH(x);
  const bool strings = TYPEOF(x) == STRSXP;
  SEXP result = PROTECT(Rf_allocVector(to_string ? STRSXP : VECSXP, count));
  // Strings are made from a scratch buffer: on the stack for short texts
  // (an R allocation would cost as much as encoding a KiB), else one
  // R_alloc as large as the largest text met so far.
  char small[8192];
  char *scratch = small;
  size_t room = sizeof small;
  for (R_xlen_t i = 0; i < count; ++i) {
    // Each element read once (the accessors are calls: at 100,000 short
    // tokens they cost as much as the encoding).
    const SEXP e = single ? x : strings ? STRING_ELT(x, i) : VECTOR_ELT(x, i);
    if (e == NA_STRING || e == R_NilValue) {
      if (to_string) SET_STRING_ELT(result, i, NA_STRING);
      continue;
    }
    const size_t n = static_cast<size_t>(strings ? LENGTH(e) : XLENGTH(e));
    const uint8_t *in =
        strings ? reinterpret_cast<const uint8_t *>(R_CHAR(e)) : RAW(e);
    const size_t size = b64::encoded_text_size(n, o);
    if (to_string) {
      if (size > INT_MAX) {
        UNPROTECT(1);
        return failure(reason_string_too_long, i, 0, 0);
      }
      if (size > room) {
        room = size;
        scratch = R_alloc(room, 1);
      }
      b64::encode_text(in, n, reinterpret_cast<uint8_t *>(scratch), o);
      SET_STRING_ELT(result, i, Rf_mkCharLenCE(scratch, static_cast<int>(size), CE_NATIVE));
    } else {
      SEXP text = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(size));
      SET_VECTOR_ELT(result, i, text);
      b64::encode_text(in, n, RAW(text), o);
    }
  }
  UNPROTECT(1);
  return result;
}

// Streams (R/base64_stream.R reads and writes the connection, a chunk at a
// time): the decoder's state between chunks lives in a raw vector, so that
// groups, padding and whitespace may fall across chunks and a failure says
// where from the start of the stream.

SEXP b64_decoder(SEXP strict, SEXP url) {
  const b64::TextDecoder d = b64::text_decoder(Rf_asLogical(strict) == TRUE, alphabet_of(url));
  SEXP state = Rf_allocVector(RAWSXP, sizeof d);
  memcpy(RAW(state), &d, sizeof d);
  return state;
}

// The bytes of the next chunk of text (finish: the last one, maybe empty),
// or a failure.
SEXP b64_decode_chunk(SEXP state, SEXP chunk, SEXP finish) {
  b64::TextDecoder d;
  memcpy(&d, RAW(state), sizeof d);
  const size_t n = static_cast<size_t>(XLENGTH(chunk));
  const uint8_t *in = RAW(chunk);
  // The groups this chunk completes, with the characters a group begun
  // before it holds (whitespace counted, so that the room is exact for
  // clean and wrapped text alike), and at the end the last group's bytes.
  const size_t chars = static_cast<size_t>(d.have) + n - b64::count_space(in, n);
  const size_t cap = b64::decoded_size(Rf_asLogical(finish) == TRUE ? chars : chars - chars % 4);
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(cap)));
  d.length = 0;
  const bool ok = b64::decode_piece(d, in, n, RAW(out), cap) &&
                  (Rf_asLogical(finish) != TRUE || b64::decode_finish(d, RAW(out)));
  memcpy(RAW(state), &d, sizeof d);
  if (!ok) {
    UNPROTECT(1);
    return failure(static_cast<int>(d.reason), 0, d.error_at.from_start, d.error_byte);
  }
  SEXP result = out;
  if (d.length != cap) {
    // Padding, or a last group shorter than the room kept for it.
    result = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(d.length));
    memcpy(RAW(result), RAW(out), d.length);
  }
  UNPROTECT(1);
  return result;
}

// Streams from file to file (R/base64_stream.R opens both and closes them,
// also when this raises): read, coded and written here with two buffers of
// a chunk's size, so that nothing of R's is made a chunk at a time and
// memory stays the same whatever the size. An interrupt is taken between
// chunks (R_CheckUserInterrupt: it holds nothing but R_alloc memory).
// Returns NULL, or c(1, errno) when reading fails, c(2, errno) when
// writing does (decoding: or the failure of the text).

namespace {

// Fills buf; fewer than n bytes only at the end of the file; -errno.
ssize_t read_full(int fd, uint8_t *buf, size_t n) {
  size_t have = 0;
  while (have < n) {
    const ssize_t got = read(fd, buf + have, n - have);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    have += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(have);
}

// 0, or errno.
int write_all(int fd, const uint8_t *buf, size_t n) {
  while (n > 0) {
    const ssize_t put = write(fd, buf, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    buf += put;
    n -= static_cast<size_t>(put);
  }
  return 0;
}

SEXP io_failure(int side, int code) {
  SEXP r = Rf_allocVector(INTSXP, 2);
  INTEGER(r)[0] = side;
  INTEGER(r)[1] = code;
  return r;
}

} // namespace

// chunk is a multiple of 3, and of a line's bytes when wrapped, so that
// only the last chunk has padding; the lines of two chunks are joined with
// a newline.
SEXP b64_encode_fds(SEXP from, SEXP to, SEXP url, SEXP padding, SEXP line_length, SEXP newline,
                    SEXP chunk_bytes) {
  const b64::EncodeOptions o = encode_options(url, padding, line_length, newline);
  const int src = Rf_asInteger(from), dst = Rf_asInteger(to);
  const size_t chunk = static_cast<size_t>(Rf_asInteger(chunk_bytes));
  uint8_t *in = reinterpret_cast<uint8_t *>(R_alloc(chunk, 1));
  uint8_t *out =
      reinterpret_cast<uint8_t *>(R_alloc(o.newline_size + b64::encoded_text_size(chunk, o), 1));
  for (bool first = true;; first = false) {
    const ssize_t got = read_full(src, in, chunk);
    if (got < 0) return io_failure(1, static_cast<int>(-got));
    const size_t n = static_cast<size_t>(got);
    size_t at = 0;
    if (!first && n > 0 && o.line_length > 0) {
      memcpy(out, o.newline, o.newline_size);
      at = o.newline_size;
    }
    b64::encode_text(in, n, out + at, o);
    if (const int code = write_all(dst, out, at + b64::encoded_text_size(n, o))) {
      return io_failure(2, code);
    }
    if (n < chunk) break;
    R_CheckUserInterrupt();
  }
  return R_NilValue;
}

SEXP b64_decode_fds(SEXP from, SEXP to, SEXP strict, SEXP url, SEXP chunk_bytes) {
  const int src = Rf_asInteger(from), dst = Rf_asInteger(to);
  const size_t chunk = static_cast<size_t>(Rf_asInteger(chunk_bytes));
  uint8_t *in = reinterpret_cast<uint8_t *>(R_alloc(chunk, 1));
  // A chunk's characters and up to three of a group begun before it.
  const size_t cap = b64::decoded_size(chunk + 3) + 1;
  uint8_t *out = reinterpret_cast<uint8_t *>(R_alloc(cap, 1));
  b64::TextDecoder d = b64::text_decoder(Rf_asLogical(strict) == TRUE, alphabet_of(url));
  for (;;) {
    const ssize_t got = read_full(src, in, chunk);
    if (got < 0) return io_failure(1, static_cast<int>(-got));
    const size_t n = static_cast<size_t>(got);
    d.length = 0;
    if (!b64::decode_piece(d, in, n, out, cap) || (n < chunk && !b64::decode_finish(d, out))) {
      return failure(static_cast<int>(d.reason), 0, d.error_at.from_start, d.error_byte);
    }
    if (const int code = write_all(dst, out, d.length)) return io_failure(2, code);
    if (n < chunk) break;
    R_CheckUserInterrupt();
  }
  return R_NilValue;
}

// Whether every element of a list is a raw vector or NULL (the texts that
// base64_encode() and base64_decode(each = TRUE) take), in one pass rather
// than an R closure per element.
SEXP b64_raw_list(SEXP x) {
  const R_xlen_t n = XLENGTH(x);
  for (R_xlen_t i = 0; i < n; ++i) {
    const SEXP e = VECTOR_ELT(x, i);
    if (e != R_NilValue && TYPEOF(e) != RAWSXP) return Rf_ScalarLogical(FALSE);
  }
  return Rf_ScalarLogical(TRUE);
}
