// Differential fuzzer of base64 streams: the same text (or bytes) cut at
// random places into chunks, decoded (encoded) a chunk at a time into
// buffers of exactly the room the stream gives each chunk, against the
// whole text decoded (encoded) at once, for every kernel this machine
// supports. The first byte chooses the options, the second seeds the cuts.
// Stops on the first difference, or on a write past a chunk's room.

#include <stdio.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "codec/base64_text.h"

namespace b64 = zendrel::base64;

// Checks that cutting an input into chunks changes neither the decoded bytes, the reported fault
// nor the encoded text. LLVMFuzzerTestOneInput reads the options, gets the chunk ends from cuts_of
// and, for each supported kernel, compares the chunked results with those of one call on the
// whole. One decoder or encoder object carries the state between chunks, so they must be passed in
// order. The two statics here point at the current input, so that fail can print it.
static const uint8_t *whole_input;
static size_t whole_size;

static void fail(const char *what, const char *kernel, const std::string &) {
  fprintf(stderr, "%s differs for kernel %s\ninput (options, seed, text):", what, kernel);
  // Prints the option and seed bytes too, so that the output is enough to repeat the failure.
  for (size_t k = 0; k < whole_size; ++k) fprintf(stderr, " %02x", whole_input[k]);
  fprintf(stderr, "\n");
  abort();
}

constexpr uint8_t guard = 0xa5;
constexpr size_t guard_size = 64;

static bool guard_intact(const std::vector<uint8_t> &buf, size_t from) {
  for (size_t k = from; k < buf.size(); ++k) {
    if (buf[k] != guard) return false;
  }
  return true;
}

// Cut points: 0 < c1 < c2 < ... < n, from the seed; empty chunks too.
static std::vector<size_t> cuts_of(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<size_t> ends;
  size_t at = 0;
  while (at < n) {
    const unsigned kind = rng() % 8;
    // Step 0 gives an empty chunk, half of the draws give 1 to 7 bytes, and the rest up to 200.
    // With n = 10, steps 3, 0 and 200 give the ends 3, 3 and 10, and the push after the loop adds
    // another 10.
    const size_t step = kind == 0 ? 0 : kind < 5 ? 1 + rng() % 7 : 1 + rng() % 200;
    at = at + step < n ? at + step : n;
    ends.push_back(at);
  }
  ends.push_back(n);  // an empty last chunk, as a stream's end reads
  return ends;
}

struct Decoded {
  bool ok;
  std::string bytes;
  b64::Reason reason;
  size_t offset;
  uint8_t byte;
};

static Decoded decode_whole(const std::string &t, bool strict, b64::Alphabet a) {
  const auto *in = reinterpret_cast<const uint8_t *>(t.data());
  std::vector<uint8_t> out(b64::decoded_room(in, t.size()) + 1);
  const b64::TextDecodeResult r = b64::decode_text(in, t.size(), out.data(), out.size(), strict, a);
  // A failure carries no bytes, and a success a zero offset and byte, here as in decode_chunked,
  // so that the two compare field by field.
  if (r.reason != b64::Reason::none) return {false, "", r.reason, r.offset, r.byte};
  return {true, std::string(out.begin(), out.begin() + r.length), b64::Reason::none, 0, 0};
}

static Decoded decode_chunked(const std::string &t, const std::vector<size_t> &ends, bool strict,
                              b64::Alphabet a, bool *room_ok) {
  const auto *in = reinterpret_cast<const uint8_t *>(t.data());
  b64::TextDecoder d = b64::text_decoder(strict, a);
  std::string bytes;
  size_t from = 0;
  *room_ok = true;
  for (size_t k = 0; k < ends.size(); ++k) {
    const bool last = k + 1 == ends.size();
    const size_t n = ends[k] - from;
    // The room is worked out from the decoder's state, so it must be asked for before decode_chunk
    // gets d.
    const size_t cap = b64::chunk_room(d, n - b64::count_space(in + from, n), last);
    std::vector<uint8_t> out(cap + guard_size, guard);
    const bool ok = b64::decode_chunk(d, in + from, n, last, out.data(), cap);
    *room_ok = *room_ok && guard_intact(out, cap);
    // Bytes of earlier chunks are dropped, as decode_whole returns none on failure, and the offset
    // is the one counted from the start of the whole text.
    if (!ok) return {false, "", d.reason, d.error_at.from_start, d.error_byte};
    bytes.append(out.begin(), out.begin() + d.length);
    from = ends[k];
  }
  return {true, bytes, b64::Reason::none, 0, 0};
}

static std::string encode_chunked(const std::string &t, const std::vector<size_t> &ends,
                                  const b64::EncodeOptions &o, bool *room_ok) {
  const auto *in = reinterpret_cast<const uint8_t *>(t.data());
  b64::TextEncoder e = b64::text_encoder(o);
  std::string text;
  size_t from = 0;
  *room_ok = true;
  for (size_t k = 0; k < ends.size(); ++k) {
    const bool last = k + 1 == ends.size();
    const size_t n = ends[k] - from;
    const size_t size = b64::encode_chunk_size(e, n, last);
    std::vector<uint8_t> out(size + guard_size, guard);
    b64::encode_chunk(e, in + from, n, last, out.data());
    *room_ok = *room_ok && guard_intact(out, size);
    // Takes all of size, so a size too large shows up as unwritten 0xa5 bytes in the text.
    text.append(out.begin(), out.begin() + size);
    from = ends[k];
  }
  return text;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  whole_input = data;
  whole_size = size;
  // Bit 0 is strict, bit 1 the URL alphabet, bit 2 padding, bits 3 to 5 the line length, bit 6
  // CRLF. Mode 0x63 is strict, URL-safe and unpadded, with CRLF and lines of 76, as (0x63 >> 3) &
  // 7 is 4.
  const unsigned mode = data[0];
  const unsigned seed = data[1];
  const std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
  const bool strict = mode & 1;
  const b64::Alphabet a = (mode & 2) ? b64::Alphabet::url : b64::Alphabet::standard;
  const std::vector<size_t> ends = cuts_of(text.size(), seed);

  b64::EncodeOptions o;
  o.alphabet = a;
  o.padding = mode & 4;
  static const size_t lengths[8] = {0, 4, 8, 64, 76, 0, 12, 132};
  o.line_length = lengths[(mode >> 3) & 7];
  static const uint8_t crlf[] = {'\r', '\n'};
  o.newline = crlf + ((mode & 64) ? 0 : 1);
  o.newline_size = (mode & 64) ? 2 : 1;

  for (b64::Kernel k : b64::kernels_best_first) {
    if (!b64::force_kernel(k)) continue;
    const char *name = b64::kernel_name(k);
    // Decoded again for each kernel, so that a difference comes from the chunking and not from two
    // kernels disagreeing.
    const Decoded want = decode_whole(text, strict, a);
    bool room_ok;
    const Decoded got = decode_chunked(text, ends, strict, a, &room_ok);
    if (!room_ok) fail("chunk room (decode)", name, text);
    if (got.ok != want.ok || got.bytes != want.bytes || got.reason != want.reason ||
        got.offset != want.offset || got.byte != want.byte) {
      fail("chunked decode", name, text);
    }
    std::string whole(b64::encoded_text_size(text.size(), o), '\0');
    b64::encode_text(data + 2, text.size(), reinterpret_cast<uint8_t *>(&whole[0]), o);
    // encode_chunked sets room_ok, so the check of it has to follow this comparison.
    if (encode_chunked(text, ends, o, &room_ok) != whole) fail("chunked encode", name, text);
    if (!room_ok) fail("chunk size (encode)", name, text);
  }
  return 0;
}
