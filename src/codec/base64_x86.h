#ifndef ZENDREL_BASE64_X86_H
#define ZENDREL_BASE64_X86_H

// What the x86 kernels (base64_ssse3.cpp, base64_avx2.cpp,
// base64_avx512.cpp) share: the 16-byte constant patterns of the
// shuffle-and-multiply method (Muła and Lemire, "Faster Base64 Encoding and
// Decoding Using AVX2 Instructions", 2018), which the wider kernels repeat
// in every lane, and their loads. Internal to the codec.

#include "codec/base64.h"

#if defined(ZENDREL_BASE64_X86)

#include <immintrin.h>

namespace zendrel {
namespace base64 {
namespace x86 {

// The helpers must melt into the loops that use them: a call per block
// would spill every constant.
#define ZENDREL_SSSE3_INLINE __attribute__((target("ssse3"), always_inline)) inline
#define ZENDREL_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
// A lambda's own target (a lambda does not take its function's).
#define ZENDREL_AVX2_LAMBDA __attribute__((target("avx2")))

// The constants of both widths, as 16-byte patterns (the AVX2 kernels use
// them in both lanes).
struct alignas(16) Pattern {
  uint8_t b[16];
};

constexpr Pattern repeat32(uint32_t v) {
  Pattern p{};
  for (int k = 0; k < 16; ++k) p.b[k] = static_cast<uint8_t>(v >> (8 * (k % 4)));
  return p;
}

// Encoding: lane k gets bytes b1 b0 b2 b1 of group k; then the fields
// b0[7:2] and b1[3:0]b2[7:6] (mask_hi, moved down by mul_hi) and b0[1:0]b1[7:4]
// and b2[5:0] (mask_lo, moved up by mul_lo).
constexpr Pattern spread = {{1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10}};
constexpr Pattern mask_hi = repeat32(0x0fc0fc00), mul_hi = repeat32(0x04000040);
constexpr Pattern mask_lo = repeat32(0x003f03f0), mul_lo = repeat32(0x01000010);
// Decoding: per lane, four 6-bit values to the 24-bit group (merge_pairs,
// then merge_groups), whose three bytes `order` puts high to low at the
// start of the lane.
constexpr Pattern merge_pairs = repeat32(0x01400140), merge_groups = repeat32(0x00011000);
constexpr Pattern order = {{2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, 0x80, 0x80, 0x80, 0x80}};

ZENDREL_SSSE3_INLINE __m128i load(const Pattern &p) {
  return _mm_load_si128(reinterpret_cast<const __m128i *>(p.b));
}
ZENDREL_SSSE3_INLINE __m128i load(const uint8_t (&table)[16]) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(table));
}
ZENDREL_AVX2_INLINE __m256i both(__m128i v) { return _mm256_broadcastsi128_si256(v); }

} // namespace x86
} // namespace base64
} // namespace zendrel

#endif
#endif
