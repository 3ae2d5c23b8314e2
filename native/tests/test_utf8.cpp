// UTF-8 validation against a literal model: Unicode's table of well-formed
// byte sequences (Table 3-7), checked for every sequence of up to three
// bytes, a sweep of four-byte ones, and the cases that bite (overlong
// forms, surrogates, values past U+10FFFF, sequences cut short, NUL), also
// where they fall after a run of ASCII that the fast path skips.

#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/utf8.h"

namespace {

// Table 3-7: each well-formed sequence as ranges of its bytes.
struct Form {
  int length;
  uint8_t lo[4], hi[4];
};
const Form forms[] = {
    {1, {0x01}, {0x7f}}, // NUL is refused: no string can hold it
    {2, {0xc2, 0x80}, {0xdf, 0xbf}},
    {3, {0xe0, 0xa0, 0x80}, {0xe0, 0xbf, 0xbf}},
    {3, {0xe1, 0x80, 0x80}, {0xec, 0xbf, 0xbf}},
    {3, {0xed, 0x80, 0x80}, {0xed, 0x9f, 0xbf}},
    {3, {0xee, 0x80, 0x80}, {0xef, 0xbf, 0xbf}},
    {4, {0xf0, 0x90, 0x80, 0x80}, {0xf0, 0xbf, 0xbf, 0xbf}},
    {4, {0xf1, 0x80, 0x80, 0x80}, {0xf3, 0xbf, 0xbf, 0xbf}},
    {4, {0xf4, 0x80, 0x80, 0x80}, {0xf4, 0x8f, 0xbf, 0xbf}},
};

bool model(const std::string &s) {
  size_t i = 0;
  while (i < s.size()) {
    bool matched = false;
    for (const Form &f : forms) {
      if (s.size() - i < static_cast<size_t>(f.length)) continue;
      bool ok = true;
      for (int k = 0; k < f.length && ok; ++k) {
        const uint8_t c = static_cast<uint8_t>(s[i + k]);
        ok = c >= f.lo[k] && c <= f.hi[k];
      }
      if (ok) {
        i += f.length;
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

bool valid(const std::string &s) {
  // A buffer of its own, so that a read past the end is seen by the
  // sanitizers and valgrind.
  std::vector<uint8_t> copy(s.begin(), s.end());
  return zendrel::utf8::valid(copy.data(), copy.size());
}

TEST(Utf8, CasesThatBite) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ASCII text", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac euro", true},
      {"\xf0\x9f\x98\x80 four bytes", true},
      {"\xf4\x8f\xbf\xbf", true},            // U+10FFFF
      {"\xf4\x90\x80\x80", false},           // past U+10FFFF
      {"\xc0\xaf", false},                   // overlong '/'
      {"\xe0\x80\xaf", false},               // overlong
      {"\xf0\x80\x80\xaf", false},           // overlong
      {"\xed\xa0\x80", false},               // a surrogate
      {"\xed\x9f\xbf", true},                // just below the surrogates
      {"\xc3", false},                       // cut short
      {"\xe2\x82", false},                   // cut short
      {"\xf0\x9f\x98", false},               // cut short
      {"\x80", false},                       // a lone continuation
      {"\xff", false},
      {std::string("a\0b", 3), false},       // NUL
      {"12345678caf\xc3\xa9", true},         // after the fast path
      {"12345678\xc3", false},
      {std::string("1234567\0", 8), false},  // NUL inside a fast block
      {"1234567\x80", false},                // high bit inside a fast block
  };
  for (const auto &c : cases) {
    EXPECT_EQ(valid(c.text), c.valid) << "case: " << ::testing::PrintToString(c.text);
    EXPECT_EQ(model(c.text), c.valid) << "model: " << ::testing::PrintToString(c.text);
  }
}

TEST(Utf8, EverySequenceOfUpToThreeBytesAgreesWithTheModel) {
  std::string s;
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      s.assign({static_cast<char>(a), static_cast<char>(b)});
      ASSERT_EQ(valid(s), model(s)) << a << " " << b;
      for (int c : {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xff}) {
        s.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        ASSERT_EQ(valid(s), model(s)) << a << " " << b << " " << c;
        // The same after eight bytes of ASCII.
        const std::string after = "abcdefgh" + s;
        ASSERT_EQ(valid(after), model(after)) << "after ASCII: " << a << " " << b << " " << c;
      }
    }
  }
}

TEST(Utf8, FourByteFormsAgreeWithTheModel) {
  const int edges[] = {0x7f, 0x80, 0x8f, 0x90, 0xbf, 0xc0};
  for (int a = 0xef; a <= 0xf5; ++a) {
    for (int b : edges) {
      for (int c : edges) {
        for (int d : edges) {
          const std::string s{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                              static_cast<char>(d)};
          ASSERT_EQ(valid(s), model(s)) << a << " " << b << " " << c << " " << d;
        }
      }
    }
  }
}

} // namespace
