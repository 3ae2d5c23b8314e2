#ifndef ZENDREL_BASE64_MODEL_H
#define ZENDREL_BASE64_MODEL_H

// Independent models of the codec for tests and fuzzers: the decoding rules
// read literally, one byte at a time, and the vector the package returns
// assembled from a kernel's result as the R routine assembles it.

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "base64.h"

namespace model {

inline const char *alphabet() {
  return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Bytes the walk does not write are 0.
inline std::string decode(const std::string &in) {
  const size_t n = in.size();
  const size_t full = 3 * (n / 4);
  std::string out(full, '\0');
  if (n % 4 != 0) return out;
  auto byte = [&](size_t k) -> unsigned char & {
    return reinterpret_cast<unsigned char &>(out[k]);
  };
  size_t j = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = in[i];
    if (c == '=') break;
    const char *at = c == '\0' ? nullptr : strchr(alphabet(), c);
    if (at == nullptr) return out;
    const unsigned v = static_cast<unsigned>(at - alphabet());
    switch (i % 4) {
    case 0:
      byte(j) = static_cast<unsigned char>(v << 2);
      break;
    case 1:
      byte(j) |= static_cast<unsigned char>(v >> 4);
      ++j;
      if (j < full) byte(j) = static_cast<unsigned char>((v & 0x0f) << 4);
      break;
    case 2:
      byte(j) |= static_cast<unsigned char>(v >> 2);
      ++j;
      if (j < full) byte(j) = static_cast<unsigned char>((v & 3) << 6);
      break;
    default:
      byte(j) |= static_cast<unsigned char>(v);
      ++j;
      break;
    }
  }
  return j < full ? out.substr(0, j) : out;
}

inline std::string encode(const std::string &in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    const size_t k = in.size() - i < 3 ? in.size() - i : 3;
    unsigned v = 0;
    for (size_t b = 0; b < 3; ++b) {
      v = v << 8 | (b < k ? static_cast<unsigned char>(in[i + b]) : 0u);
    }
    for (size_t c = 0; c < 4; ++c) {
      out += c <= k ? alphabet()[(v >> (18 - 6 * c)) & 63] : '=';
    }
  }
  return out;
}

// What the decode routine returns, with the active kernel: decoded into a
// buffer of exactly the size the routine allocates first (so that a memory
// checker sees any write past it), then trimmed or completed.
inline std::string routine_decode(const std::string &text) {
  namespace b64 = zendrel::base64;
  const size_t n = text.size();
  if (n % 4 != 0) return std::string(3 * (n / 4), '\0');
  const auto *in = reinterpret_cast<const uint8_t *>(text.data());
  const size_t hint = b64::decoded_size_hint(in, n);
  std::vector<uint8_t> first(hint);
  const b64::DecodeResult r = b64::decode(in, n, first.data(), hint);
  if (r.length > hint) return "length past the size hint";
  const size_t length = b64::decoded_length(r, n);
  std::vector<uint8_t> result(length);
  if (r.length) memcpy(result.data(), first.data(), r.length);
  if (r.bad) b64::fill_after_bad(result.data(), r, length);
  return std::string(result.begin(), result.end());
}

} // namespace model

#endif
