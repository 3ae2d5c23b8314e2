/*
 * Gives the expected outcome of checked decoding and of encoding. decode goes over the text twice:
 * the first pass counts characters and padding and returns at the first fault, so that the second
 * can turn characters into bytes without checking them again. encode builds the text as one line
 * and wraps it afterwards.
 */
#ifndef ZENDREL_BASE64_TEXT_MODEL_H
#define ZENDREL_BASE64_TEXT_MODEL_H

// The rules of checked base64 decoding read literally, for tests and
// fuzzers: first find the first offending byte, scanning the text once
// with nothing but counts, then decode what is left after removing
// whitespace and padding, one character at a time.

#include <stdint.h>
#include <string.h>

#include <string>

#include "codec/base64_text.h"

namespace text_model {

namespace b64 = zendrel::base64;

struct Outcome {
  bool ok;
  std::string bytes;        // when ok
  b64::Reason reason;       // when not
  size_t offset;            // 0-based, in the whole text
  unsigned char byte;
};

inline const char *chars(b64::Alphabet a) {
  return a == b64::Alphabet::standard
             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

inline int value_of(char c, b64::Alphabet a) {
  // strchr also finds the terminating zero, so a zero byte would otherwise get the value 64.
  if (c == '\0') return -1;
  const char *at = strchr(chars(a), c);
  return at == nullptr ? -1 : static_cast<int>(at - chars(a));
}

inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

inline Outcome failure(b64::Reason r, const std::string &t, size_t at) {
  return {false, "", r, at, static_cast<unsigned char>(t[at])};
}

inline Outcome decode(const std::string &t, bool strict, b64::Alphabet a) {
  const b64::Alphabet other = a == b64::Alphabet::standard ? b64::Alphabet::url
                                                            : b64::Alphabet::standard;
  size_t data = 0, pads = 0, last_data = 0, last_pad = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (is_space(c)) {
      if (strict) return failure(b64::Reason::whitespace, t, i);
      continue;
    }
    if (c == '=') {
      const size_t open = data % 4;
      // Padding can only fill a group that has 2 or 3 characters: QQ takes two =, QUI takes one,
      // and a further = is refused, as is one at the start or after a full group.
      if (open < 2 || pads + open >= 4) return failure(b64::Reason::misplaced_padding, t, i);
      ++pads;
      last_pad = i;
      continue;
    }
    if (value_of(c, a) < 0) {
      return failure(value_of(c, other) >= 0 ? b64::Reason::other_alphabet
                                              : b64::Reason::bad_byte, t, i);
    }
    if (pads > 0) {
      // The group that the padding closed is the earlier fault when its
      // last character has unused bits set.
      const size_t open = data % 4;
      // In strict QR==QQ==, R is 17 and 17 & 0x0f is 1, so the fault is leftover_bits at offset 1;
      // QQ==QQ== gives after_padding at offset 4.
      const int v = value_of(t[last_data], a);
      if (strict && (open == 2 ? (v & 0x0f) : (v & 0x03)) != 0) {
        return failure(b64::Reason::leftover_bits, t, last_data);
      }
      return failure(b64::Reason::after_padding, t, i);
    }
    ++data;
    last_data = i;
  }
  const size_t open = data % 4;
  if (open == 1) return failure(b64::Reason::lone_character, t, last_data);
  // Text in the URL alphabet may leave out its padding even when strict.
  if (open != 0 && pads == 0 && strict && a == b64::Alphabet::standard) {
    return failure(b64::Reason::missing_padding, t, last_data);
  }
  // Only two characters with a single = get here: QQ= has 1 + 2 < 4 and fails at offset 2.
  if (open != 0 && pads != 0 && pads + open < 4) {
    return failure(b64::Reason::incomplete_padding, t, last_pad);
  }
  // Now decode, bit by bit.
  std::string out;
  unsigned bits = 0, nbits = 0;
  for (char c : t) {
    const int v = value_of(c, a);
    // Only whitespace and = are skipped here, since the first pass has refused the rest.
    if (v < 0) continue;
    bits = (bits << 6 | static_cast<unsigned>(v)) & 0xffff;
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out += static_cast<char>((bits >> nbits) & 0xff);
    }
  }
  if (strict && nbits > 0 && (bits & ((1u << nbits) - 1)) != 0) {
    return failure(b64::Reason::leftover_bits, t, last_data);
  }
  return {true, out, b64::Reason::none, 0, 0};
}

inline std::string encode(const std::string &in, const b64::EncodeOptions &o) {
  std::string one;
  unsigned bits = 0, nbits = 0;
  for (unsigned char c : in) {
    bits = (bits << 8 | c) & 0xffff;
    nbits += 8;
    while (nbits >= 6) {
      nbits -= 6;
      one += chars(o.alphabet)[(bits >> nbits) & 63];
    }
  }
  // A lone byte 0x41 gives Q and leaves the bits 01, shifted up to 010000, which is Q again;
  // padded, the text is QQ==.
  if (nbits > 0) one += chars(o.alphabet)[(bits << (6 - nbits)) & 63];
  while (o.padding && one.size() % 4 != 0) one += '=';
  if (o.line_length == 0) return one;
  std::string out;
  // Newlines go between lines only, so text of exactly line_length characters gets none.
  for (size_t i = 0; i < one.size(); i += o.line_length) {
    if (i > 0) out.append(reinterpret_cast<const char *>(o.newline), o.newline_size);
    out += one.substr(i, o.line_length);
  }
  return out;
}

} // namespace text_model

#endif
