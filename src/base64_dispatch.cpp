// Chooses the codec kernel once per process from the CPU's features (on
// AArch64, NEON is always there).

#include "base64.h"

#if defined(ZENDREL_BASE64_X86)
#include <cpuid.h>
#endif

namespace zendrel {
namespace base64 {
namespace {

// Routes encode() and decode() through one of several function tables, one per kernel built in,
// with `active` pointing at the table in use. kernels_for() decides what may run: support queries,
// the automatic choice and force_kernel() all ask it. The first current() call picks the best
// table, unless force_kernel() has already set one.
struct Kernels {
  Kernel id;
  EncodeFn encode;
  DecodeFn decode;
};

constexpr Kernels scalar_kernels{Kernel::scalar, encode_scalar, decode_scalar};
#if defined(ZENDREL_BASE64_X86)
constexpr Kernels ssse3_kernels{Kernel::ssse3, encode_ssse3, decode_ssse3};
constexpr Kernels avx2_kernels{Kernel::avx2, encode_avx2, decode_avx2};
#endif
#if defined(ZENDREL_BASE64_NEON)
constexpr Kernels neon_kernels{Kernel::neon, encode_neon, decode_neon};
#endif

#if defined(ZENDREL_BASE64_X86)
struct Features {
  bool ssse3 = false;
  bool avx2 = false;
};

Features detect_features() {
  Features f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Zero means CPUID lacks leaf 1; both features then stay false.
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  f.ssse3 = (c & bit_SSSE3) != 0;
  // AVX2 needs the CPU feature and an OS that saves the YMM state (XCR0 bits
  // 1 and 2, readable once OSXSAVE is set).
  const bool os_saves_avx = (c & bit_OSXSAVE) != 0 && (c & bit_AVX) != 0;
  if (os_saves_avx) {
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    // XGETBV is an illegal instruction unless the OS has set OSXSAVE, so it must stay behind this
    // check.
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    // Both bits must be set: 0x3 & 0x6 gives 0x2, so AVX2 stays off. The leaf 7 query overwrites
    // c, so every leaf 1 test has to come before it.
    if ((xcr0_lo & 0x6) == 0x6 && __get_cpuid_count(7, 0, &a, &b, &c, &d)) {
      f.avx2 = (b & bit_AVX2) != 0;
    }
  }
  return f;
}

const Features &features() {
  static const Features f = detect_features();
  return f;
}

#endif

const Kernels *kernels_for(Kernel kernel) {
  switch (kernel) {
#if defined(ZENDREL_BASE64_X86)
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
  // A kernel left out of this build has no case and lands here, so best_kernels() can ask for any
  // of them on any platform.
  default:
    return nullptr;
  }
}

const Kernels *best_kernels() {
  if (const Kernels *found = kernels_for(Kernel::neon)) return found;
  if (const Kernels *found = kernels_for(Kernel::avx2)) return found;
  if (const Kernels *found = kernels_for(Kernel::ssse3)) return found;
  return &scalar_kernels;
}

// Set once on first use; only force_kernel changes it afterwards.
const Kernels *active = nullptr;

const Kernels &current() {
  if (active == nullptr) active = best_kernels();
  return *active;
}

} // namespace

bool kernel_supported(Kernel kernel) { return kernels_for(kernel) != nullptr; }

const char *kernel_name(Kernel kernel) {
  switch (kernel) {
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

Kernel active_kernel() { return current().id; }

bool force_kernel(Kernel kernel) {
  // Looked up before `active` is touched, so a refused kernel leaves the current choice in place.
  const Kernels *found = kernels_for(kernel);
  if (found == nullptr) return false;
  active = found;
  return true;
}

void encode(const uint8_t *in, size_t n, uint8_t *out) {
  current().encode(in, n, out);
}

DecodeResult decode(const uint8_t *in, size_t n, uint8_t *out,
                    size_t out_cap) {
  return current().decode(in, n, out, out_cap);
}

} // namespace base64
} // namespace zendrel
