// The contract's positional decode (the routine zendrel_base64_decode of
// client.so), in the steps of base64.h that leave every allocation to the
// caller, so that the routine and the fuzzers' model run the same code:
// groups of four from the start, the first result as long as well-formed
// text gives, and where a byte outside the alphabet stops the walk, the
// bad group's partial byte and then zeros.

#include <string.h>

#include "codec/base64.h"

namespace zendrel {
namespace base64 {

void fill_after_bad(uint8_t *out, const DecodeResult &r, size_t length) {
  out[r.length] = r.partial;
  memset(out + r.length + 1, 0, length - r.length - 1);
}

size_t decoded_size_hint(const uint8_t *in, size_t n) {
  size_t p = n;
  while (p > 0 && in[p - 1] == pad) --p;
  return decoded_size(p);
}

size_t positional_room(const uint8_t *in, size_t n) {
  return n % 4 != 0 ? 3 * (n / 4) : decoded_size_hint(in, n);
}

Positional positional_decode(const uint8_t *in, size_t n, uint8_t *first, size_t room) {
  if (n % 4 != 0) {
    // Nothing is decoded; the bytes are cleared rather than left holding
    // whatever the heap held.
    if (room > 0) memset(first, 0, room);
    return Positional{DecodeResult{0, false, 0}, room, true};
  }
  const DecodeResult walk = decode(in, n, first, room);
  const size_t size = decoded_length(walk, n);
  return Positional{walk, size, !walk.bad && walk.length == room};
}

void positional_finish(const Positional &p, const uint8_t *first, uint8_t *result) {
  if (p.walk.length > 0) memcpy(result, first, p.walk.length);
  if (p.walk.bad) fill_after_bad(result, p.walk, p.size);
}

} // namespace base64
} // namespace zendrel
