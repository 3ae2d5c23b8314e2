// UTF-8 validation (utf8.h): ASCII eight bytes at a time, since captured
// output and decoded text are mostly ASCII, then one sequence at a time.

#include "codec/utf8.h"

#include <string.h>

namespace zendrel {
namespace utf8 {
namespace {

// Whether none of eight bytes is NUL or has its high bit set.
bool plain_ascii(const uint8_t *s) {
  uint64_t w;
  memcpy(&w, s, sizeof w);
  const uint64_t high = 0x8080808080808080ull;
  const uint64_t ones = 0x0101010101010101ull;
  return ((w | ((w - ones) & ~w)) & high) == 0;
}

} // namespace

bool valid(const uint8_t *s, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (n - i >= 8 && plain_ascii(s + i)) {
      i += 8;
      continue;
    }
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

} // namespace utf8
} // namespace zendrel
