// The text layer's encoding without R: every option against the literal
// encoder of base64_text_model.h, in exactly the size it announces, with
// each kernel.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/base64.h"
#include "codec/base64_text.h"
#include "base64_text_model.h"
#include "guarded.h"
#include "kernel_fixture.h"

namespace b64 = zendrel::base64;
using Str = std::string;

namespace {

class TextEncode : public EachKernel {};

// Every line length the R functions accept up to 260 (and longer ones),
// both alphabets, with and without padding, with the breaks people use,
// for inputs around the lengths where a line, a kernel block or the last
// group ends.
TEST_P(TextEncode, EveryOptionAgreesWithTheLiteralEncoder) {
  std::mt19937 rng(31);
  std::vector<size_t> lengths;
  for (size_t l = 4; l <= 260; l += 4) lengths.push_back(l);
  for (size_t l : {1000u, 4096u}) lengths.push_back(l);
  const Str breaks[] = {"\n", "\r\n", " ", "\t\r\n"};
  for (size_t line : lengths) {
    const size_t per_line = line / 4 * 3;
    std::vector<size_t> sizes = {0, 1, 2, 3, 4};
    for (size_t lines : {1u, 2u, 3u, 7u}) {
      for (int d = -2; d <= 2; ++d) sizes.push_back(lines * per_line + static_cast<size_t>(d));
    }
    sizes.push_back(rng() % 5000);
    for (size_t n : sizes) {
      b64::EncodeOptions o;
      o.alphabet = rng() % 2 ? b64::Alphabet::url : b64::Alphabet::standard;
      o.padding = rng() % 2;
      const Str &brk = breaks[rng() % 4];
      o.line_length = line;
      o.newline = reinterpret_cast<const uint8_t *>(brk.data());
      o.newline_size = brk.size();
      Str data(n, '\0');
      for (char &c : data) c = static_cast<char>(rng());
      const Str want = text_model::encode(data, o);
      const size_t size = b64::encoded_text_size(n, o);
      ASSERT_EQ(size, want.size()) << line << " " << n;
      Guarded out(size);
      b64::encode_text(GuardedInput(data).data(), n, out.data(), o);
      ASSERT_TRUE(out.intact()) << line << " " << n;
      ASSERT_EQ(out.contents(size), want) << line << " " << n;
    }
  }
}

TEST_P(TextEncode, OneLineAtEveryLength) {
  std::mt19937 rng(32);
  for (size_t n = 0; n <= 600; ++n) {
    for (const b64::Alphabet a : {b64::Alphabet::standard, b64::Alphabet::url}) {
      for (const bool padding : {true, false}) {
        b64::EncodeOptions o;
        o.alphabet = a;
        o.padding = padding;
        Str data(n, '\0');
        for (char &c : data) c = static_cast<char>(rng());
        const size_t size = b64::encoded_text_size(n, o);
        Guarded out(size);
        b64::encode_text(GuardedInput(data).data(), n, out.data(), o);
        ASSERT_TRUE(out.intact()) << n;
        ASSERT_EQ(out.contents(size), text_model::encode(data, o)) << n;
      }
    }
  }
}

ZENDREL_FOR_EACH_KERNEL(Each, TextEncode);

} // namespace
