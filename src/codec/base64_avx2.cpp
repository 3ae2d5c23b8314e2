// AVX2 kernels, for either alphabet, with their line loops and the
// whitespace count: the SSSE3 method (base64_ssse3.cpp) on 24 bytes or 32
// characters a block. At the first block of text that is not clean, the
// rest goes to the SSSE3 kernel from that block's first group, and on to
// the scalar one, which alone decides what '=' and bad bytes give.

#include "codec/base64_x86.h"

#if defined(ZENDREL_BASE64_X86)

#include <string.h>

namespace zendrel {
namespace base64 {
namespace {

using namespace x86;

template <Alphabet A> struct Encode256 {
  __m256i spread, mask_hi, mul_hi, mask_lo, mul_lo, fifty_one, twenty_six, thirteen, offsets;
  ZENDREL_AVX2_INLINE Encode256()
      // The block is loaded from 4 bytes before its first group, so the low
      // lane's groups sit at bytes 4-15 and the high lane's at 0-11; no
      // cross-lane step is needed.
      : spread(_mm256_add_epi8(both(load(x86::spread)),
                               _mm256_setr_epi32(0x04040404, 0x04040404, 0x04040404,
                                                 0x04040404, 0, 0, 0, 0))),
        mask_hi(both(load(x86::mask_hi))), mul_hi(both(load(x86::mul_hi))),
        mask_lo(both(load(x86::mask_lo))), mul_lo(both(load(x86::mul_lo))),
        fifty_one(_mm256_set1_epi8(51)), twenty_six(_mm256_set1_epi8(26)),
        thirteen(_mm256_set1_epi8(13)), offsets(both(load(simd_tables<A>.encode_offsets))) {
    // Kept opaque to the compiler, which would otherwise turn the one signed
    // compare below into a min and a compare.
    __asm__("" : "+x"(twenty_six));
  }

  // 24 bytes, loaded from 4 bytes before them, to 32 characters.
  ZENDREL_AVX2_INLINE __m256i operator()(__m256i in) const {
    in = _mm256_shuffle_epi8(in, spread);
    const __m256i t1 = _mm256_mulhi_epu16(_mm256_and_si256(in, mask_hi), mul_hi);
    const __m256i t3 = _mm256_mullo_epi16(_mm256_and_si256(in, mask_lo), mul_lo);
    const __m256i fields = _mm256_or_si256(t1, t3);
    __m256i cls = _mm256_subs_epu8(fields, fifty_one);
    cls = _mm256_or_si256(cls, _mm256_and_si256(_mm256_cmpgt_epi8(twenty_six, fields), thirteen));
    return _mm256_add_epi8(_mm256_shuffle_epi8(offsets, cls), fields);
  }
  // The 32 characters of the 24 bytes at p, reading p[-4, 28).
  ZENDREL_AVX2_INLINE void block(const uint8_t *p, uint8_t *out) const {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p - 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), (*this)(b));
  }
  // The same reading p[0, 32), for a block at the very start of the input.
  ZENDREL_AVX2_INLINE void first_block(const uint8_t *p, uint8_t *out) const {
    const __m256i b = _mm256_permutevar8x32_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)),
        _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), (*this)(b));
  }
};

template <Alphabet A> struct Decode256 {
  __m256i nibble, low_classes, high_classes, value_offsets, special, special_slot, merge_pairs,
      merge_groups, order, compact;
  ZENDREL_AVX2_INLINE Decode256()
      : nibble(_mm256_set1_epi8(0x0f)), low_classes(both(load(simd_tables<A>.low_classes))),
        high_classes(both(load(simd_tables<A>.high_classes))),
        value_offsets(both(load(simd_tables<A>.value_offsets))),
        special(_mm256_set1_epi8(static_cast<char>(simd_tables<A>.special))),
        special_slot(_mm256_set1_epi8(static_cast<char>(
            nibble_index(simd_tables<A>.special, simd_tables<A>.special, simd_tables<A>.special_move)))),
        merge_pairs(both(load(x86::merge_pairs))),
        merge_groups(both(load(x86::merge_groups))), order(both(load(x86::order))),
        compact(_mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7)) {}

  // Non-zero bytes mark characters outside the alphabet ('=' included).
  ZENDREL_AVX2_INLINE __m256i bad(__m256i text, __m256i &hi) const {
    hi = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
    const __m256i lo = _mm256_and_si256(text, nibble);
    return _mm256_and_si256(_mm256_shuffle_epi8(low_classes, lo),
                            _mm256_shuffle_epi8(high_classes, hi));
  }

  // 32 clean characters to 24 bytes, stored with 8 bytes of scratch.
  ZENDREL_AVX2_INLINE void clean(__m256i text, __m256i hi, uint8_t *out) const {
    // 12 bytes at the start of each lane: close the gap between them.
    const __m256i bytes = _mm256_permutevar8x32_epi32(lane_bytes(text, hi), compact);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), bytes);
  }

  // The 12 bytes of each lane's four groups, at the start of the lane.
  ZENDREL_AVX2_INLINE __m256i lane_bytes(__m256i text, __m256i hi) const {
    const __m256i is_special = _mm256_cmpeq_epi8(text, special);
    // The special character's slot: its high nibble less one (an add of
    // the compare's -1), or where that slot is taken, a slot of its own.
    __m256i index;
    if constexpr (simd_tables<A>.special_move == 0xff) {
      index = _mm256_add_epi8(hi, is_special);
    } else {
      index = _mm256_blendv_epi8(hi, special_slot, is_special);
    }
    const __m256i values = _mm256_add_epi8(text, _mm256_shuffle_epi8(value_offsets, index));
    const __m256i groups =
        _mm256_madd_epi16(_mm256_maddubs_epi16(values, merge_pairs), merge_groups);
    return _mm256_shuffle_epi8(groups, order);
  }

  // One block of 32 characters: false, writing nothing, unless clean.
  ZENDREL_AVX2_INLINE bool block(const uint8_t *in, uint8_t *out) const {
    const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    __m256i h;
    const __m256i b = bad(t, h);
    if (!_mm256_testz_si256(b, b)) return false;
    clean(t, h, out);
    return true;
  }

  // One block of 32 characters decoded and stored whether clean or not
  // (24 bytes and 8 of scratch): its bytes that are not base64 non-zero in
  // the result, for a caller that checks several blocks at once.
  ZENDREL_AVX2_INLINE __m256i unchecked_block(const uint8_t *in, uint8_t *out) const {
    const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    __m256i h;
    const __m256i b = bad(t, h);
    clean(t, h, out);
    return b;
  }

  // Two blocks, both clean or neither written (more at a time would run out
  // of registers).
  ZENDREL_AVX2_INLINE bool two_blocks(const uint8_t *in, uint8_t *out) const {
    const __m256i t0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    const __m256i t1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 32));
    __m256i h0, h1;
    const __m256i b = _mm256_or_si256(bad(t0, h0), bad(t1, h1));
    if (!_mm256_testz_si256(b, b)) return false;
    clean(t0, h0, out);
    clean(t1, h1, out + 24);
    return true;
  }
};

// From byte 32 - k on: k bytes of 0xff, then zeros, to pick the first k
// bytes of a block.
struct BlockMask {
  uint8_t b[64];
};
constexpr BlockMask make_block_mask() {
  BlockMask m{};
  for (int k = 0; k < 32; ++k) m.b[k] = 0xff;
  return m;
}
constexpr BlockMask first_of_block = make_block_mask();

inline void put_break(uint8_t *out, const uint8_t *brk, size_t brk_size) {
  if (brk_size == 2) {
    out[0] = brk[0];
    out[1] = brk[1];
  } else if (brk_size == 1) {
    out[0] = brk[0];
  } else {
    memcpy(out, brk, brk_size);
  }
}

} // namespace

template <Alphabet A> ZENDREL_AVX2 void encode_avx2(const uint8_t *in, size_t n, uint8_t *out) {
  const Encode256<A> encode;
  size_t i = 0;
  if (n >= 32) {
    // The first block cannot be loaded from before the input.
    encode.first_block(in, out);
    i = 24;
    out += 32;
  }
  // Each block reads from 4 bytes before its first group to 4 bytes past
  // its last: in[i - 4, i + 28).
  for (; n - i >= 52; i += 48, out += 64) {
    encode.block(in + i, out);
    encode.block(in + i + 24, out + 32);
  }
  for (; i >= 4 && n - i >= 28; i += 24, out += 32) encode.block(in + i, out);
  encode_ssse3<A>(in + i, n - i, out);
}

template <Alphabet A>
ZENDREL_AVX2 DecodeResult decode_avx2(const uint8_t *in, size_t n, uint8_t *out,
                                      size_t out_cap) {
  const Decode256<A> decode;
  size_t i = 0, j = 0;
  // Two blocks at a time while both are clean; a block that is not goes to
  // the one-block loop, which stops at it.
  for (; n - i >= 64 && out_cap - j >= 56; i += 64, j += 48) {
    if (!decode.two_blocks(in + i, out + j)) break;
  }
  for (; n - i >= 32 && out_cap - j >= 32; i += 32, j += 24) {
    if (!decode.block(in + i, out + j)) break;
  }
  return decode_rest(decode_ssse3<A>, in, n, i, out, j, out_cap);
}

// The block that crosses a line's end at `at`: its first `rest`
// characters end the line, the others start the next one, brk_size bytes
// further on (two loads and a blend). False, with nothing written, if one
// of them is not base64.
template <Alphabet A>
ZENDREL_AVX2_INLINE bool crossing_block(const Decode256<A> &decode, const uint8_t *at, size_t rest,
                                        size_t brk_size, uint8_t *out) {
  const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
  const __m256i there = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + brk_size));
  const __m256i mine =
      _mm256_loadu_si256(reinterpret_cast<const __m256i *>(first_of_block.b + 32 - rest));
  const __m256i t = _mm256_blendv_epi8(there, here, mine);
  __m256i h;
  const __m256i b = decode.bad(t, h);
  if (!_mm256_testz_si256(b, b)) return false;
  decode.clean(t, h, out);
  return true;
}

// Wrapped text: the lines as one stream of 32-character blocks, a block
// that would cross a line's end taking the rest of its characters from
// after the break (crossing_block), so that a line costs little more
// than its characters. The last line is left to decode_avx2, so that no
// block reads past the lines or writes past their bytes.
template <Alphabet A>
ZENDREL_AVX2 size_t decode_lines_avx2(const uint8_t *in, size_t line, const uint8_t *brk,
                                      size_t brk_size, size_t lines, uint8_t *out,
                                      size_t out_cap) {
  // Breaks of one or two bytes (LF, CRLF), compared as held in registers.
  if (line < 32 || brk_size == 0 || brk_size > 2 || lines < 2) {
    return decode_lines_by<decode_avx2<A>>(in, line, brk, brk_size, lines, out, out_cap);
  }
  const size_t stride = line + brk_size;
  // The break as the 16 bits that start at its place (LF: and the line's
  // next character, not compared).
  uint16_t want = 0;
  memcpy(&want, brk, brk_size);
  const uint16_t mask = brk_size == 2 ? 0xffff : 0x00ff;
  const Decode256<A> decode;
  const size_t bytes = line / 4 * 3;
  const size_t last = lines - 1;
  size_t first = 0;
  const size_t whole = line / 32, rest = line % 32;
  if (rest == 0 || rest + brk_size <= 16) {
    // Lines of whole blocks (PEM's 64) and a tail of rest characters
    // (MIME's 76: 12), two lines a step: each line's blocks at its place,
    // stored before they are checked, the two tails decoded together in
    // one block, each in a lane of its own with its line's break after it
    // (checked there; the lane's last bytes are the next line's, ignored),
    // one branch for all the checks; a step that fails goes to the loop
    // below, which takes it again a line at a time. Where lines cross
    // blocks, the loop below costs a second load and a blend for most.
    alignas(32) uint8_t chars_of[32] = {}, brk_of[32] = {};
    uint32_t brk_bits = 0;
    for (size_t lane = 0; lane < 2; ++lane) {
      for (size_t k = 0; k < rest; ++k) chars_of[16 * lane + k] = 0xff;
      for (size_t b = 0; b < brk_size && rest > 0; ++b) {
        brk_of[16 * lane + rest + b] = brk[b];
        brk_bits |= 1u << (16 * lane + rest + b);
      }
    }
    const __m256i tail_chars = _mm256_load_si256(reinterpret_cast<const __m256i *>(chars_of));
    const __m256i tail_brk = _mm256_load_si256(reinterpret_cast<const __m256i *>(brk_of));
    for (; last - first >= 2 && out_cap - first * bytes >= 2 * bytes + 16; first += 2) {
      const uint8_t *p = in + first * stride;
      uint8_t *o = out + first * bytes;
      __m256i wrong = _mm256_setzero_si256();
      uint32_t breaks_ok = brk_bits;
      __m256i tails = _mm256_setzero_si256();
      if (rest > 0) {
        const uint8_t *tail = p + 32 * whole;
        const __m256i t = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i *>(tail + stride)),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i *>(tail)));
        __m256i h;
        wrong = _mm256_and_si256(decode.bad(t, h), tail_chars);
        breaks_ok = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(t, tail_brk))) & brk_bits;
        tails = decode.lane_bytes(t, h);
      }
      // (A line's stores before the next line's: each store's scratch is
      // written over by the next.)
      for (size_t c = 0; c < 32 * whole; c += 32) {
        wrong = _mm256_or_si256(wrong, decode.unchecked_block(p + c, o + c / 4 * 3));
      }
      if (rest > 0) _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 24 * whole), _mm256_castsi256_si128(tails));
      for (size_t c = 0; c < 32 * whole; c += 32) {
        wrong = _mm256_or_si256(wrong, decode.unchecked_block(p + stride + c, o + bytes + c / 4 * 3));
      }
      if (rest > 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o + bytes + 24 * whole), _mm256_extracti128_si256(tails, 1));
      } else {
        uint16_t got0, got1;
        memcpy(&got0, p + line, 2);
        memcpy(&got1, p + stride + line, 2);
        if (((got0 ^ want) & mask) != 0 || ((got1 ^ want) & mask) != 0) break;
      }
      if (!_mm256_testz_si256(wrong, wrong) || breaks_ok != brk_bits) break;
    }
  }
  // Line k, from column col. A line's stores reach at most 32 bytes past
  // its own (8 of scratch, or a block that crosses into the next line):
  // where the room ends sooner (the lines after may be whitespace, which
  // the room was counted without), the rest goes line by line.
  size_t col = 0;
  for (size_t k = first; k < last; ++k) {
    const uint8_t *p = in + k * stride;
    uint8_t *o = out + k * bytes;
    if (out_cap - k * bytes < bytes + 32) {
      return k + decode_lines_by<decode_avx2<A>>(p, line, brk, brk_size, lines - k, o,
                                                 out_cap - k * bytes);
    }
    uint16_t got;
    memcpy(&got, p + line, 2);
    if ((got & mask) != want) return k;
    for (; line - col >= 64; col += 64) {
      if (!decode.two_blocks(p + col, o + col / 4 * 3)) break;
    }
    for (; line - col >= 32; col += 32) {
      if (!decode.block(p + col, o + col / 4 * 3)) return k;
    }
    const size_t rest = line - col;
    if (rest == 0) {
      col = 0;
    } else if (k + 1 < last) {
      if (!crossing_block(decode, p + col, rest, brk_size, o + col / 4 * 3)) {
        // This line may be clean and the next one not: finish this one
        // alone, so that the count of lines is exact.
        return decode.block(p + line - 32, o + bytes - 24) ? k + 1 : k;
      }
      col = 32 - rest;
    } else {
      // Before the last line: the line's last block overlaps the one before.
      if (!decode.block(p + line - 32, o + bytes - 24)) return k;
      col = 0;
    }
  }
  const size_t at = last * bytes;
  return last + decode_lines_by<decode_avx2<A>>(in + last * stride, line, brk, brk_size, 1, out + at,
                                                out_cap - at);
}

// Lines 1 to `lines` - 2 of encode_lines_avx2 two at a time, for lines
// of `whole` blocks (WHOLE, when not 0) and a short tail; returns the
// first line not written. The second tail's lane reads 7 bytes into the
// line after it.
template <Alphabet A, size_t WHOLE>
ZENDREL_AVX2_INLINE size_t encode_line_pairs(const Encode256<A> &encode, const uint8_t *in, size_t line,
                                             size_t lines, __m256i brk32, __m256i brk_mask,
                                             size_t whole_, size_t stride, uint8_t *out) {
  const size_t whole = WHOLE ? WHOLE : whole_;
  size_t k = 1;
  for (; k + 2 < lines; k += 2) {
    const uint8_t *p = in + k * line;
    // (The low lane's groups from its fifth byte, the high lane's from
    // its first: see Encode256.)
    const __m256i t = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + line + 24 * whole)),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 24 * whole - 4)));
    const __m256i tails = _mm256_blendv_epi8(encode(t), brk32, brk_mask);
    for (size_t b = 0; b < whole; ++b) encode.block(p + 24 * b, out + 32 * b);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 32 * whole), _mm256_castsi256_si128(tails));
    for (size_t b = 0; b < whole; ++b) encode.block(p + line + 24 * b, out + stride + 32 * b);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + stride + 32 * whole), _mm256_extracti128_si256(tails, 1));
    out += 2 * stride;
  }
  return k;
}

// Wrapped encoding: each line in blocks of 24 bytes, its last block
// overlapping the one before, then its break. The first and last lines go
// through encode_avx2; the blocks of the others may read the 4 bytes on
// either side of their line. A break of up to 16 bytes is stored as one
// vector (what it writes past the break, the next line's first block
// writes over), so that no call in the loop spills the constants.
template <Alphabet A>
ZENDREL_AVX2 void encode_lines_avx2(const uint8_t *in, size_t line, size_t lines,
                                    const uint8_t *brk, size_t brk_size, uint8_t *out) {
  const size_t chars = line / 3 * 4;
  if (line < 24 || lines < 3 || brk_size > 16) {
    encode_lines_by<encode_avx2<A>>(in, line, lines, brk, brk_size, out);
    return;
  }
  uint8_t padded[16] = {};
  for (size_t b = 0; b < brk_size; ++b) padded[b] = brk[b];
  const __m128i brk16 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(padded));
  const Encode256<A> encode;
  encode_avx2<A>(in, line, out);
  out += chars;
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), brk16);
  out += brk_size;
  size_t k = 1;
  // Lines of whole blocks and a tail of up to 9 bytes whose characters
  // and break fit 16 (MIME's 57 bytes: two blocks and 9), two lines a
  // step: the two tails encoded together in one block, a lane each, the
  // break blended in after each tail's characters, each lane stored as 16
  // bytes after its line's blocks (what it writes past the break, the next
  // line's first block writes over). Line by line, a tail costs a whole
  // block that overlaps the one before.
  const size_t whole = line / 24, tail = line % 24, tail_chars = tail / 3 * 4;
  if (tail > 0 && tail <= 9 && tail_chars + brk_size <= 16) {
    alignas(32) uint8_t brk_of[32] = {}, brk_lanes[32] = {};
    for (size_t lane = 0; lane < 2; ++lane) {
      for (size_t b = 0; b < brk_size; ++b) {
        brk_of[16 * lane + tail_chars + b] = brk[b];
        brk_lanes[16 * lane + tail_chars + b] = 0xff;
      }
    }
    const __m256i brk32 = _mm256_load_si256(reinterpret_cast<const __m256i *>(brk_of));
    const __m256i brk_mask = _mm256_load_si256(reinterpret_cast<const __m256i *>(brk_lanes));
    const size_t stride = chars + brk_size;
    // MIME's two blocks a line get a loop of their own, unrolled: with the
    // count of blocks known, the step is straight code.
    if (whole == 2) {
      k = encode_line_pairs<A, 2>(encode, in, line, lines, brk32, brk_mask, whole, stride, out);
    } else {
      k = encode_line_pairs<A, 0>(encode, in, line, lines, brk32, brk_mask, whole, stride, out);
    }
    out += (k - 1) * stride;
  }
  for (; k + 1 < lines; ++k) {
    const uint8_t *p = in + k * line;
    uint8_t *o = out;
    size_t i = 0;
    for (; line - i >= 48; i += 48, o += 64) {
      encode.block(p + i, o);
      encode.block(p + i + 24, o + 32);
    }
    if (line - i >= 24) {
      encode.block(p + i, o);
      i += 24;
    }
    if (i < line) encode.block(p + line - 24, out + chars - 32);
    out += chars;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), brk16);
    out += brk_size;
  }
  encode_avx2<A>(in + (lines - 1) * line, line, out);
  put_break(out + chars, brk, brk_size);
}

// ASCII whitespace is a space, or 9 to 13 but not 11 (vertical tab): a
// byte equal to the entry of a 16-byte table at its low four bits (a byte
// of 128 or more looks up 0). Each block's hits are added up in byte
// counters, summed now and then; four blocks without a byte up to a space
// (most of clean text) are passed with one compare of their minimum.
ZENDREL_AVX2 size_t count_space_avx2(const uint8_t *in, size_t n) {
  const __m256i table = _mm256_setr_epi8(' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, '\f', '\r', 0, 0,
                                         ' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, '\f', '\r', 0, 0);
  const __m256i zero = _mm256_setzero_si256(), space = _mm256_set1_epi8(' ');
  __m256i total = zero;
  size_t i = 0;
  while (n - i >= 128) {
    // Up to 127 steps, each adding at most 2 to a counter.
    __m256i even = zero, odd = zero;
    for (size_t k = 0; k < 127 && n - i >= 128; ++k, i += 128) {
      const __m256i *p = reinterpret_cast<const __m256i *>(in + i);
      const __m256i a = _mm256_loadu_si256(p), b = _mm256_loadu_si256(p + 1),
                    c = _mm256_loadu_si256(p + 2), d = _mm256_loadu_si256(p + 3);
      const __m256i least = _mm256_min_epu8(_mm256_min_epu8(a, b), _mm256_min_epu8(c, d));
      // No byte up to a space: the minimum is above it everywhere.
      if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(least, space), least)) == 0) continue;
      even = _mm256_sub_epi8(even, _mm256_cmpeq_epi8(a, _mm256_shuffle_epi8(table, a)));
      odd = _mm256_sub_epi8(odd, _mm256_cmpeq_epi8(b, _mm256_shuffle_epi8(table, b)));
      even = _mm256_sub_epi8(even, _mm256_cmpeq_epi8(c, _mm256_shuffle_epi8(table, c)));
      odd = _mm256_sub_epi8(odd, _mm256_cmpeq_epi8(d, _mm256_shuffle_epi8(table, d)));
    }
    total = _mm256_add_epi64(total, _mm256_add_epi64(_mm256_sad_epu8(even, zero), _mm256_sad_epu8(odd, zero)));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), total);
  return static_cast<size_t>(lanes[0] + lanes[1] + lanes[2] + lanes[3]) + count_space_sse2(in + i, n - i);
}

#define ZENDREL_AVX2_KERNELS(A)                                                             \
  template ZENDREL_AVX2 void encode_avx2<A>(const uint8_t *, size_t, uint8_t *);            \
  template ZENDREL_AVX2 DecodeResult decode_avx2<A>(const uint8_t *, size_t, uint8_t *,     \
                                                    size_t);                                \
  template ZENDREL_AVX2 size_t decode_lines_avx2<A>(const uint8_t *, size_t, const uint8_t *, \
                                                    size_t, size_t, uint8_t *, size_t);     \
  template ZENDREL_AVX2 void encode_lines_avx2<A>(const uint8_t *, size_t, size_t,          \
                                                  const uint8_t *, size_t, uint8_t *);
ZENDREL_AVX2_KERNELS(Alphabet::standard)
ZENDREL_AVX2_KERNELS(Alphabet::url)
#undef ZENDREL_AVX2_KERNELS

} // namespace base64
} // namespace zendrel

#endif
