// PEM (RFC 7468) for R/pem.R: the blocks of a text found and decoded in
// one pass over its bytes, at the codec's speed. Parsing is the RFC's lax
// kind: text before, between and after blocks is skipped, lines may end in
// CRLF and carry trailing whitespace, and the base64 inside is decoded as
// base64_decode() decodes by default (whitespace skipped); RFC 1421
// headers (Proc-Type, DEK-Info) after the BEGIN line are kept as text. It
// is strict where a mistake would go unseen: an END line whose label is
// not the BEGIN line's, a BEGIN line inside a block, an END line outside
// one, a block that never ends. Failures come back as values (seam.h: a
// reason of the armor's or of the codec, the block, the offset), for the
// R code to word.

#include <limits.h>
#include <string.h>

#include "codec/base64.h"
#include "codec/base64_text.h"
#include "zendrel/routines.h"
#include "zendrel/seam.h"

namespace b64 = zendrel::base64;
namespace failure = zendrel::seam::failure;

namespace {

// The name of a reason of seam.h, as a Scan holds it (the codec's are
// names too).
const char *named(failure::Code why) { return failure::name(why); }

constexpr char begin_mark[] = "-----BEGIN ";
constexpr char end_mark[] = "-----END ";
constexpr char dashes[] = "-----";
constexpr size_t begin_size = sizeof begin_mark - 1, end_size = sizeof end_mark - 1,
                 dashes_size = sizeof dashes - 1;

struct Span {
  size_t from = 0, to = 0;
  size_t size() const { return to - from; }
};

struct Block {
  Span label, headers, body;
};

struct Scan {
  const char *reason = nullptr;
  size_t at = 0;
  size_t block = 0;
  int byte = 0;
};

bool blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// A line's text without its leading and trailing whitespace.
Span trimmed(const uint8_t *t, size_t from, size_t to) {
  while (from < to && blank(t[from])) ++from;
  while (to > from && blank(t[to - 1])) --to;
  return Span{from, to};
}

bool starts(const uint8_t *t, Span s, const char *mark, size_t n) {
  return s.size() >= n && memcmp(t + s.from, mark, n) == 0;
}

// The label of an armor line (BEGIN or END, mark of size n), or false when
// the line is not one.
bool armor_label(const uint8_t *t, Span line, const char *mark, size_t n, Span *label) {
  if (!starts(t, line, mark, n) || line.size() < n + dashes_size ||
      memcmp(t + line.to - dashes_size, dashes, dashes_size) != 0) {
    return false;
  }
  *label = Span{line.from + n, line.to - dashes_size};
  return true;
}

// RFC 7468's label: printable ASCII, single spaces or hyphens only between
// other characters.
bool good_label(const uint8_t *t, Span l) {
  for (size_t k = l.from; k < l.to; ++k) {
    const uint8_t c = t[k];
    if (c < 0x20 || c > 0x7e) return false;
    if (c == ' ' || c == '-') {
      if (k == l.from || k + 1 == l.to) return false;
      if (t[k + 1] == ' ' || t[k + 1] == '-') return false;
    }
  }
  return true;
}

bool same_label(const uint8_t *t, Span a, Span b) {
  return a.size() == b.size() && memcmp(t + a.from, t + b.from, a.size()) == 0;
}

// Finds each block of t[0, n) in order, calling visit(index, block) for
// each until it returns false; the first fault of the armor, if any.
template <typename Visit> Scan scan(const uint8_t *t, size_t n, Visit visit) {
  Scan result;
  bool inside = false, in_headers = false, first_line = false;
  Block block;
  size_t begun_at = 0, count = 0;
  for (size_t at = 0; at < n;) {
    if (inside && !first_line && !in_headers) {
      // Base64 holds no '-': the next line of the block that matters is
      // the one with the next '-' in it.
      const uint8_t *dash = static_cast<const uint8_t *>(memchr(t + at, '-', n - at));
      if (dash == nullptr) break;
      size_t start = static_cast<size_t>(dash - t);
      while (start > at && t[start - 1] != '\n') --start;
      at = start;
    }
    const uint8_t *nl = static_cast<const uint8_t *>(memchr(t + at, '\n', n - at));
    const size_t end = nl ? static_cast<size_t>(nl - t) : n;
    const size_t next = nl ? end + 1 : n;
    const Span line = trimmed(t, at, end);
    Span label;
    if (!inside) {
      if (armor_label(t, line, begin_mark, begin_size, &label)) {
        if (!good_label(t, label)) return Scan{named(failure::pem_bad_label), line.from, count};
        inside = first_line = true;
        in_headers = false;
        begun_at = line.from;
        block = Block();
        block.label = label;
        block.body = Span{next, next};
      } else if (armor_label(t, line, end_mark, end_size, &label)) {
        return Scan{named(failure::pem_end_outside), line.from, count};
      }
    } else if (armor_label(t, line, end_mark, end_size, &label)) {
      if (in_headers) return Scan{named(failure::pem_headers_open), block.headers.from, count};
      if (!same_label(t, label, block.label)) {
        return Scan{named(failure::pem_label_mismatch), line.from, count};
      }
      block.body.to = at;
      if (!visit(count, block)) return result;
      ++count;
      inside = false;
    } else if (armor_label(t, line, begin_mark, begin_size, &label)) {
      return Scan{named(failure::pem_begin_inside), line.from, count};
    } else if (first_line) {
      first_line = false;
      // Headers (RFC 1421) come first and hold a colon, which base64 never
      // does; an empty line ends them.
      if (memchr(t + line.from, ':', line.size()) != nullptr) {
        in_headers = true;
        block.headers = Span{at, end};
      } else {
        block.body.from = at;
      }
    } else if (in_headers) {
      if (line.size() == 0) {
        in_headers = false;
        block.body.from = next;
      } else {
        block.headers.to = end;
      }
    }
    at = next;
  }
  if (inside) return Scan{named(failure::pem_no_end), begun_at, count};
  result.block = count;
  return result;
}

// The failure (seam.h): the block as `at`, the offset in the text as
// `position`.
SEXP scan_failure(const Scan &s) {
  return zendrel::seam::failure_value(s.reason, 0, static_cast<double>(s.block) + 1,
                                      static_cast<double>(s.at) + 1, s.byte);
}

SEXP span_string(const uint8_t *t, Span s) {
  return Rf_mkCharLenCE(reinterpret_cast<const char *>(t + s.from), static_cast<int>(s.size()),
                        CE_NATIVE);
}

} // namespace

// The blocks of the text in raw vector x: a list with one element per
// block, list(label, headers, bytes) (headers: their text as it stands,
// "" when there are none); or a failure (the decoded bytes of a block are
// wrong: a codec reason, at the offset in x of the wrong byte).
SEXP pem_decode_text(SEXP x) {
  const uint8_t *t = RAW(x);
  const size_t n = static_cast<size_t>(XLENGTH(x));
  const Scan counted = scan(t, n, [](size_t, const Block &) { return true; });
  if (counted.reason != nullptr) return scan_failure(counted);
  SEXP blocks = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(counted.block)));
  // Blocks without headers share one empty named vector; the R code parses
  // the others, whose numbers are kept as attribute "with_headers".
  SEXP none = PROTECT(Rf_allocVector(STRSXP, 0));
  Rf_setAttrib(none, R_NamesSymbol, Rf_allocVector(STRSXP, 0));
  size_t with_headers = 0;
  Scan bad;
  scan(t, n, [&](size_t i, const Block &b) {
    static const char *fields[] = {"label", "headers", "bytes", ""};
    SEXP one = Rf_mkNamed(VECSXP, fields);
    SET_VECTOR_ELT(blocks, static_cast<R_xlen_t>(i), one);
    SET_VECTOR_ELT(one, 0, Rf_ScalarString(span_string(t, b.label)));
    if (b.headers.size() > 0) {
      SET_VECTOR_ELT(one, 1, Rf_ScalarString(span_string(t, b.headers)));
      ++with_headers;
    } else {
      SET_VECTOR_ELT(one, 1, none);
    }
    const uint8_t *in = t + b.body.from;
    const size_t size = b.body.size();
    const size_t cap = b64::decoded_room(in, size);
    SEXP bytes = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(cap));
    SET_VECTOR_ELT(one, 2, bytes);
    b64::TextDecoder d = b64::text_decoder(false, b64::Alphabet::standard);
    if (!b64::decode_piece(d, in, size, RAW(bytes), cap) || !b64::decode_finish(d, RAW(bytes))) {
      bad = Scan{b64::reason_name(d.reason), b.body.from + d.error_at.offset, i, d.error_byte};
      return false;
    }
    if (d.length != cap) {
      SEXP exact = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(d.length));
      memcpy(RAW(exact), RAW(bytes), d.length);
      SET_VECTOR_ELT(one, 2, exact);
    }
    return true;
  });
  if (bad.reason != nullptr) {
    UNPROTECT(2);
    return scan_failure(bad);
  }
  SEXP which = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(with_headers));
  Rf_setAttrib(blocks, Rf_install("with_headers"), which);
  for (R_xlen_t i = 0, k = 0; k < static_cast<R_xlen_t>(with_headers); ++i) {
    if (Rf_getAttrib(VECTOR_ELT(VECTOR_ELT(blocks, i), 1), R_NamesSymbol) == R_NilValue) {
      INTEGER(which)[k++] = static_cast<int>(i + 1);
    }
  }
  UNPROTECT(2);
  return blocks;
}

// The text of each block of `bytes` (a list of raw vectors) with its label
// (`labels`, one per block): one string per block, or (as_raw) one raw
// vector per block, made in one buffer each (a string of the pieces pasted
// in R would be made, and hashed by R, twice).
SEXP pem_encode_blocks(SEXP bytes, SEXP labels, SEXP as_raw) {
  const R_xlen_t count = XLENGTH(bytes);
  const bool raw = Rf_asLogical(as_raw) == TRUE;
  static const uint8_t lf = '\n';
  b64::EncodeOptions o;
  o.line_length = 64;
  o.newline = &lf;
  o.newline_size = 1;
  SEXP result = PROTECT(Rf_allocVector(raw ? VECSXP : STRSXP, count));
  for (R_xlen_t i = 0; i < count; ++i) {
    SEXP in = VECTOR_ELT(bytes, i);
    SEXP label = STRING_ELT(labels, i);
    const size_t n = static_cast<size_t>(XLENGTH(in)), l = static_cast<size_t>(LENGTH(label));
    const size_t text = b64::encoded_text_size(n, o);
    const size_t size = begin_size + l + dashes_size + 1 + text + (text > 0 ? 1 : 0) + end_size + l +
                        dashes_size + 1;
    if (!raw && size > INT_MAX) {
      UNPROTECT(1);
      return scan_failure(Scan{named(failure::string_too_long), 0, static_cast<size_t>(i), 0});
    }
    uint8_t *out;
    SEXP vec = R_NilValue;
    if (raw) {
      vec = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(size));
      SET_VECTOR_ELT(result, i, vec);
      out = RAW(vec);
    } else {
      out = reinterpret_cast<uint8_t *>(R_alloc(size, 1));
    }
    uint8_t *p = out;
    const auto put = [&p](const void *s, size_t k) {
      memcpy(p, s, k);
      p += k;
    };
    put(begin_mark, begin_size);
    put(R_CHAR(label), l);
    put(dashes, dashes_size);
    put(&lf, 1);
    b64::encode_text(RAW(in), n, p, o);
    p += text;
    if (text > 0) put(&lf, 1);
    put(end_mark, end_size);
    put(R_CHAR(label), l);
    put(dashes, dashes_size);
    put(&lf, 1);
    if (!raw) {
      SET_STRING_ELT(result, i, Rf_mkCharLenCE(reinterpret_cast<const char *>(out),
                                               static_cast<int>(size), CE_NATIVE));
    }
  }
  UNPROTECT(1);
  return result;
}
