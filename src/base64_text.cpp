// Text-level base64: the checks and options of base64_text.h around the
// kernels, which decode every clean run of groups. A byte that stops a
// kernel is looked at here, alone, and decides: whitespace is skipped (or
// refused when strict), '=' opens the padding, anything else is an error
// at that very byte.

#include "base64_text.h"

#include <string.h>

#include "base64.h"

namespace zendrel {
namespace base64 {
namespace {

constexpr uint8_t pad_class = 64;
constexpr uint8_t space_class = 65;
constexpr uint8_t bad_class = 255;

constexpr char standard_chars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct ClassTable {
  uint8_t of[256];
};

// A byte's value in the standard alphabet, or its class.
constexpr ClassTable make_classes() {
  ClassTable t{};
  for (int c = 0; c < 256; ++c) t.of[c] = bad_class;
  for (int v = 0; v < 64; ++v) {
    t.of[static_cast<uint8_t>(standard_chars[v])] = static_cast<uint8_t>(v);
  }
  t.of[static_cast<uint8_t>('=')] = pad_class;
  // ASCII whitespace as browsers define it (no vertical tab).
  const char spaces[] = " \t\n\f\r";
  for (int k = 0; spaces[k] != '\0'; ++k) {
    t.of[static_cast<uint8_t>(spaces[k])] = space_class;
  }
  return t;
}

constexpr ClassTable classes = make_classes();

// URL-safe text is decoded by the standard kernels after a byte-for-byte
// translation: '-' and '_' become '+' and '/', while '+' and '/' become a
// byte outside the alphabet, so that they stop the kernels and are
// reported.
struct UrlTable {
  uint8_t to_standard[256];
};

constexpr UrlTable make_url_table() {
  UrlTable t{};
  for (int c = 0; c < 256; ++c) t.to_standard[c] = static_cast<uint8_t>(c);
  t.to_standard[static_cast<uint8_t>('+')] = 0x80;
  t.to_standard[static_cast<uint8_t>('/')] = 0x80;
  t.to_standard[static_cast<uint8_t>('-')] = '+';
  t.to_standard[static_cast<uint8_t>('_')] = '/';
  return t;
}

constexpr UrlTable url_table = make_url_table();

bool fail(TextDecoder &d, Reason reason, TextPosition at, uint8_t byte) {
  d.reason = reason;
  d.error_at = at;
  d.error_byte = byte;
  return false;
}

Reason reason_for(const TextDecoder &d, uint8_t byte) {
  const bool url_char = byte == '-' || byte == '_';
  const bool standard_char = byte == '+' || byte == '/';
  if (d.alphabet == Alphabet::standard ? url_char : standard_char) {
    return Reason::other_alphabet;
  }
  return Reason::bad_byte;
}

inline void emit_group(TextDecoder &d, uint8_t *out) {
  const uint32_t v = uint32_t{d.group[0]} << 18 | uint32_t{d.group[1]} << 12 |
                     uint32_t{d.group[2]} << 6 | uint32_t{d.group[3]};
  out[d.length] = static_cast<uint8_t>(v >> 16);
  out[d.length + 1] = static_cast<uint8_t>(v >> 8);
  out[d.length + 2] = static_cast<uint8_t>(v);
  d.length += 3;
}

// One byte that a kernel could not take (or that follows an open group).
// `c` is the byte in the standard alphabet, `given` the byte of the text.
inline bool step(TextDecoder &d, uint8_t c, uint8_t given, size_t offset,
                 uint8_t *out) {
  const uint8_t v = classes.of[c];
  const TextPosition at{d.piece, offset};
  if (v < 64) {
    if (d.pads > 0) return fail(d, Reason::after_padding, at, given);
    d.group[d.have] = v;
    d.group_byte[d.have] = given;
    d.group_at[d.have] = at;
    if (++d.have == 4) {
      emit_group(d, out);
      d.have = 0;
    }
    return true;
  }
  if (v == pad_class) {
    // Padding closes a group of two or three characters, to four.
    if (d.have < 2 || d.pads >= 4 - d.have) {
      return fail(d, Reason::misplaced_padding, at, given);
    }
    ++d.pads;
    d.pad_at = at;
    return true;
  }
  if (v == space_class) {
    return d.strict ? fail(d, Reason::whitespace, at, given) : true;
  }
  return fail(d, reason_for(d, given), at, given);
}

// Decodes n bytes of text `t` (in the standard alphabet) whose bytes as
// given are `given`, starting at offset `base` of the current piece.
bool decode_run(TextDecoder &d, const uint8_t *t, const uint8_t *given,
                size_t n, size_t base, uint8_t *out, size_t cap) {
  size_t i = 0;
  while (i < n) {
    if (d.have == 0 && d.pads == 0) {
      const size_t groups = (n - i) / 4;
      if (groups > 0) {
        const DecodeResult r =
            decode(t + i, 4 * groups, out + d.length, cap - d.length);
        // A kernel that stopped inside a group may have written the bytes
        // that group completed; they are decoded again below.
        const size_t done = r.length / 3;
        d.length += 3 * done;
        i += 4 * done;
        if (done == groups) continue;
      }
    }
    // Byte by byte until a group is complete and the next byte can start a
    // clean run, so that a line break costs no extra kernel call.
    do {
      if (!step(d, t[i], given[i], base + i, out)) return false;
      ++i;
    } while (i < n && (d.have != 0 || d.pads != 0 || classes.of[t[i]] >= 64));
  }
  return true;
}

} // namespace

TextDecoder text_decoder(bool strict, Alphabet alphabet) {
  TextDecoder d;
  d.strict = strict;
  d.alphabet = alphabet;
  return d;
}

bool decode_piece(TextDecoder &d, const uint8_t *in, size_t n, uint8_t *out,
                  size_t cap) {
  bool ok = true;
  if (d.alphabet == Alphabet::standard) {
    ok = decode_run(d, in, in, n, 0, out, cap);
  } else {
    // Translated a block at a time into a buffer that stays in cache.
    uint8_t block[4096];
    for (size_t at = 0; ok && at < n; at += sizeof block) {
      const size_t m = n - at < sizeof block ? n - at : sizeof block;
      for (size_t k = 0; k < m; ++k) block[k] = url_table.to_standard[in[at + k]];
      ok = decode_run(d, block, in + at, m, at, out, cap);
    }
  }
  ++d.piece;
  return ok;
}

bool decode_finish(TextDecoder &d, uint8_t *out, size_t cap) {
  (void)cap;
  if (d.have == 0) return true;
  const int last = d.have - 1;
  if (d.have == 1) {
    return fail(d, Reason::lone_character, d.group_at[0], d.group_byte[0]);
  }
  if (d.pads == 0) {
    // The URL-safe alphabet leaves padding out (as JWTs do), strict or not.
    if (d.strict && d.alphabet == Alphabet::standard) {
      return fail(d, Reason::missing_padding, d.group_at[last],
                  d.group_byte[last]);
    }
  } else if (d.pads < 4 - d.have) {
    return fail(d, Reason::incomplete_padding, d.pad_at, '=');
  }
  const uint8_t unused = d.have == 2 ? (d.group[1] & 0x0f) : (d.group[2] & 0x03);
  if (d.strict && unused != 0) {
    return fail(d, Reason::leftover_bits, d.group_at[last], d.group_byte[last]);
  }
  out[d.length++] = static_cast<uint8_t>(d.group[0] << 2 | d.group[1] >> 4);
  if (d.have == 3) {
    out[d.length++] = static_cast<uint8_t>(d.group[1] << 4 | d.group[2] >> 2);
  }
  d.have = 0;
  return true;
}

size_t decoded_capacity(size_t total, const uint8_t *tail, size_t n) {
  size_t stripped = 0;
  while (stripped < n) {
    const uint8_t v = classes.of[tail[n - 1 - stripped]];
    if (v != pad_class && v != space_class) break;
    ++stripped;
  }
  const size_t p = total - stripped;
  const size_t rest = p % 4;
  return 3 * (p / 4) + (rest >= 2 ? rest - 1 : 0);
}

TextDecodeResult decode_text(const uint8_t *in, size_t n, uint8_t *out,
                             size_t cap, bool strict, Alphabet alphabet) {
  TextDecoder d = text_decoder(strict, alphabet);
  if (decode_piece(d, in, n, out, cap) && decode_finish(d, out, cap)) {
    return {d.length, Reason::none, 0, 0};
  }
  return {d.length, d.reason, d.error_at.offset, d.error_byte};
}

// ---- encoding ---------------------------------------------------------------

namespace {

void to_url(uint8_t *text, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    const uint8_t c = text[k];
    text[k] = c == '+' ? '-' : c == '/' ? '_' : c;
  }
}

// Encodes n bytes as one line, with or without the padding of its last
// group; returns the characters written.
size_t encode_line(const uint8_t *in, size_t n, uint8_t *out,
                   const EncodeOptions &o) {
  const size_t whole = n - n % 3;
  encode(in, whole, out);
  size_t written = 4 * (whole / 3);
  if (whole < n) {
    uint8_t last[4];
    encode_scalar(in + whole, n - whole, last);
    const size_t keep = o.padding ? 4 : n - whole + 1;
    memcpy(out + written, last, keep);
    written += keep;
  }
  if (o.alphabet == Alphabet::url) to_url(out, written);
  return written;
}

} // namespace

size_t encoded_text_size(size_t n, const EncodeOptions &o) {
  const size_t chars = o.padding ? 4 * ((n + 2) / 3) : (4 * n + 2) / 3;
  if (o.line_length == 0 || chars == 0) return chars;
  return chars + (chars - 1) / o.line_length * o.newline_size;
}

void encode_text(const uint8_t *in, size_t n, uint8_t *out,
                 const EncodeOptions &o) {
  // Without line breaks the text is made in slices, so that a translation
  // to the URL-safe alphabet reads what the kernel has just written while
  // it is still in cache.
  const size_t per_line = o.line_length == 0 ? 3 * 4096 : o.line_length / 4 * 3;
  size_t i = 0;
  while (n - i > per_line) {
    out += encode_line(in + i, per_line, out, o);
    if (o.line_length != 0) {
      memcpy(out, o.newline, o.newline_size);
      out += o.newline_size;
    }
    i += per_line;
  }
  encode_line(in + i, n - i, out, o);
}

bool valid_utf8(const uint8_t *s, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t c = s[i];
    if (c != 0 && c < 0x80) {
      ++i;
      continue;
    }
    size_t more;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
      more = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      more = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i <= more) return false;
    for (size_t k = 1; k <= more; ++k) {
      const uint8_t cc = s[i + k];
      if ((cc & 0xc0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000) ||
        (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) {
      return false;
    }
    i += more + 1;
  }
  return true;
}

} // namespace base64
} // namespace zendrel
