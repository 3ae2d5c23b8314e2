// SSSE3 kernels, for either alphabet (a template parameter, so that
// base64url runs in the same loops as the standard alphabet), and the SSE2
// whitespace count. Each function carries its own target attribute, so the
// package builds without instruction-set flags and the dispatcher runs a
// kernel only on a CPU that has it.
//
// The method is that of Muła and Lemire, "Faster Base64 Encoding and
// Decoding Using AVX2 Instructions" (ACM Transactions on the Web 12(3),
// 2018), at SSE width. Encoding takes blocks of 12 bytes: a byte shuffle
// puts each 3-byte group into a 32-bit lane, two multiplies move the four
// 6-bit fields into four bytes, and a 16-entry lookup turns each field
// into its character.
// Decoding takes blocks of 16 characters, only blocks made entirely of
// alphabet characters; at the first block that holds '=' or any other
// byte, the scalar kernel takes the rest from that block's first group and
// alone decides what '=' and bad bytes give.

#include "codec/base64_x86.h"

#if defined(ZENDREL_BASE64_X86)

namespace zendrel {
namespace base64 {
namespace {

using namespace x86;

template <Alphabet A> struct Encode128 {
  __m128i spread, mask_hi, mul_hi, mask_lo, mul_lo, fifty_one, twenty_six, thirteen, offsets;
  ZENDREL_SSSE3_INLINE Encode128()
      : spread(load(x86::spread)), mask_hi(load(x86::mask_hi)), mul_hi(load(x86::mul_hi)),
        mask_lo(load(x86::mask_lo)), mul_lo(load(x86::mul_lo)),
        fifty_one(_mm_set1_epi8(51)), twenty_six(_mm_set1_epi8(26)),
        thirteen(_mm_set1_epi8(13)), offsets(load(simd_tables<A>.encode_offsets)) {}

  // 12 bytes (of the 16 given) to 16 characters.
  ZENDREL_SSSE3_INLINE __m128i operator()(__m128i in) const {
    in = _mm_shuffle_epi8(in, spread);
    const __m128i t1 = _mm_mulhi_epu16(_mm_and_si128(in, mask_hi), mul_hi);
    const __m128i t3 = _mm_mullo_epi16(_mm_and_si128(in, mask_lo), mul_lo);
    const __m128i fields = _mm_or_si128(t1, t3);
    __m128i cls = _mm_subs_epu8(fields, fifty_one);
    cls = _mm_or_si128(cls, _mm_and_si128(_mm_cmpgt_epi8(twenty_six, fields), thirteen));
    return _mm_add_epi8(_mm_shuffle_epi8(offsets, cls), fields);
  }
};

template <Alphabet A> struct Decode128 {
  __m128i nibble, low_classes, high_classes, value_offsets, special, special_move, merge_pairs,
      merge_groups, order;
  ZENDREL_SSSE3_INLINE Decode128()
      : nibble(_mm_set1_epi8(0x0f)), low_classes(load(simd_tables<A>.low_classes)),
        high_classes(load(simd_tables<A>.high_classes)),
        value_offsets(load(simd_tables<A>.value_offsets)),
        special(_mm_set1_epi8(static_cast<char>(simd_tables<A>.special))),
        special_move(_mm_set1_epi8(static_cast<char>(simd_tables<A>.special_move))),
        merge_pairs(load(x86::merge_pairs)), merge_groups(load(x86::merge_groups)),
        order(load(x86::order)) {}

  // False, writing nothing, if the 16 characters at in hold a byte outside
  // the alphabet; otherwise writes their 12 bytes (and 4 of scratch).
  ZENDREL_SSSE3_INLINE bool operator()(const uint8_t *in, uint8_t *out) const {
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    const __m128i hi = _mm_and_si128(_mm_srli_epi32(text, 4), nibble);
    const __m128i lo = _mm_and_si128(text, nibble);
    const __m128i bad = _mm_and_si128(_mm_shuffle_epi8(low_classes, lo),
                                      _mm_shuffle_epi8(high_classes, hi));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xffff) return false;
    __m128i is_special = _mm_cmpeq_epi8(text, special);
    if constexpr (simd_tables<A>.special_move != 0xff) {
      is_special = _mm_and_si128(is_special, special_move);
    }
    const __m128i values =
        _mm_add_epi8(text, _mm_shuffle_epi8(value_offsets, _mm_add_epi8(hi, is_special)));
    const __m128i groups = _mm_madd_epi16(_mm_maddubs_epi16(values, merge_pairs), merge_groups);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_shuffle_epi8(groups, order));
    return true;
  }
};

} // namespace

template <Alphabet A> ZENDREL_SSSE3 void encode_ssse3(const uint8_t *in, size_t n, uint8_t *out) {
  const Encode128<A> encode;
  size_t i = 0;
  // 16 bytes are read for the 12 that are used.
  for (; n - i >= 16; i += 12, out += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), encode(block));
  }
  encode_scalar<A>(in + i, n - i, out);
}

template <Alphabet A>
ZENDREL_SSSE3 DecodeResult decode_ssse3(const uint8_t *in, size_t n, uint8_t *out,
                                        size_t out_cap) {
  const Decode128<A> decode;
  size_t i = 0, j = 0;
  for (; n - i >= 16 && out_cap - j >= 16; i += 16, j += 12) {
    if (!decode(in + i, out + j)) break;
  }
  return decode_rest(decode_scalar<A>, in, n, i, out, j, out_cap);
}

// ASCII whitespace is a space, or 9 to 13 but not 11 (vertical tab).
ZENDREL_SSE2 size_t count_space_sse2(const uint8_t *in, size_t n) {
  const __m128i space = _mm_set1_epi8(' '), nine = _mm_set1_epi8(9), four = _mm_set1_epi8(4),
                eleven = _mm_set1_epi8(11);
  size_t count = 0, i = 0;
  for (; n - i >= 16; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
    const __m128i d = _mm_sub_epi8(x, nine);
    const __m128i low = _mm_andnot_si128(_mm_cmpeq_epi8(x, eleven),
                                         _mm_cmpeq_epi8(_mm_min_epu8(d, four), d));
    const __m128i hit = _mm_or_si128(low, _mm_cmpeq_epi8(x, space));
    count += static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(hit))));
  }
  return count + count_space_scalar(in + i, n - i);
}

#define ZENDREL_SSSE3_KERNELS(A)                                                          \
  template ZENDREL_SSSE3 void encode_ssse3<A>(const uint8_t *, size_t, uint8_t *);         \
  template ZENDREL_SSSE3 DecodeResult decode_ssse3<A>(const uint8_t *, size_t, uint8_t *,  \
                                                      size_t);
ZENDREL_SSSE3_KERNELS(Alphabet::standard)
ZENDREL_SSSE3_KERNELS(Alphabet::url)
#undef ZENDREL_SSSE3_KERNELS

} // namespace base64
} // namespace zendrel

#endif
