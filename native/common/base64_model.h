#ifndef ZENDREL_BASE64_MODEL_H
#define ZENDREL_BASE64_MODEL_H

// Independent models of the codec for tests and fuzzers: the decoding rules
// read literally, one byte at a time, and the vector the package returns
// assembled from a kernel's result as the R routine assembles it.

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "codec/base64.h"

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

// What the decode routine returns, with the active kernel: the routine's
// own code (the codec's positional decode), so that the fuzzers fuzz what
// the routine runs.
inline std::string routine_decode(const std::string &text) {
  namespace b64 = zendrel::base64;
  // The routine's own steps (the codec's positional decode), with vectors
  // where the routine allocates R vectors; a first result as small as the
  // room, so that the sanitizers see a write past it.
  const auto *in = reinterpret_cast<const uint8_t *>(text.data());
  const size_t room = b64::positional_room(in, text.size());
  std::vector<uint8_t> first(room);
  const b64::Positional p = b64::positional_decode(in, text.size(), first.data(), room);
  if (p.walk.length > room) return "length past the room";
  if (p.complete) return std::string(first.begin(), first.end());
  std::vector<uint8_t> result(p.size);
  b64::positional_finish(p, first.data(), result.data());
  return std::string(result.begin(), result.end());
}

} // namespace model

#endif
