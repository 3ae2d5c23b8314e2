// Text-level base64 encoding: the options of base64_text.h (alphabet,
// padding, line breaks) on top of the kernels, which write the text in its
// own alphabet straight into the output, line by line where it is wrapped.

#include <string.h>

#include "base64.h"
#include "base64_text.h"

namespace zendrel {
namespace base64 {
namespace {

// Encodes n bytes as one line, with or without the padding of its last
// group; returns the characters written.
size_t encode_line(const uint8_t *in, size_t n, uint8_t *out, const EncodeOptions &o) {
  if (o.padding) {
    encode(in, n, out, o.alphabet);
    return encoded_size(n);
  }
  const size_t whole = n - n % 3;
  encode(in, whole, out, o.alphabet);
  size_t written = whole / 3 * 4;
  if (whole < n) {
    uint8_t last[4];
    encode(in + whole, n - whole, last, o.alphabet);
    const size_t keep = n - whole + 1;
    memcpy(out + written, last, keep);
    written += keep;
  }
  return written;
}

} // namespace

size_t encoded_text_size(size_t n, const EncodeOptions &o) {
  const size_t chars = o.padding ? encoded_size(n) : encoded_size_unpadded(n);
  if (o.line_length == 0 || chars == 0) return chars;
  return chars + (chars - 1) / o.line_length * o.newline_size;
}

void encode_text(const uint8_t *in, size_t n, uint8_t *out, const EncodeOptions &o) {
  if (o.line_length == 0) {
    encode_line(in, n, out, o);
    return;
  }
  // Every full line but the last is followed by a break; the kernels write
  // lines and breaks in one loop.
  const size_t per_line = o.line_length / 4 * 3;
  const size_t full = n == 0 ? 0 : (n - 1) / per_line;
  encode_lines(in, per_line, full, o.newline, o.newline_size, out, o.alphabet);
  const size_t done = full * per_line;
  encode_line(in + done, n - done, out + full * (o.line_length + o.newline_size), o);
}

} // namespace base64
} // namespace zendrel
