// Each codec kernel against memcpy on hot 1 MiB buffers.
// Run with tools/bench (or build native/ with -DZENDREL_BENCH=ON).

#include <string.h>

#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "base64.h"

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

void encode_1mib(benchmark::State &state, b64::Kernel kernel) {
  if (!b64::force_kernel(kernel)) {
    state.SkipWithError("kernel not supported on this CPU");
    return;
  }
  const auto in = random_bytes(size);
  std::vector<uint8_t> out(b64::encoded_size(size));
  for (auto _ : state) {
    b64::encode(in.data(), size, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void decode_1mib(benchmark::State &state, b64::Kernel kernel) {
  if (!b64::force_kernel(kernel)) {
    state.SkipWithError("kernel not supported on this CPU");
    return;
  }
  const auto raw = random_bytes(size);
  std::vector<uint8_t> text(b64::encoded_size(size));
  b64::encode_scalar(raw.data(), size, text.data());
  std::vector<uint8_t> out(size);
  for (auto _ : state) {
    const auto r = b64::decode(text.data(), text.size(), out.data(), out.size());
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  // Bytes of decoded output, so that the figure compares with memcpy's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

} // namespace

BENCHMARK(memcpy_1mib);
BENCHMARK_CAPTURE(encode_1mib, scalar, b64::Kernel::scalar);
BENCHMARK_CAPTURE(encode_1mib, ssse3, b64::Kernel::ssse3);
BENCHMARK_CAPTURE(encode_1mib, avx2, b64::Kernel::avx2);
BENCHMARK_CAPTURE(decode_1mib, scalar, b64::Kernel::scalar);
BENCHMARK_CAPTURE(decode_1mib, ssse3, b64::Kernel::ssse3);
BENCHMARK_CAPTURE(decode_1mib, avx2, b64::Kernel::avx2);

BENCHMARK_MAIN();
