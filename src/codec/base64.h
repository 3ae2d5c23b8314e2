#ifndef ZENDREL_BASE64_H
#define ZENDREL_BASE64_H

// Base64 kernels (RFC 4648, either alphabet, '=' padding; whole texts,
// runs of wrapped lines, and on AVX-512 text with whitespace anywhere) with
// a plain interface, free of R, shared by the package, the native tests,
// the benchmarks and the fuzzers. One file per instruction set
// (base64_scalar.cpp, base64_ssse3.cpp, base64_avx2.cpp, base64_avx512.cpp,
// base64_neon.cpp); base64_dispatch.cpp chooses among them.

#include <stddef.h>
#include <stdint.h>

#include "codec/base64_tables.h"

namespace zendrel {
namespace base64 {

struct DecodeResult {
  // Complete bytes written to the output, out[0, length). No other byte of
  // the output is written.
  size_t length;
  // The walk met a byte outside the alphabet before any '='.
  bool bad;
  // When bad: the high bits that the characters of the bad byte's group
  // before it gave to byte `length` (0 if the bad byte starts its group).
  uint8_t partial;
};

// Encoders write encoded_size(n) characters to out.
using EncodeFn = void (*)(const uint8_t *in, size_t n, uint8_t *out);

// Decoders take text whose length n is a multiple of 4, and stop at the
// first '=' or at the first byte outside the alphabet. Groups of four start
// at multiples of 4; a group cut short by '=' adds the bytes it completed.
// out_cap must be at least the result's length (3 * n / 4 always is);
// a kernel may use the room past the result as scratch, never past out_cap.
using DecodeFn = DecodeResult (*)(const uint8_t *in, size_t n, uint8_t *out,
                                  size_t out_cap);

// Wrapped text, a run of lines at a time. Decodes up to `lines` lines of
// `line` characters (a multiple of 4), each followed by the break brk
// (brk_size bytes), each to line / 4 * 3 bytes at out + k * (line / 4 * 3);
// stops before the first line that is not all characters of the alphabet
// or not followed by the break, and returns the lines decoded. Reads
// nothing past the lines and their breaks; writes nothing past out_cap
// (the bytes of the lines after those decoded may hold scratch).
using DecodeLinesFn = size_t (*)(const uint8_t *in, size_t line, const uint8_t *brk,
                                 size_t brk_size, size_t lines, uint8_t *out, size_t out_cap);

// Encodes `lines` lines of `line` bytes each (a multiple of 3) from in,
// writing each line's characters followed by the break (brk, brk_size
// bytes). Reads only in[0, lines * line).
using EncodeLinesFn = void (*)(const uint8_t *in, size_t line, size_t lines,
                               const uint8_t *brk, size_t brk_size, uint8_t *out);

// Counts the bytes of in[0, n) that are ASCII whitespace.
using CountFn = size_t (*)(const uint8_t *in, size_t n);

// Text in which ASCII whitespace may stand anywhere (forgiving decoding):
// decodes the groups of four alphabet characters from in, skipping
// whitespace, up to the first byte that is neither (or the end), and no
// more groups than out_cap holds. Writes 3 bytes a group, nothing past
// out_cap; *used is the input up to the end of the last group decoded (or
// the whitespace after it), so that what follows (at most three characters
// of an open group, then the byte that stopped it) is left to the caller.
using DecodeSpacedFn = size_t (*)(const uint8_t *in, size_t n, uint8_t *out, size_t out_cap,
                                  size_t *used);

// Each kernel, for either alphabet.
template <Alphabet A> void encode_scalar(const uint8_t *in, size_t n, uint8_t *out);
template <Alphabet A>
DecodeResult decode_scalar(const uint8_t *in, size_t n, uint8_t *out, size_t out_cap);
size_t count_space_scalar(const uint8_t *in, size_t n);

#if defined(__x86_64__) || defined(__i386__)
#define ZENDREL_BASE64_X86 1
// Declared with the instruction sets they are built for: a template
// declared without them would be another function.
#define ZENDREL_SSE2 __attribute__((target("sse2")))
#define ZENDREL_SSSE3 __attribute__((target("ssse3")))
#define ZENDREL_AVX2 __attribute__((target("avx2")))
#define ZENDREL_AVX512 \
  __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")))
template <Alphabet A> ZENDREL_SSSE3 void encode_ssse3(const uint8_t *in, size_t n, uint8_t *out);
template <Alphabet A>
ZENDREL_SSSE3 DecodeResult decode_ssse3(const uint8_t *in, size_t n, uint8_t *out,
                                        size_t out_cap);
template <Alphabet A> ZENDREL_AVX2 void encode_avx2(const uint8_t *in, size_t n, uint8_t *out);
template <Alphabet A>
ZENDREL_AVX2 DecodeResult decode_avx2(const uint8_t *in, size_t n, uint8_t *out, size_t out_cap);
template <Alphabet A>
ZENDREL_AVX2 size_t decode_lines_avx2(const uint8_t *in, size_t line, const uint8_t *brk,
                                      size_t brk_size, size_t lines, uint8_t *out,
                                      size_t out_cap);
template <Alphabet A>
ZENDREL_AVX2 void encode_lines_avx2(const uint8_t *in, size_t line, size_t lines,
                                    const uint8_t *brk, size_t brk_size, uint8_t *out);
ZENDREL_SSE2 size_t count_space_sse2(const uint8_t *in, size_t n);
ZENDREL_AVX2 size_t count_space_avx2(const uint8_t *in, size_t n);
template <Alphabet A>
ZENDREL_AVX512 void encode_avx512(const uint8_t *in, size_t n, uint8_t *out);
template <Alphabet A>
ZENDREL_AVX512 DecodeResult decode_avx512(const uint8_t *in, size_t n, uint8_t *out,
                                          size_t out_cap);
template <Alphabet A>
ZENDREL_AVX512 size_t decode_spaced_avx512(const uint8_t *in, size_t n, uint8_t *out,
                                           size_t out_cap, size_t *used);
template <Alphabet A>
ZENDREL_AVX512 size_t decode_lines_avx512(const uint8_t *in, size_t line, const uint8_t *brk,
                                          size_t brk_size, size_t lines, uint8_t *out,
                                          size_t out_cap);
template <Alphabet A>
ZENDREL_AVX512 void encode_lines_avx512(const uint8_t *in, size_t line, size_t lines,
                                        const uint8_t *brk, size_t brk_size, uint8_t *out);
ZENDREL_AVX512 size_t count_space_avx512(const uint8_t *in, size_t n);
#endif

#if defined(__aarch64__)
#define ZENDREL_BASE64_NEON 1
template <Alphabet A> void encode_neon(const uint8_t *in, size_t n, uint8_t *out);
template <Alphabet A>
DecodeResult decode_neon(const uint8_t *in, size_t n, uint8_t *out, size_t out_cap);
#endif

// The rest of a decode that a kernel stopped at input position i (a
// multiple of 4) after writing j bytes, done by the kernel `next`.
inline DecodeResult decode_rest(DecodeFn next, const uint8_t *in, size_t n,
                                size_t i, uint8_t *out, size_t j,
                                size_t out_cap) {
  DecodeResult rest = next(in + i, n - i, out + j, out_cap - j);
  rest.length += j;
  return rest;
}

inline bool same_break(const uint8_t *p, const uint8_t *brk, size_t brk_size) {
  if (brk_size == 2) return p[0] == brk[0] && p[1] == brk[1];
  if (brk_size == 1) return p[0] == brk[0];
  for (size_t b = 0; b < brk_size; ++b) {
    if (p[b] != brk[b]) return false;
  }
  return true;
}

// Line runs by calls of a whole-text kernel, for the kernels that have no
// line loop of their own.
template <DecodeFn Decode>
size_t decode_lines_by(const uint8_t *in, size_t line, const uint8_t *brk, size_t brk_size,
                       size_t lines, uint8_t *out, size_t out_cap) {
  const size_t bytes = line / 4 * 3, stride = line + brk_size;
  for (size_t k = 0; k < lines; ++k) {
    const uint8_t *p = in + k * stride;
    // A line that is not clean writes the bytes of its groups before the
    // bad one: the room must hold the whole line.
    if (out_cap - k * bytes < bytes) return k;
    if (!same_break(p + line, brk, brk_size)) return k;
    const DecodeResult r = Decode(p, line, out + k * bytes, out_cap - k * bytes);
    if (r.bad || r.length != bytes) return k;
  }
  return lines;
}

template <EncodeFn Encode>
void encode_lines_by(const uint8_t *in, size_t line, size_t lines, const uint8_t *brk,
                     size_t brk_size, uint8_t *out) {
  const size_t chars = line / 3 * 4;
  for (size_t k = 0; k < lines; ++k) {
    Encode(in + k * line, line, out);
    out += chars;
    for (size_t b = 0; b < brk_size; ++b) *out++ = brk[b];
  }
}

// Decoded length of text of length n (a multiple of 4) if the text is
// clean up to a closing run of '=': an upper bound of the length that
// decoding gives, and equal to it for well-formed text.
size_t decoded_size_hint(const uint8_t *in, size_t n);

// Length of the decoded vector for text of n bytes (a multiple of 4) whose
// walk ended with r: the bytes completed, or all 3 * (n / 4) when a byte
// outside the alphabet stopped it.
constexpr size_t decoded_length(const DecodeResult &r, size_t n) {
  return r.bad ? 3 * (n / 4) : r.length;
}

// Completes a result of `length` bytes that a walk stopped by a byte outside
// the alphabet left with r.length decoded bytes: the bad group's partial byte,
// then zeros, so that no byte of the result is left unwritten.
void fill_after_bad(uint8_t *out, const DecodeResult &r, size_t length);

enum class Kernel { scalar, ssse3, avx2, avx512, neon };

// Every kernel, best first: the dispatch takes the first one the machine
// runs, and the tests, fuzzers and benchmarks run each of them from this
// list, so that a kernel added here is tested everywhere.
inline constexpr Kernel kernels_best_first[] = {Kernel::neon, Kernel::avx512, Kernel::avx2,
                                                Kernel::ssse3, Kernel::scalar};

// What an x86 CPU and its OS let the codec use, from the words that CPUID
// and XGETBV report: ECX of leaf 1, EBX and ECX of leaf 7 (subleaf 0; 0
// where the leaf is missing) and XCR0 (read only when leaf 1 sets OSXSAVE;
// 0 otherwise). AVX2 needs the CPU feature, AVX, OSXSAVE and an OS that
// saves the XMM and YMM state (XCR0 bits 1 and 2); the AVX-512 kernel needs
// F, BW, VL, VBMI and VBMI2 (with BMI1 and BMI2) and an OS that saves the
// opmask and ZMM state too (XCR0 bits 5 to 7).
struct CpuFeatures {
  bool ssse3;
  bool avx2;
  bool avx512;
};
CpuFeatures cpu_features_from(uint32_t leaf1_ecx, uint32_t leaf7_ebx, uint32_t leaf7_ecx,
                              uint64_t xcr0);

// Whether this CPU (and the OS, for AVX state) can run the kernel.
bool kernel_supported(Kernel kernel);
const char *kernel_name(Kernel kernel);
// The kernel that encode() and decode() use: the best one this machine
// supports, chosen once, unless a test or benchmark forced another.
Kernel active_kernel();
// Makes encode() and decode() use the kernel; false (and nothing changes) if
// the machine cannot run it. For tests and benchmarks.
bool force_kernel(Kernel kernel);
// The kernel of that name (as kernel_name() gives it); false if none is.
bool kernel_named(const char *name, Kernel *kernel);
// The environment variable that chooses the kernel at run time, for
// benchmarks and tests (ZENDREL_BASE64_KERNEL=avx2): the text layer
// (base64_text.h), which only the package's own library and the native
// programs link, reads it once as it is loaded, and forces the kernel it
// names where the machine runs it; the kernels' own code, which the
// contract library links, reads no environment.
inline constexpr const char *kernel_variable = "ZENDREL_BASE64_KERNEL";

// The active kernel's whole-text functions, for either alphabet, where a
// call reaches them in one indirect call (at 1 KiB, a call through
// active_kernel()'s choice costs a fortieth of the encoding). Until the
// kernel is chosen, they hold functions that choose it first.
struct ActiveKernels {
  EncodeFn encode[2];
  DecodeFn decode[2];
};
extern ActiveKernels active_kernels;

// The active kernel's functions, for either alphabet.
inline void encode(const uint8_t *in, size_t n, uint8_t *out, Alphabet a = Alphabet::standard) {
  active_kernels.encode[static_cast<int>(a)](in, n, out);
}
inline DecodeResult decode(const uint8_t *in, size_t n, uint8_t *out, size_t out_cap,
                           Alphabet a = Alphabet::standard) {
  return active_kernels.decode[static_cast<int>(a)](in, n, out, out_cap);
}
size_t decode_lines(const uint8_t *in, size_t line, const uint8_t *brk, size_t brk_size,
                    size_t lines, uint8_t *out, size_t out_cap, Alphabet a);
void encode_lines(const uint8_t *in, size_t line, size_t lines, const uint8_t *brk,
                  size_t brk_size, uint8_t *out, Alphabet a);
size_t count_space(const uint8_t *in, size_t n);
// Whether the active kernel decodes text with whitespace in it
// (decode_spaced); else decode_spaced decodes nothing.
bool has_decode_spaced();
size_t decode_spaced(const uint8_t *in, size_t n, uint8_t *out, size_t out_cap, size_t *used,
                     Alphabet a);

// The contract's positional decode (the routine zendrel_base64_decode),
// in steps that leave every allocation to the caller, so that the routine
// and the fuzzer run the same code. First: room for the first result,
// positional_room(in, n) bytes. Then positional_decode() fills it and says
// whether it is the result; if not, a second result of `size` bytes takes
// what positional_finish() gives it.
struct Positional {
  DecodeResult walk;
  size_t size;   // length of the final result
  bool complete; // the first result is the final one
};
// 3 * (n / 4) where n is not a multiple of 4 (nothing is decoded then),
// else the size hint of well-formed text.
size_t positional_room(const uint8_t *in, size_t n);
// Decodes into first (room bytes); where n is not a multiple of 4, clears
// it instead.
Positional positional_decode(const uint8_t *in, size_t n, uint8_t *first, size_t room);
// The final result's bytes, from the first result.
void positional_finish(const Positional &p, const uint8_t *first, uint8_t *result);

} // namespace base64
} // namespace zendrel

#endif
