// Chooses the codec kernel once per process from the CPU's features, the
// first of kernels_best_first that this machine runs (on AArch64, NEON is
// always there).

#include <string.h>

#include "codec/base64.h"

#if defined(ZENDREL_BASE64_X86)
#include <cpuid.h>
#endif

namespace zendrel {
namespace base64 {
namespace {

// A kernel's functions, indexed by alphabet.
struct Kernels {
  Kernel id;
  EncodeFn encode[2];
  DecodeFn decode[2];
  DecodeLinesFn decode_lines[2];
  EncodeLinesFn encode_lines[2];
  // One function serves both alphabets, since the whitespace set does not depend on the alphabet.
  CountFn count_space;
  // nullptr where the kernel has no decoding of text with whitespace.
  DecodeSpacedFn decode_spaced[2];
};

// The tables below list S before U and are indexed by the enumerator's integer value, so standard
// has to be 0 and url 1.
constexpr Alphabet S = Alphabet::standard, U = Alphabet::url;

// Needs no CPU feature, so kernels_for never refuses it.
constexpr Kernels scalar_kernels{
    Kernel::scalar,
    {encode_scalar<S>, encode_scalar<U>},
    {decode_scalar<S>, decode_scalar<U>},
    {decode_lines_by<decode_scalar<S>>, decode_lines_by<decode_scalar<U>>},
    {encode_lines_by<encode_scalar<S>>, encode_lines_by<encode_scalar<U>>},
    count_space_scalar,
    {nullptr, nullptr}};
#if defined(ZENDREL_BASE64_X86)
constexpr Kernels ssse3_kernels{
    Kernel::ssse3,
    {encode_ssse3<S>, encode_ssse3<U>},
    {decode_ssse3<S>, decode_ssse3<U>},
    {decode_lines_by<decode_ssse3<S>>, decode_lines_by<decode_ssse3<U>>},
    {encode_lines_by<encode_ssse3<S>>, encode_lines_by<encode_ssse3<U>>},
    count_space_sse2,
    {nullptr, nullptr}};
constexpr Kernels avx2_kernels{Kernel::avx2,
                               {encode_avx2<S>, encode_avx2<U>},
                               {decode_avx2<S>, decode_avx2<U>},
                               {decode_lines_avx2<S>, decode_lines_avx2<U>},
                               {encode_lines_avx2<S>, encode_lines_avx2<U>},
                               count_space_avx2,
                               {nullptr, nullptr}};
// The only table with decode_spaced entries, so has_decode_spaced is true only while this one is
// active.
constexpr Kernels avx512_kernels{
    Kernel::avx512,
    {encode_avx512<S>, encode_avx512<U>},
    {decode_avx512<S>, decode_avx512<U>},
    {decode_lines_avx512<S>, decode_lines_avx512<U>},
    {encode_lines_avx512<S>, encode_lines_avx512<U>},
    count_space_avx512,
    {decode_spaced_avx512<S>, decode_spaced_avx512<U>}};
#endif
#if defined(ZENDREL_BASE64_NEON)
constexpr Kernels neon_kernels{
    Kernel::neon,
    {encode_neon<S>, encode_neon<U>},
    {decode_neon<S>, decode_neon<U>},
    {decode_lines_by<decode_neon<S>>, decode_lines_by<decode_neon<U>>},
    {encode_lines_by<encode_neon<S>>, encode_lines_by<encode_neon<U>>},
    count_space_scalar,
    {nullptr, nullptr}};
#endif

#if defined(ZENDREL_BASE64_X86)
using Features = CpuFeatures;

// Gathers the raw register values; cpu_features_from does all the judging. Whatever can't be read
// stays zero, which counts as absent.
Features detect_features() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return Features{false, false, false};
  // Copied out because the leaf 7 query below overwrites a to d.
  const uint32_t leaf1_ecx = c;
  uint64_t xcr0 = 0;
  // XGETBV exists only where the OS has enabled it (OSXSAVE).
  if (leaf1_ecx & bit_OSXSAVE) {
    unsigned lo = 0, hi = 0;
    // ECX = 0 selects XCR0, the register that says which vector state the OS saves; it comes back
    // split over EDX:EAX.
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    xcr0 = uint64_t{hi} << 32 | lo;
  }
  // If leaf 7 is unavailable these stay zero, which rules out AVX2 and AVX-512 but leaves SSSE3
  // possible.
  uint32_t leaf7_ebx = 0, leaf7_ecx = 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    leaf7_ebx = b;
    leaf7_ecx = c;
  }
  return cpu_features_from(leaf1_ecx, leaf7_ebx, leaf7_ecx, xcr0);
}

// The local static runs detection on the first call only, so repeated kernel lookups don't execute
// CPUID again.
const Features &features() {
  static const Features f = detect_features();
  return f;
}

#endif

// Gives nullptr both for a kernel that isn't compiled in and for one this CPU or OS can't run;
// callers treat the two alike.
const Kernels *kernels_for(Kernel kernel) {
  switch (kernel) {
#if defined(ZENDREL_BASE64_X86)
  case Kernel::avx512:
    return features().avx512 ? &avx512_kernels : nullptr;
  case Kernel::avx2:
    return features().avx2 ? &avx2_kernels : nullptr;
  case Kernel::ssse3:
    return features().ssse3 ? &ssse3_kernels : nullptr;
#endif
#if defined(ZENDREL_BASE64_NEON)
  case Kernel::neon:
    return &neon_kernels;
#endif
  case Kernel::scalar:
    return &scalar_kernels;
  // Catches the enumerators whose cases the preprocessor removed, such as neon in an x86 build.
  default:
    return nullptr;
  }
}

const Kernels *best_kernels() {
  for (Kernel k : kernels_best_first) {
    if (const Kernels *found = kernels_for(k)) return found;
  }
  return &scalar_kernels;
}

// Set once on first use; only force_kernel changes it afterwards.
const Kernels *active = nullptr;

// Makes k the active kernels, and active_kernels its functions.
void install(const Kernels *k) {
  // Only encode and decode are copied into active_kernels. The other operations look up their
  // function through current() on each call, so both places must change together.
  active = k;
  for (int a = 0; a < 2; ++a) {
    active_kernels.encode[a] = k->encode[a];
    active_kernels.decode[a] = k->decode[a];
  }
}

// Every path that needs the table goes through here, so whichever operation comes first makes the
// choice. A kernel installed earlier by force_kernel is kept.
const Kernels &current() {
  if (active == nullptr) install(best_kernels());
  return *active;
}

// What active_kernels holds until the kernel is chosen.
template <Alphabet A> void encode_first(const uint8_t *in, size_t n, uint8_t *out) {
  // Calls through the table, not through active_kernels, which may have held this very function.
  // Once install has run, later calls through active_kernels reach the kernel directly.
  current().encode[static_cast<int>(A)](in, n, out);
}
template <Alphabet A> DecodeResult decode_first(const uint8_t *in, size_t n, uint8_t *out, size_t out_cap) {
  return current().decode[static_cast<int>(A)](in, n, out, out_cap);
}

} // namespace

// Constant-initialized, so that it holds the choosers before any code
// that runs at load time calls it.
ActiveKernels active_kernels = {{encode_first<S>, encode_first<U>}, {decode_first<S>, decode_first<U>}};

// Depends on its arguments alone, so any combination of register values can be tried without the
// matching CPU.
CpuFeatures cpu_features_from(uint32_t leaf1_ecx, uint32_t leaf7_ebx, uint32_t leaf7_ecx,
                              uint64_t xcr0) {
  constexpr uint32_t ssse3 = 1u << 9, osxsave = 1u << 27, avx = 1u << 28;
  // Leaf 7, EBX: BMI1, AVX2, BMI2, AVX512F, AVX512BW, AVX512VL; ECX:
  // AVX512_VBMI, AVX512_VBMI2.
  constexpr uint32_t bmi1 = 1u << 3, avx2 = 1u << 5, bmi2 = 1u << 8, avx512f = 1u << 16,
                     avx512bw = 1u << 30, avx512vl = 1u << 31;
  constexpr uint32_t vbmi = 1u << 1, vbmi2 = 1u << 6;
  constexpr uint64_t xmm_ymm_state = 0x6, zmm_state = 0xe0;
  // Both state bits must be set, hence the comparison with the whole mask. With xcr0 = 0x7 the
  // masked value is 0x6 and YMM is usable; with 0x3 it is 0x2 and AVX2 is refused even if the CPU
  // has it.
  const bool os_saves_ymm = (leaf1_ecx & osxsave) != 0 && (leaf1_ecx & avx) != 0 &&
                            (xcr0 & xmm_ymm_state) == xmm_ymm_state;
  // With xcr0 = 0xe7 all three ZMM bits are present; with 0x7 they are not, so AVX2 can be chosen
  // but AVX-512 can't.
  const bool os_saves_zmm = os_saves_ymm && (xcr0 & zmm_state) == zmm_state;
  constexpr uint32_t avx512_ebx = bmi1 | avx2 | bmi2 | avx512f | avx512bw | avx512vl;
  constexpr uint32_t avx512_ecx = vbmi | vbmi2;
  // SSSE3 needs only its CPUID bit. AVX-512 needs every listed extension at once, so a CPU with
  // AVX512F but no VBMI2 falls to the next kernel.
  return CpuFeatures{(leaf1_ecx & ssse3) != 0, os_saves_ymm && (leaf7_ebx & avx2) != 0,
                     os_saves_zmm && (leaf7_ebx & avx512_ebx) == avx512_ebx &&
                         (leaf7_ecx & avx512_ecx) == avx512_ecx};
}

bool kernel_supported(Kernel kernel) { return kernels_for(kernel) != nullptr; }

const char *kernel_name(Kernel kernel) {
  switch (kernel) {
  case Kernel::avx512:
    return "avx512";
  case Kernel::avx2:
    return "avx2";
  case Kernel::ssse3:
    return "ssse3";
  case Kernel::neon:
    return "neon";
  default:
    return "scalar";
  }
}

// The match is exact and case-sensitive, and *kernel is left untouched when there is none. A name
// found here may still be refused by force_kernel.
bool kernel_named(const char *name, Kernel *kernel) {
  for (Kernel k : kernels_best_first) {
    if (strcmp(name, kernel_name(k)) == 0) {
      *kernel = k;
      return true;
    }
  }
  return false;
}

Kernel active_kernel() { return current().id; }

// Support is checked before anything changes, so a refused kernel leaves the current choice in
// place.
bool force_kernel(Kernel kernel) {
  const Kernels *found = kernels_for(kernel);
  if (found == nullptr) return false;
  install(found);
  return true;
}

size_t decode_lines(const uint8_t *in, size_t line, const uint8_t *brk, size_t brk_size,
                    size_t lines, uint8_t *out, size_t out_cap, Alphabet a) {
  return current().decode_lines[static_cast<int>(a)](in, line, brk, brk_size, lines, out,
                                                     out_cap);
}

void encode_lines(const uint8_t *in, size_t line, size_t lines, const uint8_t *brk,
                  size_t brk_size, uint8_t *out, Alphabet a) {
  current().encode_lines[static_cast<int>(a)](in, line, lines, brk, brk_size, out);
}

size_t count_space(const uint8_t *in, size_t n) { return current().count_space(in, n); }

// Looking at the first alphabet is enough, because each table fills both entries or neither.
bool has_decode_spaced() { return current().decode_spaced[0] != nullptr; }

size_t decode_spaced(const uint8_t *in, size_t n, uint8_t *out, size_t out_cap, size_t *used,
                     Alphabet a) {
  // Without such a kernel both the result and *used are 0, so callers ask has_decode_spaced to
  // tell that from text that gave nothing.
  const DecodeSpacedFn f = current().decode_spaced[static_cast<int>(a)];
  *used = 0;
  return f == nullptr ? 0 : f(in, n, out, out_cap, used);
}

} // namespace base64
} // namespace zendrel
