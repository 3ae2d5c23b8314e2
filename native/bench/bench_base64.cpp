// Each codec kernel against memcpy on hot 1 MiB buffers.
// Run with tools/bench (or build native/ with -DZENDREL_BENCH=ON).

#include <stdio.h>
#include <string.h>

#include <string>

#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "codec/base64.h"
#include "codec/base64_text.h"

namespace b64 = zendrel::base64;

namespace {

// Times each codec kernel on 1 MiB of raw data, with a plain memcpy as the yardstick. main records
// the CPU and the default kernel, registers the rows, then lets Google Benchmark call the
// functions here. The kernel is shared state, not an argument of the codec's calls, so each codec
// row forces its own before the timed loop. Throughput counts raw bytes in both directions.
constexpr size_t size = 1 << 20;

// The fixed seed gives the same bytes for the same n in every run, so that rows and runs can be
// compared.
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
  // Without this check the row would show the figures of another kernel under this kernel's name.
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
  // The scalar kernel makes the input, so that the text does not depend on the kernel being
  // measured. The kernel must be forced again after it, or the loop would time the scalar decoder
  // in every row.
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
  // The options hold a pointer to the newline, so the array is static to outlive this call. Form 2
  // points at its second byte with size 1, which gives LF alone; form 0 keeps the defaults.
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

// The checked text layer, with each kernel: form 4 is text with a space
// after every 40 characters, as hand-edited text may have.
std::vector<uint8_t> spaced_text(size_t n) {
  const auto clean = text_of(n, text_options(0));
  std::vector<uint8_t> t;
  for (size_t k = 0; k < clean.size(); ++k) {
    // A space goes in front of characters 40, 80 and so on, so none leads or ends the text. 1 MiB
    // encodes to 1398104 characters, which get 34952 spaces.
    if (k > 0 && k % 40 == 0) t.push_back(' ');
    t.push_back(clean[k]);
  }
  return t;
}

void decode_text_1mib(benchmark::State &state, b64::Kernel kernel, int form) {
  const b64::EncodeOptions o = text_options(form == 4 ? 0 : form);
  const auto text = form == 4 ? spaced_text(size) : text_of(size, o);
  if (!b64::force_kernel(kernel)) {
    state.SkipWithError("kernel not supported on this CPU");
    return;
  }
  const size_t cap = b64::decoded_room(text.data(), text.size());
  std::vector<uint8_t> out(cap);
  for (auto _ : state) {
    // Strict is off, because the wrapped and spaced forms contain whitespace, which strict
    // decoding refuses.
    const auto r = b64::decode_text(text.data(), text.size(), out.data(), cap, false, o.alphabet);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void encode_text_1mib(benchmark::State &state, b64::Kernel kernel, int form) {
  if (!b64::force_kernel(kernel)) {
    state.SkipWithError("kernel not supported on this CPU");
    return;
  }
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

// The CPU's name and the instruction sets the kernels care about, printed
// with the results, so that a figure says on what it was measured.
std::string cpu_context(const char *key) {
  FILE *f = fopen("/proc/cpuinfo", "r");
  if (f == nullptr) return "unknown";
  char line[8192];
  std::string found = "unknown";
  while (fgets(line, sizeof line, f) != nullptr) {
    // Only the first line that starts with the key is used; the file repeats its entries for each
    // logical CPU.
    if (strncmp(line, key, strlen(key)) != 0) continue;
    const char *colon = strchr(line, ':');
    if (colon == nullptr) continue;
    std::string value(colon + 2);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    found = value;
    break;
  }
  fclose(f);
  if (strcmp(key, "flags") != 0) return found;
  std::string kept;
  for (const char *want : {"ssse3", "avx2", "bmi2", "avx512f", "avx512bw", "avx512vl",
                           "avx512vbmi", "avx512_vbmi2", "asimd"}) {
    // Spaces around both the name and the list make this a whole-word search: without them asimd
    // would be found inside asimdhp. If no flags line was read, the value unknown matches no name
    // and the result is none.
    const std::string w = std::string(" ") + want + " ";
    if ((" " + found + " ").find(w) != std::string::npos) kept += (kept.empty() ? "" : " ") + std::string(want);
  }
  return kept.empty() ? "none" : kept;
}

} // namespace

int main(int argc, char **argv) {
  benchmark::AddCustomContext("cpu", cpu_context("model name"));
  benchmark::AddCustomContext("cpu features", cpu_context("flags"));
  // Read before any row forces a kernel, so this is the codec's own choice.
  benchmark::AddCustomContext("kernel chosen", b64::kernel_name(b64::active_kernel()));
  benchmark::RegisterBenchmark("memcpy_1mib", memcpy_1mib);
  static const struct {
    const char *name;
    b64::Alphabet alphabet;
  } alphabets[] = {{"standard", b64::Alphabet::standard}, {"url", b64::Alphabet::url}};
  static const char *const decode_forms[] = {"clean", "mime_76_crlf", "pem_64_lf", "base64url",
                                             "spaces_every_40"};
  // The null keeps the indexes in step with text_options and decode_forms: form 3 is base64url in
  // both lists, and form 2, PEM, gets no encode row.
  static const char *const encode_forms[] = {"unwrapped", "mime_76_crlf", nullptr, "base64url"};
  // One row per kernel of the codec's list.
  for (b64::Kernel k : b64::kernels_best_first) {
    const std::string kn = b64::kernel_name(k);
    for (const auto &a : alphabets) {
      benchmark::RegisterBenchmark(("encode_1mib/" + kn + "_" + a.name).c_str(), encode_1mib, k, a.alphabet);
      benchmark::RegisterBenchmark(("decode_1mib/" + kn + "_" + a.name).c_str(), decode_1mib, k, a.alphabet);
    }
    for (int form = 0; form < 5; ++form) {
      benchmark::RegisterBenchmark(("decode_text_1mib/" + kn + "_" + decode_forms[form]).c_str(),
                                   decode_text_1mib, k, form);
    }
    for (int form = 0; form < 4; ++form) {
      if (encode_forms[form] == nullptr) continue;
      benchmark::RegisterBenchmark(("encode_text_1mib/" + kn + "_" + encode_forms[form]).c_str(),
                                   encode_text_1mib, k, form);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
