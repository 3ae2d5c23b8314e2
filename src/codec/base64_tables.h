#ifndef ZENDREL_BASE64_TABLES_H
#define ZENDREL_BASE64_TABLES_H

// Every table of the codec, made at compile time from the two alphabets of
// RFC 4648: the characters, the value of each byte, and the lookups of the
// SIMD kernels. The kernels (scalar, SSSE3, AVX2, AVX-512, NEON) and the
// text layer all read them from here, so that an alphabet is written once.

#include <stddef.h>
#include <stdint.h>

namespace zendrel {
namespace base64 {

// The standard alphabet ('+', '/') and the URL- and file-safe one ('-', '_').
enum class Alphabet { standard = 0, url = 1 };

constexpr uint8_t pad = '=';

constexpr const char *characters(Alphabet a) {
  return a == Alphabet::standard
             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

// Bytes that `chars` characters of the alphabet decode to: three for every
// group of four, then one or two for a last group of two or three. The one
// formula behind every size the codec computes.
constexpr size_t decoded_size(size_t chars) {
  const size_t rest = chars % 4;
  return 3 * (chars / 4) + (rest >= 2 ? rest - 1 : 0);
}

// Characters that encoding n bytes gives, with '=' padding or without.
constexpr size_t encoded_size(size_t n) { return 4 * ((n + 2) / 3); }
constexpr size_t encoded_size_unpadded(size_t n) { return (4 * n + 2) / 3; }

// What a byte is to a decoder: a character's value (0-63), '=', ASCII
// whitespace as browsers define it (tab, LF, FF, CR, space; no vertical
// tab), or anything else. Every class but a value is 64 or more.
constexpr uint8_t pad_class = 64;
constexpr uint8_t space_class = 65;
constexpr uint8_t bad_class = 255;

struct ClassTable {
  uint8_t of[256];
};

constexpr ClassTable make_classes(Alphabet a) {
  ClassTable t{};
  for (int c = 0; c < 256; ++c) t.of[c] = bad_class;
  const char *chars = characters(a);
  for (int v = 0; v < 64; ++v) t.of[static_cast<uint8_t>(chars[v])] = static_cast<uint8_t>(v);
  t.of[pad] = pad_class;
  const char spaces[] = " \t\n\f\r";
  for (int k = 0; spaces[k] != '\0'; ++k) t.of[static_cast<uint8_t>(spaces[k])] = space_class;
  return t;
}

template <Alphabet A> inline constexpr ClassTable classes = make_classes(A);

inline const ClassTable &classes_of(Alphabet a) {
  return a == Alphabet::standard ? classes<Alphabet::standard> : classes<Alphabet::url>;
}

// The lookups of the x86 kernels (16-entry byte shuffles), for an alphabet
// of A-Z, a-z, 0-9 and two more characters.
//
// Checking a block: a byte is outside the alphabet exactly when the bits
// that its low nibble and its high nibble select meet. Each high nibble
// gets the bit of its set of valid low nibbles; each low nibble carries the
// bits of the sets it is not in.
//
// Decoding: value = character + offset, the offset picked by the high
// nibble; `special` is the one character whose high nibble it shares with
// others of different offsets, and its index is moved by `special_move`
// (an 8-bit add of its compare mask ANDed with it) to a slot of its own.
//
// Encoding: a 6-bit field's class (0 for 26-51, 1-12 for 52-63, 13 for
// 0-25) picks the offset from field to character.
struct SimdTables {
  uint8_t low_classes[16];
  uint8_t high_classes[16];
  uint8_t value_offsets[16];
  uint8_t special;
  uint8_t special_move;
  uint8_t encode_offsets[16];
  bool consistent;
};

constexpr uint8_t nibble_index(uint8_t c, uint8_t special, uint8_t move) {
  return static_cast<uint8_t>((c >> 4) + (c == special ? move : 0)) & 0x0f;
}

constexpr SimdTables make_simd_tables(Alphabet a, uint8_t special, uint8_t move) {
  SimdTables t{};
  t.special = special;
  t.special_move = move;
  t.consistent = true;
  const ClassTable cls = make_classes(a);
  // The set of valid low nibbles under each high nibble, and a bit for each
  // distinct set.
  uint16_t valid[16] = {};
  for (int c = 0; c < 256; ++c) {
    if (cls.of[c] < 64) valid[c >> 4] = static_cast<uint16_t>(valid[c >> 4] | 1u << (c & 15));
  }
  uint16_t sets[8] = {};
  int nsets = 0;
  for (int h = 0; h < 16; ++h) {
    int bit = -1;
    for (int s = 0; s < nsets; ++s) {
      if (sets[s] == valid[h]) bit = s;
    }
    if (bit < 0) {
      if (nsets == 8) {
        t.consistent = false;
        return t;
      }
      bit = nsets;
      sets[nsets++] = valid[h];
    }
    t.high_classes[h] = static_cast<uint8_t>(1u << bit);
  }
  for (int l = 0; l < 16; ++l) {
    for (int s = 0; s < nsets; ++s) {
      if ((sets[s] >> l & 1) == 0) t.low_classes[l] = static_cast<uint8_t>(t.low_classes[l] | 1u << s);
    }
  }
  bool set[16] = {};
  for (int c = 0; c < 256; ++c) {
    if (cls.of[c] >= 64) continue;
    const uint8_t k = nibble_index(static_cast<uint8_t>(c), special, move);
    const uint8_t offset = static_cast<uint8_t>(cls.of[c] - c);
    if (set[k] && t.value_offsets[k] != offset) t.consistent = false;
    set[k] = true;
    t.value_offsets[k] = offset;
  }
  const char *chars = characters(a);
  t.encode_offsets[0] = static_cast<uint8_t>(chars[26] - 26);
  for (int k = 1; k <= 12; ++k) t.encode_offsets[k] = static_cast<uint8_t>(chars[51 + k] - (51 + k));
  t.encode_offsets[13] = static_cast<uint8_t>(chars[0]);
  // The classes assume A-Z, a-z and 0-9 in their places.
  for (int v = 0; v < 62; ++v) {
    const int cl = v < 26 ? 13 : v < 52 ? 0 : v - 51;
    if (static_cast<uint8_t>(v + t.encode_offsets[cl]) != static_cast<uint8_t>(chars[v])) t.consistent = false;
  }
  return t;
}

// '+' and '/' share the high nibble 2: '/' moves to slot 1 (2 + 0xff).
// '_' shares 5 with P-Z: it moves to slot 13 (5 + 8).
template <Alphabet A>
inline constexpr SimdTables simd_tables =
    A == Alphabet::standard ? make_simd_tables(A, '/', 0xff) : make_simd_tables(A, '_', 0x08);

static_assert(simd_tables<Alphabet::standard>.consistent, "standard SIMD tables");
static_assert(simd_tables<Alphabet::url>.consistent, "URL SIMD tables");

} // namespace base64
} // namespace zendrel

#endif
