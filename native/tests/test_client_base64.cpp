// The contract's base64 routines, zendrel_base64_encode and
// zendrel_base64_decode, called as R calls them (in the embedded R), with
// each kernel: known texts, every length, spoiled text against the
// positional model, and the bytes a failed walk leaves.

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/base64.h"
#include "base64_model.h"
#include "kernel_fixture.h"
#include "harness.h"

#include "client/client.h"

namespace b64 = zendrel::base64;
using Str = std::string;

namespace {

const char *const alphabet = model::alphabet();

Str model_decode(const Str &in) { return model::decode(in); }
Str model_encode(const Str &in) { return model::encode(in); }

Str call(SEXP (*routine)(SEXP), const Str &in) {
  const auto out = harness::run([&] {
    SEXP x = PROTECT(harness::raw_vector(in));
    SEXP r = routine(x);
    UNPROTECT(1);
    return r;
  });
  EXPECT_FALSE(out.raised) << out.message;
  return out.raised ? Str() : harness::raw_string(out.value);
}

Str hex(const Str &s) {
  static const char digits[] = "0123456789abcdef";
  Str h;
  for (unsigned char c : s) {
    h += digits[c >> 4];
    h += digits[c & 15];
    h += ' ';
  }
  return h;
}

// A random text of `groups` groups of alphabet characters.
Str random_text(std::mt19937 &rng, size_t groups) {
  Str t(4 * groups, 'A');
  for (char &c : t) c = alphabet[rng() % 64];
  return t;
}

// Spoils a text the ways decoding must cope with: '=' and bytes outside the
// alphabet at random positions, padding at the end, a length that is not a
// multiple of 4.
Str spoil(std::mt19937 &rng, Str t) {
  static const char bad[] = {' ', '\n', '\r', '\t', '-', '_', '\0', '.', ':', '@', '[', '`', '{',
                             '\x7f', '\x80', '\xc3', '\xff'};
  const unsigned kind = rng() % 8;
  if (t.empty()) return t;
  if (kind < 3) t[rng() % t.size()] = bad[rng() % sizeof bad];
  if (kind == 3 || kind == 4) t[rng() % t.size()] = '=';
  if (kind == 5) {
    t[t.size() - 1] = '=';
    if (rng() % 2) t[t.size() - 2] = '=';
  }
  if (kind == 6) t.erase(t.size() - 1 - rng() % 3);
  return t;
}

// Each test runs once per kernel.
class Codec : public EachKernel {};

TEST_P(Codec, KnownEncodings) {
  struct Case {
    Str in, text;
  };
  for (const Case &c : {Case{"", ""}, Case{"A", "QQ=="}, Case{"AB", "QUI="},
                        Case{"ABC", "QUJD"}, Case{"\xff\xff\xff", "////"},
                        Case{"\xfb\xff", "+/8="},
                        Case{"The quick brown fox jumps over the lazy dog",
                             "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZw=="}}) {
    EXPECT_EQ(call(zendrel_base64_encode, c.in), c.text) << c.in;
  }
}

TEST_P(Codec, KnownDecodings) {
  struct Case {
    Str text, out;
  };
  const Str z3("\0\0\0", 3);
  for (const Case &c : {
           Case{"", ""},
           Case{"QQ==", "A"},
           Case{"QUI=", "AB"},
           Case{"QUJD", "ABC"},
           Case{"QUJD====", "ABC"},        // stops at the first '='
           Case{"QQ==QUJD", "A"},          // what follows '=' is ignored
           Case{"QUJDQ===", "ABC"},        // a lone character adds no byte
           Case{"QR==", "A"},              // leftover bits are dropped
           Case{"QQ==!!!!", "A"},          // bad bytes after '=' do not matter
           Case{"QUJ", ""},                // length not a multiple of 4
           Case{"QUJDQQ", z3},
           Case{"!UJD", z3},               // bad byte first: nothing written
           Case{"Q!JD", Str("\x40\0\0", 3)},   // 6 bits kept
           Case{"QU!D", Str("A\x40\0", 3)},    // 4 bits kept
           Case{"QUJ!", Str("AB\x40", 3)},     // 2 bits kept
           Case{"QUJDQU-D", Str("ABCA\x40\0", 6)},
           Case{"QUJD\xc3\xa9JD", Str("ABC\0\0\0", 6)},
           Case{"QUJDQUJ\n", Str("ABCAB\x40", 6)},
       }) {
    EXPECT_EQ(hex(call(zendrel_base64_decode, c.text)), hex(c.out)) << c.text;
    EXPECT_EQ(hex(model_decode(c.text)), hex(c.out)) << "model: " << c.text;
  }
}

TEST_P(Codec, RoundTripsEveryLength) {
  std::mt19937 rng(1);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 400; ++n) lengths.push_back(n);
  for (size_t n : {4095u, 4096u, 65537u, 1000003u}) lengths.push_back(n);
  for (size_t n : lengths) {
    Str in(n, '\0');
    for (char &c : in) c = static_cast<char>(rng());
    const Str text = call(zendrel_base64_encode, in);
    ASSERT_EQ(text, model_encode(in)) << n;
    ASSERT_EQ(call(zendrel_base64_decode, text), in) << n;
  }
}

TEST_P(Codec, DecodingAgreesWithTheModelOnSpoiledText) {
  std::mt19937 rng(2);
  for (int k = 0; k < 20000; ++k) {
    const Str text = spoil(rng, random_text(rng, rng() % 40));
    ASSERT_EQ(hex(call(zendrel_base64_decode, text)), hex(model_decode(text)))
        << "text: " << hex(text);
  }
}

TEST_P(Codec, OneFaultDeepInsideLargeText) {
  std::mt19937 rng(3);
  const Str clean = random_text(rng, (3u << 20) / 4);
  for (const char fault : {'=', '!', '\x80', '\n'}) {
    for (int k = 0; k < 4; ++k) {
      Str text = clean;
      text[clean.size() / 2 + rng() % (clean.size() / 2)] = fault;
      const Str got = call(zendrel_base64_decode, text);
      const Str want = model_decode(text);
      ASSERT_EQ(got.size(), want.size());
      ASSERT_TRUE(got == want) << "fault " << int(fault);
    }
  }
}

TEST_P(Codec, AFaultAtEveryPositionAcrossBlockBoundaries) {
  // Every position of the first 520 characters, so that each SIMD block size
  // and unrolled step meets the fault at each of its offsets.
  std::mt19937 rng(5);
  const Str clean = random_text(rng, 130);
  for (const char fault : {'=', '!', '\x80'}) {
    for (size_t p = 0; p < clean.size(); ++p) {
      Str text = clean;
      text[p] = fault;
      ASSERT_EQ(hex(call(zendrel_base64_decode, text)), hex(model_decode(text)))
          << "fault " << int(fault) << " at " << p;
    }
  }
}

TEST_P(Codec, UnwrittenBytesAreZeroOnAHeapFullOfOldData) {
  for (const Str &text : {Str(4001, 'Q'), Str("QUJD") + Str(3996, ' '),
                            Str(2000, 'Q') + "!" + Str(1999, 'Q'),
                            Str(2001, 'Q') + "!" + Str(1998, 'Q')}) {
    // Leave freed vectors full of 0xee for the allocator to hand out again.
    for (int k = 0; k < 200; ++k) {
      SEXP junk = Rf_allocVector(RAWSXP, 3000 + k);
      memset(RAW(junk), 0xee, static_cast<size_t>(XLENGTH(junk)));
    }
    R_gc();
    const Str got = call(zendrel_base64_decode, text);
    EXPECT_EQ(got.size(), 3 * (text.size() / 4));
    EXPECT_EQ(got.find('\xee'), Str::npos);
    EXPECT_EQ(hex(got), hex(model_decode(text)));
  }
}

ZENDREL_FOR_EACH_KERNEL(Kernels, Codec);

} // namespace
