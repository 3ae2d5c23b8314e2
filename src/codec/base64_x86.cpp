// SSSE3 and AVX2 kernels. Each function carries its own target attribute, so
// the package builds without instruction-set flags and the dispatcher runs a
// kernel only on a CPU that has it.
//
// Encoding takes blocks of 12 (SSSE3) or 24 (AVX2) bytes: a byte shuffle
// puts each 3-byte group into a 32-bit lane, two multiplies move the four
// 6-bit fields into four bytes, and a 16-entry lookup turns each field into
// its character. Decoding takes blocks of 16 or 32 characters and uses the
// SIMD path only for blocks made entirely of alphabet characters; at the
// first block that holds '=' or any other byte, the rest goes to the next
// narrower kernel (AVX2 to SSSE3 to scalar) from that block's first group,
// and the scalar kernel alone decides what '=' and bad bytes give.

#include "base64.h"

#if defined(ZENDREL_BASE64_X86)

#include <immintrin.h>

namespace zendrel {
namespace base64 {
namespace {

#define ZENDREL_SSSE3 __attribute__((target("ssse3")))
#define ZENDREL_AVX2 __attribute__((target("avx2")))

// ---- SSSE3 ----------------------------------------------------------------

ZENDREL_SSSE3 inline __m128i encode_fields_128(__m128i in) {
  // Lane k holds bytes b1 b0 b2 b1 of group k.
  in = _mm_shuffle_epi8(
      in, _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  const __m128i t0 = _mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00));
  const __m128i t1 = _mm_mulhi_epu16(t0, _mm_set1_epi32(0x04000040));
  const __m128i t2 = _mm_and_si128(in, _mm_set1_epi32(0x003f03f0));
  const __m128i t3 = _mm_mullo_epi16(t2, _mm_set1_epi32(0x01000010));
  return _mm_or_si128(t1, t3);
}

ZENDREL_SSSE3 inline __m128i encode_chars_128(__m128i fields) {
  // Classes: 0 for a-z (26..51), 1..12 for 0-9, '+', '/' (52..63), 13 for
  // A-Z (0..25); the class picks the offset from field value to character.
  __m128i cls = _mm_subs_epu8(fields, _mm_set1_epi8(51));
  const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), fields);
  cls = _mm_or_si128(cls, _mm_and_si128(upper, _mm_set1_epi8(13)));
  const __m128i offsets = _mm_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  return _mm_add_epi8(_mm_shuffle_epi8(offsets, cls), fields);
}

// Lookups for the check of a block: a byte is outside the alphabet when the
// bits for its low nibble and for its high nibble meet.
ZENDREL_SSSE3 inline __m128i low_nibble_classes_128() {
  return _mm_setr_epi8(0x0b, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03,
                       0x03, 0x07, 0x15, 0x17, 0x17, 0x17, 0x15);
}
ZENDREL_SSSE3 inline __m128i high_nibble_classes_128() {
  return _mm_setr_epi8(0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x10, 0x01,
                       0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01);
}
// Offset from character to value, by high nibble; '/' (high nibble 2) is
// moved to entry 1 so that it gets its own offset.
ZENDREL_SSSE3 inline __m128i value_offsets_128() {
  return _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0,
                       0);
}

// Returns false, writing nothing, if the block holds a byte that is not an
// alphabet character; otherwise writes its 12 bytes (and 4 of scratch).
ZENDREL_SSSE3 inline bool decode_block_128(const uint8_t *in, uint8_t *out) {
  const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const __m128i hi = _mm_and_si128(_mm_srli_epi32(text, 4), nibble);
  const __m128i lo = _mm_and_si128(text, nibble);
  const __m128i bad =
      _mm_and_si128(_mm_shuffle_epi8(low_nibble_classes_128(), lo),
                    _mm_shuffle_epi8(high_nibble_classes_128(), hi));
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xffff) {
    return false;
  }
  const __m128i is_slash = _mm_cmpeq_epi8(text, _mm_set1_epi8('/'));
  const __m128i offset =
      _mm_shuffle_epi8(value_offsets_128(), _mm_add_epi8(hi, is_slash));
  const __m128i values = _mm_add_epi8(text, offset);
  // Per lane: a b c d (6 bits each) to the 24-bit number abcd, then its
  // three bytes high to low.
  const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
  const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
  const __m128i bytes = _mm_shuffle_epi8(
      groups,
      _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), bytes);
  return true;
}

// ---- AVX2 -----------------------------------------------------------------

ZENDREL_AVX2 inline __m256i broadcast(__m128i table) {
  return _mm256_broadcastsi128_si256(table);
}

// Constants of the AVX2 encoder, made once per call.
struct EncodeConstants256 {
  __m256i shuffle, mask_hi, mul_hi, mask_lo, mul_lo, fifty_one, twenty_six,
      thirteen, offsets;
};

ZENDREL_AVX2 inline EncodeConstants256 encode_constants_256() {
  EncodeConstants256 k;
  // The block is loaded from 4 bytes before its first group, so the low
  // lane's groups sit at bytes 4-15 and the high lane's at 0-11; no
  // cross-lane step is needed.
  k.shuffle = _mm256_setr_epi8(5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13,
                               15, 14, 1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10,
                               9, 11, 10);
  k.mask_hi = _mm256_set1_epi32(0x0fc0fc00);
  k.mul_hi = _mm256_set1_epi32(0x04000040);
  k.mask_lo = _mm256_set1_epi32(0x003f03f0);
  k.mul_lo = _mm256_set1_epi32(0x01000010);
  k.fifty_one = _mm256_set1_epi8(51);
  k.twenty_six = _mm256_set1_epi8(26);
  // Kept opaque to the compiler, which would otherwise turn the one signed
  // compare below into a min and a compare.
  __asm__("" : "+x"(k.twenty_six));
  k.thirteen = _mm256_set1_epi8(13);
  k.offsets = broadcast(_mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52,
                                      '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                      '0' - 52, '0' - 52, '0' - 52, '+' - 62,
                                      '/' - 63, 'A', 0, 0));
  return k;
}

// 24 bytes, loaded from 4 bytes before them, to 32 characters.
ZENDREL_AVX2 inline __m256i encode_block_256(__m256i in,
                                             const EncodeConstants256 &k) {
  in = _mm256_shuffle_epi8(in, k.shuffle);
  const __m256i t1 = _mm256_mulhi_epu16(_mm256_and_si256(in, k.mask_hi), k.mul_hi);
  const __m256i t3 = _mm256_mullo_epi16(_mm256_and_si256(in, k.mask_lo), k.mul_lo);
  const __m256i fields = _mm256_or_si256(t1, t3);
  __m256i cls = _mm256_subs_epu8(fields, k.fifty_one);
  const __m256i upper = _mm256_cmpgt_epi8(k.twenty_six, fields);
  cls = _mm256_or_si256(cls, _mm256_and_si256(upper, k.thirteen));
  return _mm256_add_epi8(_mm256_shuffle_epi8(k.offsets, cls), fields);
}

struct DecodeConstants256 {
  __m256i nibble, low_classes, high_classes, value_offsets, slash, merge_pairs,
      merge_groups, order, compact;
};

ZENDREL_AVX2 inline DecodeConstants256 decode_constants_256() {
  DecodeConstants256 k;
  k.nibble = _mm256_set1_epi8(0x0f);
  k.low_classes = broadcast(low_nibble_classes_128());
  k.high_classes = broadcast(high_nibble_classes_128());
  k.value_offsets = broadcast(value_offsets_128());
  k.slash = _mm256_set1_epi8('/');
  k.merge_pairs = _mm256_set1_epi32(0x01400140);
  k.merge_groups = _mm256_set1_epi32(0x00011000);
  k.order = broadcast(
      _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  k.compact = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  return k;
}

// Non-zero bytes mark characters outside the alphabet ('=' included).
ZENDREL_AVX2 inline __m256i bad_chars_256(__m256i text, __m256i &hi,
                                          const DecodeConstants256 &k) {
  hi = _mm256_and_si256(_mm256_srli_epi32(text, 4), k.nibble);
  const __m256i lo = _mm256_and_si256(text, k.nibble);
  return _mm256_and_si256(_mm256_shuffle_epi8(k.low_classes, lo),
                          _mm256_shuffle_epi8(k.high_classes, hi));
}

// 32 clean characters to 24 bytes, stored with 8 bytes of scratch.
ZENDREL_AVX2 inline void decode_clean_256(__m256i text, __m256i hi,
                                          uint8_t *out,
                                          const DecodeConstants256 &k) {
  const __m256i is_slash = _mm256_cmpeq_epi8(text, k.slash);
  const __m256i offset =
      _mm256_shuffle_epi8(k.value_offsets, _mm256_add_epi8(hi, is_slash));
  const __m256i values = _mm256_add_epi8(text, offset);
  const __m256i pairs = _mm256_maddubs_epi16(values, k.merge_pairs);
  const __m256i groups = _mm256_madd_epi16(pairs, k.merge_groups);
  // 12 bytes at the start of each lane: close the gap between them.
  const __m256i bytes = _mm256_permutevar8x32_epi32(
      _mm256_shuffle_epi8(groups, k.order), k.compact);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), bytes);
}

} // namespace

ZENDREL_SSSE3 void encode_ssse3(const uint8_t *in, size_t n, uint8_t *out) {
  size_t i = 0;
  // 16 bytes are read for the 12 that are used.
  for (; n - i >= 16; i += 12, out += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                     encode_chars_128(encode_fields_128(block)));
  }
  encode_scalar(in + i, n - i, out);
}

ZENDREL_SSSE3 DecodeResult decode_ssse3(const uint8_t *in, size_t n,
                                        uint8_t *out, size_t out_cap) {
  size_t i = 0, j = 0;
  for (; n - i >= 16 && out_cap - j >= 16; i += 16, j += 12) {
    if (!decode_block_128(in + i, out + j)) break;
  }
  return decode_rest(decode_scalar, in, n, i, out, j, out_cap);
}

ZENDREL_AVX2 void encode_avx2(const uint8_t *in, size_t n, uint8_t *out) {
  const EncodeConstants256 k = encode_constants_256();
  size_t i = 0;
  if (n >= 32) {
    // The first block cannot be loaded from before the input: load it from
    // its start and move its high half up by 4 bytes.
    const __m256i first = _mm256_permutevar8x32_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in)),
        _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
                        encode_block_256(first, k));
    i = 24;
    out += 32;
  }
  // Each block reads from 4 bytes before its first group to 4 bytes past
  // its last: in[i - 4, i + 28).
  for (; n - i >= 52; i += 48, out += 64) {
    const uint8_t *p = in + i - 4;
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 24));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), encode_block_256(b0, k));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), encode_block_256(b1, k));
  }
  for (; i >= 4 && n - i >= 28; i += 24, out += 32) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i - 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), encode_block_256(b, k));
  }
  encode_ssse3(in + i, n - i, out);
}

ZENDREL_AVX2 DecodeResult decode_avx2(const uint8_t *in, size_t n, uint8_t *out,
                                      size_t out_cap) {
  const DecodeConstants256 k = decode_constants_256();
  size_t i = 0, j = 0;
  // Two blocks at a time while both are clean (more would run out of
  // registers); a block that is not goes to the one-block loop, which stops
  // at it.
  for (; n - i >= 64 && out_cap - j >= 56; i += 64, j += 48) {
    const __m256i t0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
    const __m256i t1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i + 32));
    __m256i h0, h1;
    const __m256i bad = _mm256_or_si256(bad_chars_256(t0, h0, k), bad_chars_256(t1, h1, k));
    if (!_mm256_testz_si256(bad, bad)) break;
    decode_clean_256(t0, h0, out + j, k);
    decode_clean_256(t1, h1, out + j + 24, k);
  }
  for (; n - i >= 32 && out_cap - j >= 32; i += 32, j += 24) {
    const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
    __m256i h;
    const __m256i bad = bad_chars_256(t, h, k);
    if (!_mm256_testz_si256(bad, bad)) break;
    decode_clean_256(t, h, out + j, k);
  }
  return decode_rest(decode_ssse3, in, n, i, out, j, out_cap);
}

} // namespace base64
} // namespace zendrel

#endif
