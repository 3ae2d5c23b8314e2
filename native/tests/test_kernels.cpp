// Codec kernels and the text layer without R, so that the same tests run
// natively, under the sanitizers, and cross-built for AArch64 under qemu
// (where they test the NEON kernels).

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base64.h"
#include "base64_model.h"
#include "kernel_fixture.h"
#include "base64_text.h"
#include "base64_text_model.h"

namespace b64 = zendrel::base64;
using Str = std::string;

namespace {

TEST(CpuFeatures, AvxTwoNeedsTheCpuTheOsAndTheSavedState) {
  constexpr uint32_t ssse3 = 1u << 9, osxsave = 1u << 27, avx = 1u << 28;
  constexpr uint32_t avx2 = 1u << 5;
  struct Case {
    const char *name;
    uint32_t ecx, ebx;
    uint64_t xcr0;
    bool ssse3, avx2;
  };
  const Case cases[] = {
      {"everything", ssse3 | osxsave | avx, avx2, 0x7, true, true},
      {"AVX2, but the OS saves no YMM state", ssse3 | osxsave | avx, avx2, 0x3, true, false},
      {"AVX2, YMM but not XMM state", ssse3 | osxsave | avx, avx2, 0x5, true, false},
      {"AVX2 without OSXSAVE", ssse3 | avx, avx2, 0x7, true, false},
      {"AVX2 without AVX", ssse3 | osxsave, avx2, 0x7, true, false},
      {"no leaf 7", ssse3 | osxsave | avx, 0, 0x7, true, false},
      {"AVX2 but no SSSE3", osxsave | avx, avx2, 0x7, false, true},
      {"nothing", 0, 0, 0, false, false},
      {"other XCR0 bits do not matter", ssse3 | osxsave | avx, avx2, 0xe7, true, true},
  };
  for (const Case &c : cases) {
    const b64::CpuFeatures f = b64::cpu_features_from(c.ecx, c.ebx, c.xcr0);
    EXPECT_EQ(f.ssse3, c.ssse3) << c.name;
    EXPECT_EQ(f.avx2, c.avx2) << c.name;
  }
}

Str random_text(std::mt19937 &rng, size_t chars) {
  Str t(chars, 'A');
  for (char &c : t) c = model::alphabet()[rng() % 64];
  return t;
}

// Guard bytes after a buffer of exactly the room a kernel is given: any
// write past it is an assertion failure, whatever the heap looks like.
struct Guarded {
  explicit Guarded(size_t room) : room(room), bytes(room + guard, fill) {}
  uint8_t *data() { return bytes.data(); }
  bool intact() const {
    for (size_t k = room; k < bytes.size(); ++k) {
      if (bytes[k] != fill) return false;
    }
    return true;
  }
  Str contents(size_t n) const { return Str(bytes.begin(), bytes.begin() + n); }
  static constexpr size_t guard = 128;
  static constexpr uint8_t fill = 0xa5;
  size_t room;
  std::vector<uint8_t> bytes;
};

// Each test runs once per kernel.
class Kernels : public EachKernel {};

// Texts long enough for the widest loops (several 64-character steps), with
// faults anywhere, the far half included.
TEST_P(Kernels, LongSpoiledTextsAgreeWithTheModelAndStayInTheirRoom) {
  std::mt19937 rng(7);
  const char faults[] = {'=', '!', '\x80', '\n', ' ', '-', '\0', '\xff'};
  for (int k = 0; k < 3000; ++k) {
    Str text = random_text(rng, 4 * (16 + rng() % 1024));
    const unsigned spoilers = rng() % 3;
    for (unsigned f = 0; f < spoilers; ++f) {
      text[rng() % text.size()] = faults[rng() % sizeof faults];
    }
    const auto *in = reinterpret_cast<const uint8_t *>(text.data());
    const size_t hint = b64::decoded_size_hint(in, text.size());
    Guarded out(hint);
    const b64::DecodeResult r = b64::decode(in, text.size(), out.data(), hint);
    ASSERT_TRUE(out.intact()) << "wrote past its room, text of " << text.size();
    ASSERT_LE(r.length, hint);
    ASSERT_EQ(model::routine_decode(text), model::decode(text)) << text.size();
  }
}

TEST_P(Kernels, EncodingFillsExactlyItsRoom) {
  std::mt19937 rng(8);
  for (int k = 0; k < 2000; ++k) {
    Str data(rng() % 5000, '\0');
    for (char &c : data) c = static_cast<char>(rng());
    const size_t size = b64::encoded_size(data.size());
    Guarded out(size);
    b64::encode(reinterpret_cast<const uint8_t *>(data.data()), data.size(), out.data());
    ASSERT_TRUE(out.intact()) << data.size();
    ASSERT_EQ(out.contents(size), model::encode(data)) << data.size();
  }
}

// The text layer on wrapped and spoiled text of every shape, in its room.
TEST_P(Kernels, TextDecodingAgreesWithTheLiteralRules) {
  std::mt19937 rng(9);
  const char spoilers[] = {'=', '!', '\n', '\r', ' ', '\t', '-', '_', '+', '/', '\x80'};
  for (int k = 0; k < 4000; ++k) {
    const bool strict = rng() % 4 == 0;
    const b64::Alphabet a = rng() % 2 ? b64::Alphabet::url : b64::Alphabet::standard;
    b64::EncodeOptions o;
    o.alphabet = a;
    o.padding = rng() % 2;
    o.line_length = (rng() % 3) * 4 * (1 + rng() % 20);
    o.newline = reinterpret_cast<const uint8_t *>("\r\n") + rng() % 2;
    o.newline_size = o.newline[0] == '\r' ? 2 : 1;
    Str data(rng() % 3000, '\0');
    for (char &c : data) c = static_cast<char>(rng());
    Str text(b64::encoded_text_size(data.size(), o), '\0');
    b64::encode_text(reinterpret_cast<const uint8_t *>(data.data()), data.size(),
                     reinterpret_cast<uint8_t *>(&text[0]), o);
    ASSERT_EQ(text, text_model::encode(data, o));
    if (k % 2 == 1 && !text.empty()) {
      text[rng() % text.size()] = spoilers[rng() % sizeof spoilers];
    }
    const auto *in = reinterpret_cast<const uint8_t *>(text.data());
    const size_t cap = b64::decoded_room(in, text.size());
    Guarded out(cap);
    const b64::TextDecodeResult got = b64::decode_text(in, text.size(), out.data(), cap, strict, a);
    const text_model::Outcome want = text_model::decode(text, strict, a);
    ASSERT_TRUE(out.intact());
    ASSERT_EQ(got.reason == b64::Reason::none, want.ok) << k;
    if (want.ok) {
      ASSERT_EQ(out.contents(got.length), want.bytes) << k;
      if (k % 2 == 0 && (o.padding || a == b64::Alphabet::url || !strict)) {
        ASSERT_EQ(want.bytes, data);
      }
    } else {
      ASSERT_EQ(got.reason, want.reason) << k;
      ASSERT_EQ(got.offset, want.offset) << k;
      ASSERT_EQ(got.byte, want.byte) << k;
    }
  }
}

ZENDREL_FOR_EACH_KERNEL(Each, Kernels);

} // namespace
