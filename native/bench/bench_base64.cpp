// Each codec kernel against memcpy on hot 1 MiB buffers.
// Run with tools/bench (or build native/ with -DZENDREL_BENCH=ON).

#include <string.h>

#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "base64.h"
#include "base64_text.h"

namespace b64 = zendrel::base64;

namespace {

constexpr size_t size = 1 << 20;

std::vector<uint8_t> random_bytes(size_t n) {
  std::mt19937 rng(7);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void memcpy_1mib(benchmark::State &state) {
  const auto in = random_bytes(size);
  std::vector<uint8_t> out(size);
  for (auto _ : state) {
    memcpy(out.data(), in.data(), size);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void encode_1mib(benchmark::State &state, b64::Kernel kernel, b64::Alphabet alphabet) {
  if (!b64::force_kernel(kernel)) {
    state.SkipWithError("kernel not supported on this CPU");
    return;
  }
  const auto in = random_bytes(size);
  std::vector<uint8_t> out(b64::encoded_size(size));
  for (auto _ : state) {
    b64::encode(in.data(), size, out.data(), alphabet);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void decode_1mib(benchmark::State &state, b64::Kernel kernel, b64::Alphabet alphabet) {
  if (!b64::force_kernel(kernel)) {
    state.SkipWithError("kernel not supported on this CPU");
    return;
  }
  const auto raw = random_bytes(size);
  std::vector<uint8_t> text(b64::encoded_size(size));
  b64::force_kernel(b64::Kernel::scalar);
  b64::encode(raw.data(), size, text.data(), alphabet);
  b64::force_kernel(kernel);
  std::vector<uint8_t> out(size);
  for (auto _ : state) {
    const auto r = b64::decode(text.data(), text.size(), out.data(), out.size(), alphabet);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  // Bytes of decoded output, so that the figure compares with memcpy's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The checked text layer with the best kernel, on 1 MiB of data as clean
// text, MIME (76-character lines, CRLF), PEM (64, LF) and base64url.
std::vector<uint8_t> text_of(size_t n, const b64::EncodeOptions &o) {
  const auto raw = random_bytes(n);
  std::vector<uint8_t> text(b64::encoded_text_size(n, o));
  b64::encode_text(raw.data(), n, text.data(), o);
  return text;
}

b64::EncodeOptions text_options(int form) {
  static const uint8_t crlf[] = {'\r', '\n'};
  b64::EncodeOptions o;
  if (form == 1) {
    o.line_length = 76;
    o.newline = crlf;
    o.newline_size = 2;
  } else if (form == 2) {
    o.line_length = 64;
    o.newline = crlf + 1;
    o.newline_size = 1;
  } else if (form == 3) {
    o.alphabet = b64::Alphabet::url;
    o.padding = false;
  }
  return o;
}

void decode_text_1mib(benchmark::State &state, int form) {
  b64::force_kernel(b64::Kernel::scalar);
  b64::force_kernel(b64::kernel_supported(b64::Kernel::avx2) ? b64::Kernel::avx2 : b64::Kernel::neon);
  const b64::EncodeOptions o = text_options(form);
  const auto text = text_of(size, o);
  const size_t cap = b64::decoded_room(text.data(), text.size());
  std::vector<uint8_t> out(cap);
  for (auto _ : state) {
    const auto r = b64::decode_text(text.data(), text.size(), out.data(), cap, false, o.alphabet);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void encode_text_1mib(benchmark::State &state, int form) {
  b64::force_kernel(b64::kernel_supported(b64::Kernel::avx2) ? b64::Kernel::avx2 : b64::Kernel::neon);
  const b64::EncodeOptions o = text_options(form);
  const auto in = random_bytes(size);
  std::vector<uint8_t> out(b64::encoded_text_size(size, o));
  for (auto _ : state) {
    b64::encode_text(in.data(), size, out.data(), o);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

} // namespace

BENCHMARK_CAPTURE(decode_text_1mib, clean, 0);
BENCHMARK_CAPTURE(decode_text_1mib, mime_76_crlf, 1);
BENCHMARK_CAPTURE(decode_text_1mib, pem_64_lf, 2);
BENCHMARK_CAPTURE(decode_text_1mib, base64url, 3);
BENCHMARK_CAPTURE(encode_text_1mib, unwrapped, 0);
BENCHMARK_CAPTURE(encode_text_1mib, mime_76_crlf, 1);
BENCHMARK_CAPTURE(encode_text_1mib, base64url, 3);

BENCHMARK(memcpy_1mib);
BENCHMARK_CAPTURE(encode_1mib, scalar_standard, b64::Kernel::scalar, b64::Alphabet::standard);
BENCHMARK_CAPTURE(encode_1mib, scalar_url, b64::Kernel::scalar, b64::Alphabet::url);
BENCHMARK_CAPTURE(encode_1mib, ssse3_standard, b64::Kernel::ssse3, b64::Alphabet::standard);
BENCHMARK_CAPTURE(encode_1mib, ssse3_url, b64::Kernel::ssse3, b64::Alphabet::url);
BENCHMARK_CAPTURE(encode_1mib, avx2_standard, b64::Kernel::avx2, b64::Alphabet::standard);
BENCHMARK_CAPTURE(encode_1mib, avx2_url, b64::Kernel::avx2, b64::Alphabet::url);
BENCHMARK_CAPTURE(encode_1mib, neon_standard, b64::Kernel::neon, b64::Alphabet::standard);
BENCHMARK_CAPTURE(encode_1mib, neon_url, b64::Kernel::neon, b64::Alphabet::url);
BENCHMARK_CAPTURE(decode_1mib, scalar_standard, b64::Kernel::scalar, b64::Alphabet::standard);
BENCHMARK_CAPTURE(decode_1mib, scalar_url, b64::Kernel::scalar, b64::Alphabet::url);
BENCHMARK_CAPTURE(decode_1mib, ssse3_standard, b64::Kernel::ssse3, b64::Alphabet::standard);
BENCHMARK_CAPTURE(decode_1mib, ssse3_url, b64::Kernel::ssse3, b64::Alphabet::url);
BENCHMARK_CAPTURE(decode_1mib, avx2_standard, b64::Kernel::avx2, b64::Alphabet::standard);
BENCHMARK_CAPTURE(decode_1mib, avx2_url, b64::Kernel::avx2, b64::Alphabet::url);
BENCHMARK_CAPTURE(decode_1mib, neon_standard, b64::Kernel::neon, b64::Alphabet::standard);
BENCHMARK_CAPTURE(decode_1mib, neon_url, b64::Kernel::neon, b64::Alphabet::url);

BENCHMARK_MAIN();
