// The text layer's decoding without R: the literal rules of
// base64_text_model.h on wrapped and spoiled text of every shape, in
// exactly the room the package gives it, with each kernel.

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

class TextDecode : public EachKernel {};

// The text layer on wrapped and spoiled text of every shape, in its room.
TEST_P(TextDecode, TextDecodingAgreesWithTheLiteralRules) {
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
    const GuardedInput guarded(text);
    const uint8_t *in = guarded.data();
    const size_t cap = b64::decoded_room(in, text.size());
    Guarded out(cap);
    const b64::TextDecodeResult got = b64::decode_text(in, text.size(), out.data(), cap, strict, a);
    const text_model::Outcome want = text_model::decode(text, strict, a);
    ASSERT_TRUE(out.intact());
    ASSERT_EQ(got.reason == b64::Reason::none, want.ok) << k;
    if (want.ok) {
      // The room is exact for every text that decodes.
      ASSERT_EQ(cap, want.bytes.size()) << k;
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

// Checks one text against the model, in its exact room.
void expect_as_the_model(const Str &text, bool strict, b64::Alphabet a, const char *what) {
  const GuardedInput guarded(text);
  const uint8_t *in = guarded.data();
  const size_t cap = b64::decoded_room(in, text.size());
  Guarded out(cap);
  const b64::TextDecodeResult got = b64::decode_text(in, text.size(), out.data(), cap, strict, a);
  const text_model::Outcome want = text_model::decode(text, strict, a);
  ASSERT_TRUE(out.intact()) << what;
  ASSERT_EQ(got.reason == b64::Reason::none, want.ok) << what;
  if (want.ok) {
    ASSERT_EQ(out.contents(got.length), want.bytes) << what;
  } else {
    ASSERT_EQ(got.reason, want.reason) << what;
    ASSERT_EQ(got.offset, want.offset) << what;
  }
}

// Wrapped text at every line length the R functions accept up to 260 (and
// longer ones), with LF, CRLF and mixed breaks, a last line of any length,
// and one fault placed next to a line's end or a block edge, where the
// line loops hand over to the walk.
TEST_P(TextDecode, WrappedTextAtEveryLineLengthAgreesWithTheModel) {
  std::mt19937 rng(21);
  std::vector<size_t> lengths;
  for (size_t l = 4; l <= 260; l += 4) lengths.push_back(l);
  for (size_t l : {1000u, 4096u}) lengths.push_back(l);
  const char faults[] = {'=', '!', ' ', '\r', '\n', '-', '+', 'A'};
  for (size_t line : lengths) {
    for (int round = 0; round < 6; ++round) {
      const b64::Alphabet a = round % 2 ? b64::Alphabet::url : b64::Alphabet::standard;
      const int form = round / 2;  // LF, CRLF, mixed
      const size_t lines = 1 + rng() % 12;
      Str text;
      for (size_t k = 0; k < lines; ++k) {
        const size_t n = k + 1 < lines ? line : 1 + rng() % line;
        for (size_t c = 0; c < n; ++c) text += b64::characters(a)[rng() % 64];
        if (k + 1 < lines) text += form == 0 ? "\n" : form == 1 ? "\r\n" : rng() % 2 ? "\n" : "\r\n";
      }
      ASSERT_NO_FATAL_FAILURE(expect_as_the_model(text, false, a, "clean"));
      Str spoiled = text;
      const size_t edge = rng() % 2 ? (rng() % lines) * (line + 1) + line : 32 * (rng() % (text.size() / 32 + 1));
      const size_t at = std::min(text.size() - 1, edge + rng() % 3 - (edge > 0 ? 1 : 0));
      spoiled[at] = faults[rng() % sizeof faults];
      ASSERT_NO_FATAL_FAILURE(expect_as_the_model(spoiled, false, a, "spoiled"));
      ASSERT_NO_FATAL_FAILURE(expect_as_the_model(spoiled, true, a, "strict"));
    }
  }
}

// The room guessed from a text's first lines and its end: exact for text
// whose lines are all like the first (every break people use, a last line
// of any length, whitespace after it); for text whose later lines differ
// (a break made characters, a shorter line, a break doubled), decoding into it gives
// the model's bytes or stops because the room ran out, never writing past
// it.
TEST_P(TextDecode, ARoomGuessedFromTheFirstLinesHoldsOrRunsOutCleanly) {
  std::mt19937 rng(24);
  const char *const breaks[] = {"\n", "\r\n", " ", "\r\n\t"};
  for (size_t line = 16; line <= 200; line += 4) {
    for (const char *brk : breaks) {
      for (int shape = 0; shape < 4; ++shape) {
        const size_t lines = 2 + rng() % 40;
        Str text;
        for (size_t k = 0; k < lines; ++k) {
          size_t n = k + 1 < lines ? line : 1 + rng() % line;
          // 1: one later break made characters (the lines after it where
          // the first lines put them); 2: one line shorter; 3: one break
          // doubled.
          const bool odd = k + 1 < lines && k == 2 + rng() % lines;
          if (odd && shape == 2) n -= 4 * (1 + rng() % (line / 4 - 1));
          for (size_t c = 0; c < n; ++c) text += b64::characters(b64::Alphabet::standard)[rng() % 64];
          if (k + 1 < lines && odd && shape == 1) {
            for (size_t c = 0; brk[c] != 0; ++c) text += 'Q';
          } else if (k + 1 < lines) {
            text += brk;
          }
          if (k + 1 < lines && odd && shape == 3) text += brk;
        }
        if (rng() % 2) text += brk;
        const GuardedInput guarded(text);
        const uint8_t *in = guarded.data();
        size_t cap = 0;
        if (!b64::wrapped_capacity(in, text.size(), &cap)) continue;
        const text_model::Outcome want = text_model::decode(text, false, b64::Alphabet::standard);
        // (A last group of one character.)
        if (!want.ok) continue;
        if (shape == 0) {
          ASSERT_EQ(cap, b64::decoded_room(in, text.size())) << line << " " << lines;
        }
        Guarded out(cap);
        b64::TextDecoder d = b64::text_decoder(false, b64::Alphabet::standard);
        bool ok = b64::decode_piece(d, in, text.size(), out.data(), cap);
        ASSERT_TRUE(out.intact()) << line << " shape " << shape;
        if (ok && d.have >= 2 && cap - d.length < static_cast<size_t>(d.have - 1)) continue;
        ok = ok && b64::decode_finish(d, out.data());
        ASSERT_TRUE(out.intact()) << line << " shape " << shape;
        if (ok) {
          ASSERT_EQ(out.contents(d.length), want.bytes) << line << " shape " << shape;
        } else {
          ASSERT_TRUE(d.out_of_room) << line << " shape " << shape;
          ASSERT_EQ(d.reason, b64::Reason::none);
          ASSERT_GT(want.bytes.size(), cap) << line << " shape " << shape;
        }
      }
    }
  }
}

// Runs of whitespace of every length up to 40 at every offset of the first
// blocks: wherever they fall, they are skipped, and the rest decodes.
TEST_P(TextDecode, WhitespaceRunsAtBlockEdgesAreSkipped) {
  std::mt19937 rng(22);
  Str clean(256, 'A');
  for (char &c : clean) c = b64::characters(b64::Alphabet::standard)[rng() % 64];
  const char spaces[] = {' ', '\t', '\n', '\f', '\r'};
  for (size_t at = 0; at <= 130; ++at) {
    for (size_t run = 1; run <= 40; run += 3) {
      Str text = clean;
      Str gap;
      for (size_t k = 0; k < run; ++k) gap += spaces[rng() % sizeof spaces];
      text.insert(at, gap);
      ASSERT_NO_FATAL_FAILURE(expect_as_the_model(text, false, b64::Alphabet::standard, "run"));
    }
  }
}

// Lines of whitespace, or of a few characters and whitespace, after full
// lines: the room is counted without that whitespace, so the line loops
// must not write their scratch into it.
TEST_P(TextDecode, LinesOfWhitespaceAfterFullLinesStayInTheRoom) {
  std::mt19937 rng(23);
  for (size_t line = 4; line <= 140; line += 4) {
    for (const char *brk : {"\n", "\r\n"}) {
      for (size_t full = 1; full <= 4; ++full) {
        for (size_t kept : {0u, 1u, 2u, 5u, 11u}) {
          Str text;
          for (size_t k = 0; k < full; ++k) {
            for (size_t c = 0; c < line; ++c) text += b64::characters(b64::Alphabet::standard)[rng() % 64];
            text += brk;
          }
          Str tail(line, ' ');
          for (size_t c = 0; c < kept && c < line; ++c) tail[c] = 'A';
          text += tail + brk + tail + brk;
          ASSERT_NO_FATAL_FAILURE(expect_as_the_model(text, false, b64::Alphabet::standard, "spaces"));
        }
      }
    }
  }
}

ZENDREL_FOR_EACH_KERNEL(Each, TextDecode);

} // namespace
