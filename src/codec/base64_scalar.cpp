// The scalar kernels: the reference that every SIMD kernel is compared to,
// and the code that alone decides what '=' and bytes outside the alphabet
// give.

#include <string.h>

#include "codec/base64.h"

namespace zendrel {
namespace base64 {
namespace {

struct Tables {
  // Two characters for every 12 bits of input.
  uint8_t pair[4096][2];
  // A character's value moved to its place in a 24-bit group, for each of the
  // four positions; bad_group for '=' and bytes outside the alphabet, so one
  // OR of four lookups tells whether a group is clean.
  uint32_t shifted[4][256];
};

constexpr uint32_t bad_group = 1u << 24;

constexpr Tables make_tables(Alphabet a) {
  Tables t{};
  const char *chars = characters(a);
  for (int i = 0; i < 4096; ++i) {
    t.pair[i][0] = static_cast<uint8_t>(chars[i >> 6]);
    t.pair[i][1] = static_cast<uint8_t>(chars[i & 63]);
  }
  const ClassTable cls = make_classes(a);
  for (int c = 0; c < 256; ++c) {
    for (int pos = 0; pos < 4; ++pos) {
      t.shifted[pos][c] = cls.of[c] >= 64 ? bad_group : uint32_t{cls.of[c]} << (6 * (3 - pos));
    }
  }
  return t;
}

template <Alphabet A> constexpr Tables tables = make_tables(A);

// The value of the group of four at p, or a value with bad_group set.
template <Alphabet A> inline uint32_t group_value(const uint8_t *p) {
  return tables<A>.shifted[0][p[0]] | tables<A>.shifted[1][p[1]] |
         tables<A>.shifted[2][p[2]] | tables<A>.shifted[3][p[3]];
}

// Walks one group that holds '=' or a byte outside the alphabet, byte by
// byte, writing only the bytes the group completes.
template <Alphabet A>
DecodeResult decode_last_group(const uint8_t *group, size_t j, uint8_t *out) {
  uint8_t partial = 0;
  for (int pos = 0; pos < 4; ++pos) {
    const uint8_t c = group[pos];
    if (c == pad) return {j, false, 0};
    const uint8_t v = classes<A>.of[c];
    if (v >= 64) return {j, true, partial};
    switch (pos) {
    case 0:
      partial = static_cast<uint8_t>(v << 2);
      break;
    case 1:
      out[j++] = static_cast<uint8_t>(partial | (v >> 4));
      partial = static_cast<uint8_t>((v & 0x0f) << 4);
      break;
    case 2:
      out[j++] = static_cast<uint8_t>(partial | (v >> 2));
      partial = static_cast<uint8_t>((v & 0x03) << 6);
      break;
    default:
      out[j++] = static_cast<uint8_t>(partial | v);
      break;
    }
  }
  // Not reached for a group that holds '=' or a bad byte; a clean group
  // completes three bytes.
  return {j, false, 0};
}

} // namespace

template <Alphabet A> void encode_scalar(const uint8_t *in, size_t n, uint8_t *out) {
  const char *alphabet = characters(A);
  size_t i = 0;
  for (; n - i >= 3; i += 3, out += 4) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 |
                       uint32_t{in[i + 2]};
    memcpy(out, tables<A>.pair[v >> 12], 2);
    memcpy(out + 2, tables<A>.pair[v & 0xfff], 2);
  }
  if (n - i == 1) {
    const uint8_t b0 = in[i];
    out[0] = static_cast<uint8_t>(alphabet[b0 >> 2]);
    out[1] = static_cast<uint8_t>(alphabet[(b0 & 3) << 4]);
    out[2] = pad;
    out[3] = pad;
  } else if (n - i == 2) {
    const uint8_t b0 = in[i], b1 = in[i + 1];
    out[0] = static_cast<uint8_t>(alphabet[b0 >> 2]);
    out[1] = static_cast<uint8_t>(alphabet[((b0 & 3) << 4) | (b1 >> 4)]);
    out[2] = static_cast<uint8_t>(alphabet[(b1 & 0x0f) << 2]);
    out[3] = pad;
  }
}

template <Alphabet A>
DecodeResult decode_scalar(const uint8_t *in, size_t n, uint8_t *out, size_t out_cap) {
  size_t i = 0, j = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Two clean groups a step, their six bytes written with one 8-byte store
  // (two bytes of scratch) while there is room for it.
  for (; n - i >= 8 && out_cap - j >= 8; i += 8, j += 6) {
    const uint32_t a = group_value<A>(in + i);
    const uint32_t b = group_value<A>(in + i + 4);
    if ((a | b) & bad_group) break;
    const uint64_t bytes =
        __builtin_bswap64(uint64_t{a} << 40 | uint64_t{b} << 16);
    memcpy(out + j, &bytes, 8);
  }
#endif
  for (; i < n; i += 4, j += 3) {
    const uint32_t v = group_value<A>(in + i);
    if (v & bad_group) return decode_last_group<A>(in + i, j, out);
    out[j] = static_cast<uint8_t>(v >> 16);
    out[j + 1] = static_cast<uint8_t>(v >> 8);
    out[j + 2] = static_cast<uint8_t>(v);
  }
  return {j, false, 0};
}

template void encode_scalar<Alphabet::standard>(const uint8_t *, size_t, uint8_t *);
template void encode_scalar<Alphabet::url>(const uint8_t *, size_t, uint8_t *);
template DecodeResult decode_scalar<Alphabet::standard>(const uint8_t *, size_t, uint8_t *,
                                                        size_t);
template DecodeResult decode_scalar<Alphabet::url>(const uint8_t *, size_t, uint8_t *, size_t);

size_t count_space_scalar(const uint8_t *in, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) count += classes<Alphabet::standard>.of[in[i]] == space_class;
  return count;
}

} // namespace base64
} // namespace zendrel
