// Text-level base64: the checks and options of base64_text.h around the
// kernels, which decode every clean run of groups. A byte that stops a
// kernel is looked at here, alone, and decides: whitespace is skipped (or
// refused when strict), '=' opens the padding, anything else is an error
// at that very byte.

#include "base64_text.h"

#include <string.h>

#include "base64.h"

#if defined(ZENDREL_BASE64_X86)
#include <immintrin.h>
#endif

namespace zendrel {
namespace base64 {
namespace {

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

#if defined(ZENDREL_BASE64_X86)
// The same translations 32 bytes at a time, where the CPU has AVX2.
__attribute__((target("avx2"))) size_t standard_to_url_avx2(uint8_t *t, size_t n) {
  const __m256i plus = _mm256_set1_epi8('+'), slash = _mm256_set1_epi8('/');
  const __m256i to_minus = _mm256_set1_epi8('-' - '+'), to_underscore = _mm256_set1_epi8('_' - '/');
  size_t k = 0;
  for (; n - k >= 32; k += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t + k));
    const __m256i add =
        _mm256_or_si256(_mm256_and_si256(_mm256_cmpeq_epi8(x, plus), to_minus),
                        _mm256_and_si256(_mm256_cmpeq_epi8(x, slash), to_underscore));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(t + k), _mm256_add_epi8(x, add));
  }
  return k;
}

__attribute__((target("avx2"))) size_t url_to_standard_avx2(const uint8_t *in, uint8_t *out,
                                                            size_t n) {
  const __m256i plus = _mm256_set1_epi8('+'), slash = _mm256_set1_epi8('/');
  const __m256i minus = _mm256_set1_epi8('-'), underscore = _mm256_set1_epi8('_');
  const __m256i from_minus = _mm256_set1_epi8('+' - '-');
  const __m256i from_underscore = _mm256_set1_epi8('/' - '_');
  const __m256i high = _mm256_set1_epi8(static_cast<char>(0x80));
  size_t k = 0;
  for (; n - k >= 32; k += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + k));
    const __m256i add =
        _mm256_or_si256(_mm256_and_si256(_mm256_cmpeq_epi8(x, minus), from_minus),
                        _mm256_and_si256(_mm256_cmpeq_epi8(x, underscore), from_underscore));
    // '+' and '/' get the high bit: a byte outside the alphabet.
    const __m256i other = _mm256_or_si256(_mm256_cmpeq_epi8(x, plus), _mm256_cmpeq_epi8(x, slash));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + k),
                        _mm256_or_si256(_mm256_add_epi8(x, add), _mm256_and_si256(other, high)));
  }
  return k;
}

bool have_avx2() {
  static const bool avx2 = kernel_supported(Kernel::avx2);
  return avx2;
}
#endif

// Standard alphabet to URL-safe, in place: '+' to '-', '/' to '_'.
inline void standard_to_url(uint8_t *t, size_t n) {
  size_t k = 0;
#if defined(ZENDREL_BASE64_X86)
  if (have_avx2()) k = standard_to_url_avx2(t, n);
#endif
#if defined(__SSE2__)
  const __m128i plus = _mm_set1_epi8('+'), slash = _mm_set1_epi8('/');
  const __m128i to_minus = _mm_set1_epi8('-' - '+'), to_underscore = _mm_set1_epi8('_' - '/');
  for (; n - k >= 16; k += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + k));
    const __m128i add = _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(x, plus), to_minus),
                                     _mm_and_si128(_mm_cmpeq_epi8(x, slash), to_underscore));
    x = _mm_add_epi8(x, add);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(t + k), x);
  }
#endif
  for (; k < n; ++k) t[k] = t[k] == '+' ? '-' : t[k] == '/' ? '_' : t[k];
}

// URL-safe text to the standard alphabet for the kernels: '-' to '+', '_'
// to '/', and '+' and '/' to a byte outside the alphabet (0x80), so that
// they stop the kernels and are reported. Every other byte is kept.
inline void url_to_standard(const uint8_t *in, uint8_t *out, size_t n) {
  size_t k = 0;
#if defined(ZENDREL_BASE64_X86)
  if (have_avx2()) k = url_to_standard_avx2(in, out, n);
#endif
#if defined(__SSE2__)
  const __m128i plus = _mm_set1_epi8('+'), slash = _mm_set1_epi8('/');
  const __m128i minus = _mm_set1_epi8('-'), underscore = _mm_set1_epi8('_');
  const __m128i bad = _mm_set1_epi8(static_cast<char>(0x80));
  for (; n - k >= 16; k += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + k));
    const __m128i is_minus = _mm_cmpeq_epi8(x, minus);
    const __m128i is_underscore = _mm_cmpeq_epi8(x, underscore);
    const __m128i is_other = _mm_or_si128(_mm_cmpeq_epi8(x, plus), _mm_cmpeq_epi8(x, slash));
    const __m128i changed = _mm_or_si128(_mm_or_si128(is_minus, is_underscore), is_other);
    const __m128i value = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(is_minus, plus), _mm_and_si128(is_underscore, slash)),
        _mm_and_si128(is_other, bad));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k),
                     _mm_or_si128(_mm_andnot_si128(changed, x), value));
  }
#endif
  for (; k < n; ++k) out[k] = url_table.to_standard[in[k]];
}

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
// Copies one line of n bytes: 16 at a time where it is that long (the last
// copy overlapping the one before), so that no call is made per line.
inline void copy_line(uint8_t *dst, const uint8_t *src, size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    size_t k = 0;
    for (; n - k > 16; k += 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + k),
                       _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + k)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + n - 16),
                     _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + n - 16)));
    return;
  }
#endif
  memcpy(dst, src, n);
}

inline void copy_break(uint8_t *dst, const uint8_t *src, size_t n) {
  if (n == 1) {
    dst[0] = src[0];
  } else if (n == 2) {
    dst[0] = src[0];
    dst[1] = src[1];
  } else {
    memcpy(dst, src, n);
  }
}

// Wrapped text (MIME, PEM) is decoded a batch of lines at a time: lines of
// the length of the last one, each followed by the same break, are copied
// without their breaks into a buffer in cache, which the kernel decodes in
// one call. Returns the input consumed; stops at the first line that is
// not like the others, and, if the kernel stops inside the batch (a '=' or
// a bad byte), at the start of the group where it stopped, for the
// byte-by-byte walk to judge.
size_t decode_lines(TextDecoder &d, const uint8_t *t, size_t n, size_t line,
                    const uint8_t *brk, size_t brk_size, uint8_t *out, size_t cap) {
  constexpr size_t batch = 8192;
  uint8_t buffer[batch];
  const size_t stride = line + brk_size;
  size_t i = 0;
  while (true) {
    size_t lines = 0;
    while (n - i - lines * stride >= stride + 1 && (lines + 1) * line <= batch) {
      const uint8_t *p = t + i + lines * stride;
      if (memcmp(p + line, brk, brk_size) != 0) break;
      copy_line(buffer + lines * line, p, line);
      ++lines;
    }
    if (lines == 0) return i;
    const DecodeResult r = decode(buffer, lines * line, out + d.length, cap - d.length);
    const size_t groups = r.length / 3;
    d.length += 3 * groups;
    const size_t chars = 4 * groups;
    if (chars < lines * line) return i + chars / line * stride + chars % line;
    i += lines * stride;
  }
}

bool decode_run(TextDecoder &d, const uint8_t *t, const uint8_t *given,
                size_t n, size_t base, uint8_t *out, size_t cap) {
  size_t i = 0;
  size_t line_groups = 0;
  // The break after the last line that ended at one (up to 4 bytes).
  uint8_t brk[4];
  size_t brk_size = 0;
  while (i < n) {
    if (d.have == 0 && d.pads == 0 && brk_size > 0 && line_groups > 0) {
      i += decode_lines(d, t + i, n - i, 4 * line_groups, brk, brk_size, out, cap);
      brk_size = 0;
      if (i >= n) break;
    }
    if (d.have == 0 && d.pads == 0 && classes.of[t[i]] < 64) {
      // Wrapped text has lines of one length: after a run that ended at a
      // line break, the next run is given to the kernel at that length, so
      // that it decodes the whole line and never trips over the break.
      // Clean text is one run.
      const size_t left = (n - i) / 4;
      const size_t groups = line_groups > 0 && line_groups < left ? line_groups : left;
      if (groups > 0) {
        const DecodeResult r =
            decode(t + i, 4 * groups, out + d.length, cap - d.length);
        // A kernel that stopped inside a group may have written the bytes
        // that group completed; they are decoded again below.
        const size_t done = r.length / 3;
        d.length += 3 * done;
        i += 4 * done;
        const bool at_break = i < n && classes.of[t[i]] == space_class;
        if (done < groups && at_break) line_groups = done;
        if (done == groups) {
          if (i < n && !at_break) line_groups = 0;
          continue;
        }
      }
    }
    // Byte by byte until a group is complete and the next byte can start a
    // clean run, so that a line break costs no extra kernel call.
    const size_t walk_start = i;
    do {
      if (!step(d, t[i], given[i], base + i, out)) return false;
      ++i;
    } while (i < n && (d.have != 0 || d.pads != 0 || classes.of[t[i]] >= 64));
    // A break of whitespace alone between whole groups: remember it, so
    // that the lines after it can go in batches.
    brk_size = 0;
    if (line_groups > 0 && d.have == 0 && d.pads == 0 && i - walk_start <= sizeof brk) {
      bool all_space = true;
      for (size_t k = walk_start; k < i; ++k) all_space = all_space && classes.of[t[k]] == space_class;
      if (all_space) {
        brk_size = i - walk_start;
        memcpy(brk, t + walk_start, brk_size);
      }
    }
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
      url_to_standard(in + at, block, m);
      ok = decode_run(d, block, in + at, m, at, out, cap);
    }
  }
  ++d.piece;
  return ok;
}

bool decode_finish(TextDecoder &d, uint8_t *out) {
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
  if (decode_piece(d, in, n, out, cap) && decode_finish(d, out)) {
    return {d.length, Reason::none, 0, 0};
  }
  return {d.length, d.reason, d.error_at.offset, d.error_byte};
}

// ---- encoding ---------------------------------------------------------------

namespace {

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
  if (o.alphabet == Alphabet::url) standard_to_url(out, written);
  return written;
}

// Lines are encoded many at a time into a buffer that stays in cache, so
// that the kernels run on long inputs, and then copied out with their
// breaks.
constexpr size_t wrap_buffer_size = 8192;

} // namespace

size_t encoded_text_size(size_t n, const EncodeOptions &o) {
  const size_t chars = o.padding ? 4 * ((n + 2) / 3) : (4 * n + 2) / 3;
  if (o.line_length == 0 || chars == 0) return chars;
  return chars + (chars - 1) / o.line_length * o.newline_size;
}

void encode_text(const uint8_t *in, size_t n, uint8_t *out,
                 const EncodeOptions &o) {
  if (o.line_length == 0) {
    // In slices, so that a translation to the URL-safe alphabet reads what
    // the kernel has just written while it is still in cache.
    const size_t slice = 3 * 4096;
    size_t i = 0;
    for (; n - i > slice; i += slice) out += encode_line(in + i, slice, out, o);
    encode_line(in + i, n - i, out, o);
    return;
  }
  const size_t chars = o.line_length;
  const size_t per_line = chars / 4 * 3;
  const size_t lines_per_batch =
      chars <= wrap_buffer_size ? wrap_buffer_size / chars : 0;
  size_t i = 0;
  if (lines_per_batch > 0) {
    uint8_t buffer[wrap_buffer_size];
    // Whole batches of full lines, each followed by a break (the last line
    // of the text never is, so a batch stops short of it).
    const size_t batch_in = lines_per_batch * per_line;
    while (n - i > batch_in) {
      encode_line(in + i, batch_in, buffer, o);
      for (size_t line = 0; line < lines_per_batch; ++line) {
        copy_line(out, buffer + line * chars, chars);
        out += chars;
        copy_break(out, o.newline, o.newline_size);
        out += o.newline_size;
      }
      i += batch_in;
    }
  }
  while (n - i > per_line) {
    out += encode_line(in + i, per_line, out, o);
    memcpy(out, o.newline, o.newline_size);
    out += o.newline_size;
    i += per_line;
  }
  encode_line(in + i, n - i, out, o);
}

} // namespace base64
} // namespace zendrel
