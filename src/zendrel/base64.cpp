// base64 for the package's R functions: whole texts (R/base64.R) and
// streams (R/base64_stream.R). The R code checks the arguments; these
// routines raise no error of their own: a text that does not decode, a
// string too long, or a read or write that fails gives back a failure
// (seam.h) that says why and where, and the R code words it. The
// stream loops take interrupts between chunks (R_CheckUserInterrupt), when
// they hold nothing but R memory, so nothing is left behind by a jump.

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "zendrel/routines.h"
#include "zendrel/seam.h"

#include "codec/base64.h"
#include "codec/base64_text.h"
#include "codec/utf8.h"
#include "common/fd_helpers.h"

namespace b64 = zendrel::base64;
namespace seam = zendrel::seam;
namespace failure_of = zendrel::seam::failure;

namespace {

// The R functions' `alphabet` ("base64" or "base64url") and `output`
// ("raw" or "string") arguments, passed on as they were checked.
b64::Alphabet alphabet_of(SEXP alphabet) {
  return strcmp(R_CHAR(STRING_ELT(alphabet, 0)), "base64url") == 0 ? b64::Alphabet::url
                                                                  : b64::Alphabet::standard;
}

bool as_string(SEXP output) { return strcmp(R_CHAR(STRING_ELT(output, 0)), "string") == 0; }

// Why a text could not be decoded or encoded: the failure (seam.h) with
// the element and the offset (0-based here) and the byte.
SEXP failure(const char *reason, R_xlen_t element, size_t offset, int byte) {
  return seam::failure_value(reason, 0, static_cast<double>(element) + 1,
                             static_cast<double>(offset) + 1, byte);
}

SEXP decode_failure(const b64::TextDecoder &d, R_xlen_t element) {
  return failure(b64::reason_name(d.reason), element, d.error_at.offset, d.error_byte);
}

// A string of decoded bytes: marked UTF-8 when they are UTF-8 (plain ASCII
// is then left unmarked by R), else "bytes", so that R never takes them for
// text of another encoding. Returns nullptr when they cannot be a string.
SEXP decoded_string(const uint8_t *bytes, size_t n, const char **why) {
  if (n > INT_MAX) {
    *why = failure_of::name(failure_of::string_too_long);
    return nullptr;
  }
  if (memchr(bytes, 0, n) != nullptr) {
    *why = failure_of::name(failure_of::nul_in_string);
    return nullptr;
  }
  const cetype_t enc = zendrel::utf8::valid(bytes, n) ? CE_UTF8 : CE_BYTES;
  return Rf_mkCharLenCE(reinterpret_cast<const char *>(bytes),
                        static_cast<int>(n), enc);
}

// A raw vector of the first n bytes of buf, which is `room` long.
SEXP exact(SEXP buf, size_t n, size_t room) {
  if (n == room) return buf;
  SEXP r = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(n));
  memcpy(RAW(r), RAW(buf), n);
  return r;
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
namespace {

// The text to decode: a raw vector, or the strings of a character vector
// (one piece each).
struct Pieces {
  SEXP x;
  bool lines;
  R_xlen_t count;
  const uint8_t *at(R_xlen_t i, size_t *n) const {
    if (lines) return piece_bytes(x, i, n);
    *n = static_cast<size_t>(XLENGTH(x));
    return static_cast<const uint8_t *>(RAW(x));
  }
};

Pieces pieces_of(SEXP x) {
  const bool lines = TYPEOF(x) == STRSXP;
  return Pieces{x, lines, lines ? XLENGTH(x) : 1};
}

// Room for the decoded bytes, the whitespace of every piece counted.
size_t counted_room(const Pieces &p) {
  size_t total = 0, last_n = 0, spaces = 0;
  const uint8_t *last = nullptr;
  for (R_xlen_t i = 0; i < p.count; ++i) {
    last = p.at(i, &last_n);
    spaces += b64::count_space(last, last_n);
    total += last_n;
  }
  return last == nullptr ? 0 : b64::decoded_capacity(total, spaces, last, last_n);
}

// Room for the decoded bytes, so that the result is allocated once at its
// exact size, whatever line breaks the text holds. Text with no whitespace
// in its first 256 bytes is taken to have none (wrapped text breaks its
// lines sooner; a pass over clean text would cost a fifth of decoding it,
// a small one most of the rest); if it has some after all, the result is
// copied to its size afterwards. One text that starts in lines of one
// length and break is taken to go on so to its end (*guessed): a count of
// its whitespace would cost half of decoding it. Other text has its
// whitespace counted.
size_t decode_room(const Pieces &p, bool *guessed) {
  *guessed = false;
  constexpr size_t sample = 1 << 8;
  size_t total = 0, last_n = 0, spaces = 0;
  const uint8_t *last = nullptr;
  for (R_xlen_t i = 0; i < p.count; ++i) {
    last = p.at(i, &last_n);
    if (total < sample) {
      spaces += b64::count_space(last, last_n < sample - total ? last_n : sample - total);
    }
    total += last_n;
  }
  size_t wrapped = 0;
  if (spaces > 0 && p.count == 1 && b64::wrapped_capacity(last, last_n, &wrapped)) {
    *guessed = true;
    return wrapped;
  }
  return spaces > 0 ? counted_room(p) : last == nullptr ? 0 : b64::decoded_capacity(total, 0, last, last_n);
}

// The decoded bytes (the first `length` of out, which has room for cap) as
// R gets them: one string, or a raw vector of exactly their length
// (whitespace past the first 64 KiB, or padding that ended a piece before
// the last, may have made them shorter than the room); or a failure.
SEXP decoded_value(SEXP out, size_t length, size_t cap, bool to_string) {
  if (!to_string) return exact(out, length, cap);
  const char *why = nullptr;
  SEXP s = decoded_string(RAW(out), length, &why);
  return s == nullptr ? failure(why, 0, 0, 0) : Rf_ScalarString(s);
}

} // namespace

SEXP b64_decode(SEXP x, SEXP strict, SEXP alphabet, SEXP output) {
  const Pieces p = pieces_of(x);
  bool guessed = false;
  size_t cap = decode_room(p, &guessed);
  b64::TextDecoder d;
  SEXP out;
  bool ok;
  for (;;) {
    d = b64::text_decoder(Rf_asLogical(strict) == TRUE, alphabet_of(alphabet));
    out = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(cap)));
    uint8_t *o = RAW(out);
    ok = true;
    for (R_xlen_t i = 0; ok && i < p.count; ++i) {
      size_t n;
      const uint8_t *in = p.at(i, &n);
      ok = b64::decode_piece(d, in, n, o, cap);
    }
    // The bytes of an open group, for a room that was guessed.
    if (ok && d.have >= 2 && cap - d.length < static_cast<size_t>(d.have - 1)) d.out_of_room = true;
    ok = ok && !d.out_of_room && b64::decode_finish(d, o);
    // Lines that were not all like the first: decoded again into a room
    // with their whitespace counted.
    if (ok || !d.out_of_room || !guessed) break;
    UNPROTECT(1);
    guessed = false;
    cap = counted_room(p);
  }
  SEXP result = ok ? decoded_value(out, d.length, cap, as_string(output))
                   : decode_failure(d, d.error_at.piece);
  UNPROTECT(1);
  return result;
}

// base64_decode(x) with every option at its default: a raw vector or one
// string (not NA) is decoded; anything else gives NULL, for the R function
// to check in full.
SEXP b64_decode_default(SEXP x) {
  const bool one_text = TYPEOF(x) == RAWSXP ||
                        (TYPEOF(x) == STRSXP && XLENGTH(x) == 1 && STRING_ELT(x, 0) != NA_STRING);
  if (!one_text) return R_NilValue;
  SEXP strict = PROTECT(Rf_ScalarLogical(FALSE));
  SEXP alphabet = PROTECT(Rf_mkString("base64"));
  SEXP output = PROTECT(Rf_mkString("raw"));
  SEXP r = b64_decode(x, strict, alphabet, output);
  UNPROTECT(3);
  return r;
}

// Many texts, each element of a character vector or a list of raw vectors
// one text: a character vector (output = "string") or a list of raw
// vectors back, missing elements staying missing.
SEXP b64_decode_each(SEXP x, SEXP strict, SEXP alphabet, SEXP output) {
  const R_xlen_t count = XLENGTH(x);
  const bool to_string = as_string(output);
  const bool is_strict = Rf_asLogical(strict) == TRUE;
  const b64::Alphabet chars = alphabet_of(alphabet);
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
    b64::TextDecoder d = b64::text_decoder(is_strict, chars);
    if (!b64::decode_piece(d, in, n, o, cap) || !b64::decode_finish(d, o)) {
      SEXP f = decode_failure(d, i);
      UNPROTECT(1);
      return f;
    }
    if (to_string) {
      const char *why = nullptr;
      SEXP s = decoded_string(o, d.length, &why);
      if (s == nullptr) {
        UNPROTECT(1);
        return failure(why, i, 0, 0);
      }
      SET_STRING_ELT(result, i, s);
    } else if (d.length != cap) {
      SET_VECTOR_ELT(result, i, exact(raw, d.length, cap));
    }
  }
  UNPROTECT(1);
  return result;
}

namespace {

b64::EncodeOptions encode_options(SEXP alphabet, SEXP padding, SEXP line_length,
                                  SEXP newline) {
  b64::EncodeOptions o;
  o.alphabet = alphabet_of(alphabet);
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
// a string (output = "string") or a raw vector. A string that would pass
// R's limit is not made: the result is then a failure naming its element.
SEXP b64_encode(SEXP x, SEXP alphabet, SEXP padding, SEXP line_length, SEXP newline,
                SEXP output) {
  const b64::EncodeOptions o = encode_options(alphabet, padding, line_length, newline);
  const bool to_string = as_string(output);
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
        return failure(failure_of::name(failure_of::string_too_long), i, 0, 0);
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

// Streams (R/base64_stream.R): files and connections coded a chunk at a
// time by one coder, whose state lives in a raw vector between calls. The
// chunks come from a descriptor read here or from R (a raw vector, or
// lines of a text-mode connection), and go to a descriptor written here or
// back to R. An interrupt is taken between chunks (R_CheckUserInterrupt:
// nothing is held but R memory and the state, which stays whole).

namespace {

struct Stream {
  bool encode;
  // Encoding: the text ends with a newline (one written to a file).
  bool final_newline;
  // Decoding: whether the text met so far holds a PEM BEGIN line (looked
  // for in the first chunk), so that a failure can say it is PEM; and
  // whether lines of a text-mode connection have been fed yet (a line
  // break stands between lines, not after the last).
  bool looked;
  bool armored;
  bool lines_fed;
  // A value filled from a regular file: bytes of the file still to read,
  // and bytes of the result written.
  size_t left;
  size_t filled;
  b64::TextDecoder decoder;
  b64::TextEncoder encoder;
};

constexpr char pem_begin[] = "-----BEGIN ";

// Looks for a PEM BEGIN line in the first chunk of a text.
void look_for_armor(Stream &s, const uint8_t *in, size_t n) {
  if (s.looked || s.encode) return;
  s.looked = true;
  s.armored = memmem(in, n, pem_begin, sizeof pem_begin - 1) != nullptr;
}

// Failures of reading or writing (code: the system's error number), or
// of a file that changed while it was read into a value of the size it
// had; the R code names the file.
SEXP io_failure(failure_of::Code why, int code) { return seam::failure_value(why, code); }

// The stream in state, with the newline pointed at this call's string (a
// pointer into R memory is not kept between calls).
Stream *stream_of(SEXP state, SEXP newline) {
  Stream *s = reinterpret_cast<Stream *>(RAW(state));
  SEXP nl = STRING_ELT(newline, 0);
  s->encoder.options.newline = reinterpret_cast<const uint8_t *>(R_CHAR(nl));
  return s;
}

using zendrel::read_full;
using zendrel::write_all;

// Room for the coded bytes of a chunk of n bytes, `chars` of them not
// whitespace (decoding).
size_t chunk_out_room(const Stream &s, size_t n, size_t chars, bool last) {
  if (!s.encode) return b64::chunk_room(s.decoder, chars, last);
  return b64::encode_chunk_size(s.encoder, n, last) +
         (last && s.final_newline ? s.encoder.options.newline_size : 0);
}

// Codes one chunk into out (chunk_out_room bytes): the bytes written, or
// false with the decoder saying why.
bool code_chunk(Stream &s, const uint8_t *in, size_t n, bool last, uint8_t *out, size_t room,
                size_t *written) {
  if (!s.encode) {
    if (!b64::decode_chunk(s.decoder, in, n, last, out, room)) return false;
    *written = s.decoder.length;
    return true;
  }
  const size_t chars = b64::encode_chunk_size(s.encoder, n, last);
  b64::encode_chunk(s.encoder, in, n, last, out);
  *written = chars;
  const b64::EncodeOptions &o = s.encoder.options;
  if (last && s.final_newline && (chars > 0 || s.encoder.groups > 0)) {
    memcpy(out + chars, o.newline, o.newline_size);
    *written += o.newline_size;
  }
  return true;
}

// A wrong byte of the text, at its offset from the start of the stream;
// element 1 when the text is PEM armor (for the R code to say so).
SEXP text_failure(const Stream &s) {
  return failure(b64::reason_name(s.decoder.reason), s.armored ? 1 : 0,
                 s.decoder.error_at.from_start, s.decoder.error_byte);
}

} // namespace

SEXP b64_stream(SEXP encode, SEXP strict, SEXP alphabet, SEXP padding, SEXP line_length,
                SEXP newline, SEXP final_newline) {
  SEXP state = PROTECT(Rf_allocVector(RAWSXP, sizeof(Stream)));
  Stream *s = new (RAW(state)) Stream();
  s->encode = Rf_asLogical(encode) == TRUE;
  s->final_newline = Rf_asLogical(final_newline) == TRUE;
  s->decoder = b64::text_decoder(Rf_asLogical(strict) == TRUE, alphabet_of(alphabet));
  s->encoder = b64::text_encoder(encode_options(alphabet, padding, line_length, newline));
  UNPROTECT(1);
  return state;
}

// One chunk from R: a raw vector, or the lines of a text-mode connection
// (each read as its text and a newline). Its coded bytes go to descriptor
// `to` (NULL back), or come back as a raw vector when `to` is -1; or a
// failure.
SEXP b64_stream_chunk(SEXP state, SEXP chunk, SEXP last_, SEXP to, SEXP newline) {
  Stream *s = stream_of(state, newline);
  const bool last = Rf_asLogical(last_) == TRUE;
  const bool lines = TYPEOF(chunk) == STRSXP;
  const R_xlen_t pieces = lines ? XLENGTH(chunk) : 1;
  size_t n = 0, chars = 0;
  for (R_xlen_t i = 0; i < pieces; ++i) {
    size_t k;
    const uint8_t *p = lines ? piece_bytes(chunk, i, &k) : RAW(chunk);
    if (!lines) k = static_cast<size_t>(XLENGTH(chunk));
    n += k + (lines ? 1 : 0);
    if (!s->encode) chars += k - b64::count_space(p, k);
  }
  const size_t room = chunk_out_room(*s, n, chars, last);
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(room)));
  size_t written = 0;
  bool ok = true;
  if (!lines) {
    look_for_armor(*s, RAW(chunk), n);
    ok = code_chunk(*s, RAW(chunk), n, last, RAW(out), room, &written);
  } else if (s->encode) {
    // The lines and their newlines, one after the other, as one chunk.
    uint8_t *o = RAW(out);
    static const uint8_t lf = '\n';
    for (R_xlen_t i = 0; i < pieces; ++i) {
      size_t k, a, b;
      const uint8_t *p = piece_bytes(chunk, i, &k);
      code_chunk(*s, p, k, false, o, room, &a);
      code_chunk(*s, &lf, 1, false, o + a, room, &b);
      o += a + b;
    }
    size_t end = 0;
    if (last) code_chunk(*s, nullptr, 0, true, o, room, &end);
    written = static_cast<size_t>(o - RAW(out)) + end;
  } else {
    s->decoder.length = 0;
    static const uint8_t lf = '\n';
    for (R_xlen_t i = 0; ok && i < pieces; ++i) {
      size_t k;
      const uint8_t *p = piece_bytes(chunk, i, &k);
      if (!s->looked && k >= sizeof pem_begin - 1 && memcmp(p, pem_begin, sizeof pem_begin - 1) == 0) {
        s->armored = true;
      }
      // The line break between two lines is in the text; one after the
      // last line may not be (strict = TRUE decodes a one-line text).
      if (s->lines_fed) ok = b64::decode_piece(s->decoder, &lf, 1, RAW(out), room);
      s->lines_fed = true;
      ok = ok && b64::decode_piece(s->decoder, p, k, RAW(out), room);
    }
    s->looked = true;
    ok = ok && (!last || b64::decode_finish(s->decoder, RAW(out)));
    written = s->decoder.length;
  }
  if (!ok) {
    UNPROTECT(1);
    return text_failure(*s);
  }
  const int fd = Rf_asInteger(to);
  if (fd < 0) {
    SEXP result = exact(out, written, room);
    UNPROTECT(1);
    return result;
  }
  const int code = write_all(fd, RAW(out), written);
  UNPROTECT(1);
  return code < 0 ? io_failure(failure_of::no_write, -code) : R_NilValue;
}

// Chunks read from descriptor `from`: with `to` a descriptor, every chunk
// to the end of the input, coded and written there (NULL back); with `to`
// -1, the next chunk's coded bytes, list(bytes, last). Or a failure.
SEXP b64_stream_fd(SEXP state, SEXP from, SEXP to, SEXP newline, SEXP chunk_bytes) {
  Stream *s = stream_of(state, newline);
  const int src = Rf_asInteger(from), dst = Rf_asInteger(to);
  const size_t chunk = static_cast<size_t>(Rf_asInteger(chunk_bytes));
  uint8_t *in = reinterpret_cast<uint8_t *>(R_alloc(chunk, 1));
  // Room for any chunk: every byte a character, and the characters of a
  // group begun before it (decoding), or a line break per line and the
  // bytes held from before (encoding).
  const size_t room = s->encode ? b64::encoded_size(chunk + 2) +
                                      (chunk / 3 + 2) * s->encoder.options.newline_size
                                : b64::decoded_size(chunk + 3) + 1;
  uint8_t *out = reinterpret_cast<uint8_t *>(R_alloc(room, 1));
  for (;;) {
    const ssize_t got = read_full(src, in, chunk);
    if (got < 0) return io_failure(failure_of::no_read, static_cast<int>(-got));
    const size_t n = static_cast<size_t>(got);
    const bool last = n < chunk;
    size_t written = 0;
    look_for_armor(*s, in, n);
    if (!code_chunk(*s, in, n, last, out, room, &written)) return text_failure(*s);
    if (dst < 0) {
      static const char *fields[] = {"bytes", "last", ""};
      SEXP r = PROTECT(Rf_mkNamed(VECSXP, fields));
      SEXP bytes = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(written));
      SET_VECTOR_ELT(r, 0, bytes);
      memcpy(RAW(bytes), out, written);
      SET_VECTOR_ELT(r, 1, Rf_ScalarLogical(last));
      UNPROTECT(1);
      return r;
    }
    if (const int code = write_all(dst, out, written)) {
      return io_failure(failure_of::no_write, -code);
    }
    if (last) return R_NilValue;
    R_CheckUserInterrupt();
  }
}


namespace {

// Scratch of at least n bytes, kept between calls (one per use, `which`);
// nullptr if there is no memory for it.
uint8_t *kept_scratch(int which, size_t n) {
  static uint8_t *buf[2] = {nullptr, nullptr};
  static size_t size[2] = {0, 0};
  if (n > size[which]) {
    void *grown = realloc(buf[which], n);
    if (grown == nullptr) return nullptr;
    buf[which] = static_cast<uint8_t *>(grown);
    size[which] = n;
  }
  return buf[which];
}

uint8_t *slice_scratch(size_t n) { return kept_scratch(0, n); }

} // namespace

// Bytes [from, from + n) of raw vector x as one chunk of the stream (a
// value encoded to a file or connection a chunk at a time, so that memory
// stays at its own size and a chunk): written to descriptor `to` (NULL
// back), or back as a raw vector when `to` is -1; or a failure.
SEXP b64_stream_slice(SEXP state, SEXP x, SEXP from_, SEXP n_, SEXP last_, SEXP to,
                      SEXP newline) {
  Stream *s = stream_of(state, newline);
  const size_t from = static_cast<size_t>(Rf_asReal(from_));
  const size_t n = static_cast<size_t>(Rf_asReal(n_));
  const bool last = Rf_asLogical(last_) == TRUE;
  const uint8_t *in = RAW(x) + from;
  const size_t chars = s->encode ? 0 : n - b64::count_space(in, n);
  const size_t room = chunk_out_room(*s, n, chars, last);
  const int fd = Rf_asInteger(to);
  size_t written = 0;
  look_for_armor(*s, in, n);
  if (fd >= 0) {
    // One scratch buffer for every call, kept (never R memory, which
    // would leave a chunk of garbage per call: half a GiB before R
    // collects, encoding a GiB to a file).
    uint8_t *out = slice_scratch(room);
    if (out == nullptr) return io_failure(failure_of::no_write, ENOMEM);
    if (!code_chunk(*s, in, n, last, out, room, &written)) return text_failure(*s);
    const int code = write_all(fd, out, written);
    return code < 0 ? io_failure(failure_of::no_write, -code) : R_NilValue;
  }
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(room)));
  SEXP result = code_chunk(*s, in, n, last, RAW(out), room, &written) ? exact(out, written, room)
                                                                       : text_failure(*s);
  UNPROTECT(1);
  return result;
}


// The result of a stream read from a regular file, built in memory at its
// exact size: b64_stream_value_room() gives its size (counting the
// whitespace first, when decoding), the R code makes a raw vector of that
// size (raw_uninitialised) and b64_stream_value_fill() codes one chunk at
// a time into it, so that an interrupt between calls finds nothing held;
// b64_stream_value_end() gives it as R takes it.

// The size, or NULL for a descriptor that is not a regular file (whose
// result the R code gathers in chunks), or a failure.
SEXP b64_stream_value_room(SEXP state, SEXP from, SEXP newline, SEXP chunk_bytes) {
  Stream *s = stream_of(state, newline);
  const int src = Rf_asInteger(from);
  struct stat st;
  if (fstat(src, &st) != 0) return io_failure(failure_of::no_read, errno);
  if (!S_ISREG(st.st_mode)) return R_NilValue;
  const off_t start = lseek(src, 0, SEEK_CUR);
  if (start < 0) return R_NilValue;
  const size_t size = st.st_size > start ? static_cast<size_t>(st.st_size - start) : 0;
  // Files of /proc and /sys say 0 and are read to their end.
  if (size == 0) return R_NilValue;
  s->left = size;
  s->filled = 0;
  if (s->encode) return Rf_ScalarReal(static_cast<double>(b64::encoded_text_size(size, s->encoder.options)));
  const size_t chunk = static_cast<size_t>(Rf_asInteger(chunk_bytes));
  uint8_t *in = reinterpret_cast<uint8_t *>(R_alloc(chunk, 1));
  size_t spaces = 0;
  for (size_t at = 0; at < size;) {
    const size_t want = size - at < chunk ? size - at : chunk;
    const ssize_t got = read_full(src, in, want, start + static_cast<off_t>(at));
    if (got < 0) return io_failure(failure_of::no_read, static_cast<int>(-got));
    if (got == 0) break;
    spaces += b64::count_space(in, static_cast<size_t>(got));
    at += static_cast<size_t>(got);
    R_CheckUserInterrupt();
  }
  // The end of the text, for its padding.
  uint8_t tail[64];
  const size_t tail_n = size < sizeof tail ? size : sizeof tail;
  const ssize_t got = read_full(src, tail, tail_n, start + static_cast<off_t>(size - tail_n));
  if (got < 0) return io_failure(failure_of::no_read, static_cast<int>(-got));
  return Rf_ScalarReal(static_cast<double>(b64::decoded_capacity(size, spaces, tail, static_cast<size_t>(got))));
}

// A raw vector of n bytes, not set to zero (all of it is written before R
// reads it).
SEXP raw_uninitialised(SEXP n) {
  return Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(Rf_asReal(n)));
}

// Codes the next chunk of the file into `out` (of the size that
// b64_stream_value_room gave): TRUE at the end, FALSE before, or a failure.
// The bytes read are those counted, even if the file grows; room is
// checked before each chunk, so that a file that changed since its
// whitespace was counted cannot write past the end.
SEXP b64_stream_value_fill(SEXP state, SEXP from, SEXP out, SEXP newline, SEXP chunk_bytes) {
  Stream *s = stream_of(state, newline);
  const size_t chunk = static_cast<size_t>(Rf_asInteger(chunk_bytes));
  const size_t cap = static_cast<size_t>(XLENGTH(out));
  // Kept between calls: a chunk of R memory per call would be garbage
  // that R collects only once the heap has grown by a third of the result.
  uint8_t *in = kept_scratch(1, chunk);
  if (in == nullptr) return io_failure(failure_of::no_read, ENOMEM);
  uint8_t *o = RAW(out);
  const size_t want = s->left < chunk ? s->left : chunk;
  const ssize_t got = read_full(Rf_asInteger(from), in, want);
  if (got < 0) return io_failure(failure_of::no_read, static_cast<int>(-got));
  const size_t n = static_cast<size_t>(got);
  s->left -= n;
  const bool last = n < want || s->left == 0;
  look_for_armor(*s, in, n);
  if (s->encode) {
    const size_t chars = b64::encode_chunk_size(s->encoder, n, last);
    if (s->filled + chars > cap) return io_failure(failure_of::changed, 0);
    b64::encode_chunk(s->encoder, in, n, last, o + s->filled);
    s->filled += chars;
  } else {
    // Whitespace and padding make no bytes; they are counted only near
    // the end, where the room is tight.
    if (s->decoder.length + b64::chunk_room(s->decoder, n, last) > cap) {
      size_t others = b64::count_space(in, n);
      for (size_t k = 0; k < n; ++k) others += in[k] == '=';
      if (s->decoder.length + b64::chunk_room(s->decoder, n - others, last) > cap) {
        return io_failure(failure_of::changed, 0);
      }
    }
    if (!b64::decode_piece(s->decoder, in, n, o, cap) || (last && !b64::decode_finish(s->decoder, o))) {
      return text_failure(*s);
    }
    s->filled = s->decoder.length;
  }
  return Rf_ScalarLogical(last);
}

// The filled result: a raw vector of its exact length, or one string.
SEXP b64_stream_value_end(SEXP state, SEXP out, SEXP output) {
  const Stream *s = reinterpret_cast<const Stream *>(RAW(state));
  const size_t n = s->filled;
  if (!as_string(output)) return exact(out, n, static_cast<size_t>(XLENGTH(out)));
  if (n > INT_MAX) return failure(failure_of::name(failure_of::string_too_long), 0, 0, 0);
  return Rf_ScalarString(Rf_mkCharLenCE(reinterpret_cast<const char *>(RAW(out)),
                                        static_cast<int>(n), CE_NATIVE));
}

// Whether every element of a list is a raw vector or NULL (the texts that
// base64_encode() and base64_decode(each = TRUE) take), in one pass rather
// than an R closure per element.
SEXP b64_is_raw_list(SEXP x) {
  const R_xlen_t n = XLENGTH(x);
  for (R_xlen_t i = 0; i < n; ++i) {
    const SEXP e = VECTOR_ELT(x, i);
    if (e != R_NilValue && TYPEOF(e) != RAWSXP) return Rf_ScalarLogical(FALSE);
  }
  return Rf_ScalarLogical(TRUE);
}
