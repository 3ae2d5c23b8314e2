// Differential fuzzer of checked base64 text: every kernel this machine
// supports, forgiving, strict and URL-safe, the text whole and cut into two
// pieces, against the literal model; and encoding with every option
// against the model's encoder, decoded back. The first byte of the input
// chooses the options and the cut. Stops on the first difference.

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "codec/base64.h"
#include "base64_text_model.h"

namespace b64 = zendrel::base64;

static void fail(const char *what, const char *kernel, const std::string &text) {
  fprintf(stderr, "%s differs for kernel %s\ninput:", what, kernel);
  for (unsigned char c : text) fprintf(stderr, " %02x", c);
  fprintf(stderr, "\n");
  abort();
}

// Decodes the text in one or two pieces into a buffer of exactly the room
// the package gives it, followed by guard bytes that must stay untouched.
static text_model::Outcome run(const std::string &t, size_t cut, bool strict,
                               b64::Alphabet a, bool *guard_ok) {
  const auto *in = reinterpret_cast<const uint8_t *>(t.data());
  const uint8_t *tail = cut < t.size() ? in + cut : in;
  const size_t tail_n = cut < t.size() ? t.size() - cut : t.size();
  const size_t cap = b64::decoded_capacity(t.size(), b64::count_space(in, t.size()), tail, tail_n);
  std::vector<uint8_t> out(cap + 64, 0xa5);
  b64::TextDecoder d = b64::text_decoder(strict, a);
  bool ok;
  if (cut < t.size()) {
    ok = b64::decode_piece(d, in, cut, out.data(), cap) &&
         b64::decode_piece(d, in + cut, t.size() - cut, out.data(), cap);
  } else {
    ok = b64::decode_piece(d, in, t.size(), out.data(), cap);
  }
  ok = ok && b64::decode_finish(d, out.data());
  *guard_ok = true;
  for (size_t k = cap; k < out.size(); ++k) *guard_ok = *guard_ok && out[k] == 0xa5;
  if (!ok) {
    const size_t offset = d.error_at.offset + (d.error_at.piece == 1 ? cut : 0);
    return {false, "", d.reason, offset, d.error_byte};
  }
  return {true, std::string(out.begin(), out.begin() + d.length), b64::Reason::none, 0, 0};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  const bool strict = mode & 1;
  const b64::Alphabet a = (mode & 2) ? b64::Alphabet::url : b64::Alphabet::standard;
  const size_t cut = (mode & 4) ? (mode >> 3) % (text.size() + 1) : text.size();
  const text_model::Outcome want = text_model::decode(text, strict, a);

  b64::EncodeOptions o;
  o.alphabet = a;
  o.padding = mode & 8;
  // Line lengths either side of the kernels' block sizes, and MIME's and
  // PEM's.
  static const size_t lengths[16] = {0, 4, 8, 12, 16, 28, 32, 36, 60, 64, 68, 76, 96, 100, 128, 132};
  o.line_length = lengths[mode >> 4];
  static const uint8_t crlf[] = {'\r', '\n'};
  o.newline = crlf + ((mode & 1) ? 0 : 1);
  o.newline_size = (mode & 1) ? 2 : 1;
  const std::string encoded = text_model::encode(text, o);

  for (b64::Kernel k : b64::kernels_best_first) {
    if (!b64::force_kernel(k)) continue;
    bool guard_ok;
    const text_model::Outcome got = run(text, cut, strict, a, &guard_ok);
    if (!guard_ok) fail("room", b64::kernel_name(k), text);
    if (got.ok != want.ok || got.bytes != want.bytes || got.reason != want.reason ||
        got.offset != want.offset || got.byte != want.byte) {
      fail("decode", b64::kernel_name(k), text);
    }
    std::string made(b64::encoded_text_size(text.size(), o), '\0');
    if (made.size() != encoded.size()) fail("encoded size", b64::kernel_name(k), text);
    b64::encode_text(data + 1, text.size(), reinterpret_cast<uint8_t *>(&made[0]), o);
    if (made != encoded) fail("encode", b64::kernel_name(k), text);
    const text_model::Outcome back = run(made, made.size(), false, a, &guard_ok);
    if (!back.ok || back.bytes != text || !guard_ok) fail("round trip", b64::kernel_name(k), text);
  }
  return 0;
}
