// NEON kernels for AArch64, where NEON is always present. Loads and stores
// that interleave do the byte shuffling: encoding takes 48 bytes a step as
// three vectors of first, second and third bytes of 16 groups; decoding
// takes 64 characters as four vectors, one per position in the group, and is
// used only for blocks made entirely of alphabet characters. At the first
// block that is not, the scalar kernel takes over from that block's first
// group and alone decides the result.

#include "codec/base64.h"

#if defined(ZENDREL_BASE64_NEON)

#include <arm_neon.h>

namespace zendrel {
namespace base64 {
namespace {

inline uint8x16x4_t load_table(const uint8_t *p) {
  uint8x16x4_t t;
  t.val[0] = vld1q_u8(p);
  t.val[1] = vld1q_u8(p + 16);
  t.val[2] = vld1q_u8(p + 32);
  t.val[3] = vld1q_u8(p + 48);
  return t;
}

// Values of 16 characters; a byte outside the alphabet gives 64 or more
// (its class from the table, or the character itself from 128 up).
inline uint8x16_t lookup(uint8x16_t c, const uint8x16x4_t &low,
                         const uint8x16x4_t &high) {
  // Out-of-range indices give 0 (vqtbl4q) or keep the value (vqtbx4q).
  uint8x16_t v = vqtbl4q_u8(low, c);
  v = vqtbx4q_u8(v, high, vsubq_u8(c, vdupq_n_u8(64)));
  return vorrq_u8(v, vandq_u8(c, vdupq_n_u8(0x80)));
}

} // namespace

template <Alphabet A> void encode_neon(const uint8_t *in, size_t n, uint8_t *out) {
  const uint8x16x4_t table = load_table(reinterpret_cast<const uint8_t *>(characters(A)));
  size_t i = 0;
  for (; n - i >= 48; i += 48, out += 64) {
    const uint8x16x3_t b = vld3q_u8(in + i);
    uint8x16x4_t idx;
    idx.val[0] = vshrq_n_u8(b.val[0], 2);
    idx.val[1] = vorrq_u8(vshlq_n_u8(vandq_u8(b.val[0], vdupq_n_u8(0x03)), 4),
                          vshrq_n_u8(b.val[1], 4));
    idx.val[2] = vorrq_u8(vshlq_n_u8(vandq_u8(b.val[1], vdupq_n_u8(0x0f)), 2),
                          vshrq_n_u8(b.val[2], 6));
    idx.val[3] = vandq_u8(b.val[2], vdupq_n_u8(0x3f));
    uint8x16x4_t chars;
    for (int k = 0; k < 4; ++k) chars.val[k] = vqtbl4q_u8(table, idx.val[k]);
    vst4q_u8(out, chars);
  }
  encode_scalar<A>(in + i, n - i, out);
}

template <Alphabet A>
DecodeResult decode_neon(const uint8_t *in, size_t n, uint8_t *out, size_t out_cap) {
  const uint8x16x4_t low = load_table(classes<A>.of);
  const uint8x16x4_t high = load_table(classes<A>.of + 64);
  size_t i = 0, j = 0;
  for (; n - i >= 64 && out_cap - j >= 48; i += 64, j += 48) {
    const uint8x16x4_t c = vld4q_u8(in + i);
    const uint8x16_t v0 = lookup(c.val[0], low, high);
    const uint8x16_t v1 = lookup(c.val[1], low, high);
    const uint8x16_t v2 = lookup(c.val[2], low, high);
    const uint8x16_t v3 = lookup(c.val[3], low, high);
    const uint8x16_t any = vorrq_u8(vorrq_u8(v0, v1), vorrq_u8(v2, v3));
    if (vmaxvq_u8(any) >= 64) break;
    uint8x16x3_t bytes;
    bytes.val[0] = vorrq_u8(vshlq_n_u8(v0, 2), vshrq_n_u8(v1, 4));
    bytes.val[1] = vorrq_u8(vshlq_n_u8(v1, 4), vshrq_n_u8(v2, 2));
    bytes.val[2] = vorrq_u8(vshlq_n_u8(v2, 6), v3);
    vst3q_u8(out + j, bytes);
  }
  return decode_rest(decode_scalar<A>, in, n, i, out, j, out_cap);
}

template void encode_neon<Alphabet::standard>(const uint8_t *, size_t, uint8_t *);
template void encode_neon<Alphabet::url>(const uint8_t *, size_t, uint8_t *);
template DecodeResult decode_neon<Alphabet::standard>(const uint8_t *, size_t, uint8_t *, size_t);
template DecodeResult decode_neon<Alphabet::url>(const uint8_t *, size_t, uint8_t *, size_t);

} // namespace base64
} // namespace zendrel

#endif
