// Text-level base64 encoding: the options of base64_text.h (alphabet,
// padding, line breaks) on top of the kernels, which write the text in its
// own alphabet straight into the output, line by line where it is wrapped.

#include <string.h>

#include "codec/base64.h"
#include "codec/base64_text.h"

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

void encode_text_other(const uint8_t *in, size_t n, uint8_t *out, const EncodeOptions &o) {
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

TextEncoder text_encoder(const EncodeOptions &options) {
  TextEncoder e;
  e.options = options;
  return e;
}

namespace {

// The characters of g whole groups, with the breaks between their lines.
size_t groups_size(size_t g, const EncodeOptions &o) {
  EncodeOptions whole = o;
  whole.padding = true;
  return encoded_text_size(3 * g, whole);
}

// Writes n bytes (whole groups, or the text's last bytes when `last`) as
// the continuation of the open line; returns the characters written.
size_t put(TextEncoder &e, const uint8_t *in, size_t n, bool last, uint8_t *out) {
  const EncodeOptions &o = e.options;
  if (o.line_length == 0) {
    const size_t chars = encode_line(in, n, out, o);
    e.groups += n / 3;
    return chars;
  }
  const size_t per_line = o.line_length / 4 * 3;
  uint8_t *const start = out;
  while (n > 0) {
    if (e.column == o.line_length) {
      memcpy(out, o.newline, o.newline_size);
      out += o.newline_size;
      e.column = 0;
    }
    if (e.column == 0 && n > per_line) {
      // Whole lines, each with the break after it: bytes follow them.
      const size_t lines = (n - 1) / per_line;
      encode_lines(in, per_line, lines, o.newline, o.newline_size, out, o.alphabet);
      out += lines * (o.line_length + o.newline_size);
      in += lines * per_line;
      n -= lines * per_line;
      e.groups += lines * (per_line / 3);
    }
    const size_t room = (o.line_length - e.column) / 4 * 3;
    const size_t take = n < room ? n : room;
    const size_t chars =
        last && take == n ? encode_line(in, take, out, o) : (encode(in, take, out, o.alphabet), take / 3 * 4);
    out += chars;
    e.column += chars;
    e.groups += take / 3;
    in += take;
    n -= take;
  }
  return static_cast<size_t>(out - start);
}

} // namespace

size_t encode_chunk_size(const TextEncoder &e, size_t n, bool last) {
  const size_t bytes = e.carried + n;
  const size_t before = groups_size(e.groups, e.options);
  if (last) return encoded_text_size(3 * e.groups + bytes, e.options) - before;
  return groups_size(e.groups + bytes / 3, e.options) - before;
}

void encode_chunk(TextEncoder &e, const uint8_t *in, size_t n, bool last, uint8_t *out) {
  if (e.carried > 0) {
    // The group begun in an earlier chunk, completed from this one.
    uint8_t group[3] = {e.carry[0], e.carry[1], 0};
    const size_t need = 3 - e.carried;
    const size_t take = n < need ? n : need;
    if (take > 0) memcpy(group + e.carried, in, take);
    in += take;
    n -= take;
    const size_t have = e.carried + take;
    e.carried = 0;
    if (have < 3 && !last) {
      memcpy(e.carry, group, have);
      e.carried = have;
      return;
    }
    out += put(e, group, have, last && n == 0, out);
  }
  const size_t whole = last ? n : n - n % 3;
  put(e, in, whole, last, out);
  if (!last && n > whole) {
    memcpy(e.carry, in + whole, n - whole);
    e.carried = n - whole;
  }
}

} // namespace base64
} // namespace zendrel
