// The codec kernels without R (both alphabets, whole texts and wrapped
// lines, the whitespace count, the dispatch), so that the same tests run
// natively, under the sanitizers, and cross-built for AArch64 under qemu
// (where they test the NEON kernels).

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <cstdio>

#include <gtest/gtest.h>

#include "codec/base64.h"
#include "base64_model.h"
#include "guarded.h"
#include "kernel_fixture.h"

namespace b64 = zendrel::base64;
using Str = std::string;

namespace {

TEST(CpuFeatures, EachKernelNeedsTheCpuTheOsAndTheSavedState) {
  constexpr uint32_t ssse3 = 1u << 9, osxsave = 1u << 27, avx = 1u << 28;
  constexpr uint32_t avx2 = 1u << 5;
  // Leaf 7 EBX for the AVX-512 kernel: BMI1, AVX2, BMI2, F, BW, VL; ECX:
  // VBMI, VBMI2.
  constexpr uint32_t bmi1 = 1u << 3, bmi2 = 1u << 8, f512 = 1u << 16, bw = 1u << 30,
                     vl = 1u << 31;
  constexpr uint32_t z_ebx = bmi1 | avx2 | bmi2 | f512 | bw | vl;
  constexpr uint32_t vbmi = 1u << 1, vbmi2 = 1u << 6;
  constexpr uint32_t all1 = ssse3 | osxsave | avx;
  struct Case {
    const char *name;
    uint32_t ecx, ebx, ecx7;
    uint64_t xcr0;
    bool ssse3, avx2, avx512;
  };
  const Case cases[] = {
      {"AVX2", all1, avx2, 0, 0x7, true, true, false},
      {"AVX2, but the OS saves no YMM state", all1, avx2, 0, 0x3, true, false, false},
      {"AVX2, YMM but not XMM state", all1, avx2, 0, 0x5, true, false, false},
      {"AVX2 without OSXSAVE", ssse3 | avx, avx2, 0, 0x7, true, false, false},
      {"AVX2 without AVX", ssse3 | osxsave, avx2, 0, 0x7, true, false, false},
      {"no leaf 7", all1, 0, 0, 0x7, true, false, false},
      {"AVX2 but no SSSE3", osxsave | avx, avx2, 0, 0x7, false, true, false},
      {"nothing", 0, 0, 0, 0, false, false, false},
      {"other XCR0 bits do not matter", all1, avx2, 0, 0x107, true, true, false},
      {"AVX-512 VBMI and VBMI2", all1, z_ebx, vbmi | vbmi2, 0xe7, true, true, true},
      {"AVX-512, but the OS saves no ZMM state", all1, z_ebx, vbmi | vbmi2, 0x7, true, true, false},
      {"AVX-512, opmask state only", all1, z_ebx, vbmi | vbmi2, 0x27, true, true, false},
      {"AVX-512 without VBMI2", all1, z_ebx, vbmi, 0xe7, true, true, false},
      {"AVX-512 without VBMI", all1, z_ebx, vbmi2, 0xe7, true, true, false},
      {"AVX-512 without BW", all1, z_ebx & ~bw, vbmi | vbmi2, 0xe7, true, true, false},
      {"AVX-512 without VL", all1, z_ebx & ~vl, vbmi | vbmi2, 0xe7, true, true, false},
      {"AVX-512 without BMI2", all1, z_ebx & ~bmi2, vbmi | vbmi2, 0xe7, true, true, false},
  };
  for (const Case &c : cases) {
    const b64::CpuFeatures f = b64::cpu_features_from(c.ecx, c.ebx, c.ecx7, c.xcr0);
    EXPECT_EQ(f.ssse3, c.ssse3) << c.name;
    EXPECT_EQ(f.avx2, c.avx2) << c.name;
    EXPECT_EQ(f.avx512, c.avx512) << c.name;
  }
}

Str random_text(std::mt19937 &rng, size_t chars) {
  Str t(chars, 'A');
  for (char &c : t) c = model::alphabet()[rng() % 64];
  return t;
}

// Bytes that spoil a text, for every kernel: padding, whitespace, either
// alphabet's own characters (each is a fault in the other), NUL, a byte
// of no alphabet, and bytes above ASCII.
constexpr char spoilers[] = {'=', '!', '.', '\n', ' ', '-', '_', '+', '/', '\0', '\x7f', '\x80', '\xff'};

// Puts `times` spoilers at random places of text.
void spoil(Str &text, std::mt19937 &rng, unsigned times) {
  for (unsigned f = 0; f < times && !text.empty(); ++f) {
    text[rng() % text.size()] = spoilers[rng() % sizeof spoilers];
  }
}

// Each test runs once per kernel.
class Kernels : public EachKernel {};

// Texts long enough for the widest loops (several 64-character steps), with
// faults anywhere, the far half included.
TEST_P(Kernels, LongSpoiledTextsAgreeWithTheModelAndStayInTheirRoom) {
  std::mt19937 rng(7);
  for (int k = 0; k < 3000; ++k) {
    Str text = random_text(rng, 4 * (16 + rng() % 1024));
    spoil(text, rng, rng() % 3);
    const GuardedInput guarded(text);
    const uint8_t *in = guarded.data();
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
    b64::encode(GuardedInput(data).data(), data.size(), out.data());
    ASSERT_TRUE(out.intact()) << data.size();
    ASSERT_EQ(out.contents(size), model::encode(data)) << data.size();
  }
}

// The URL alphabet read through the standard model: its text with '-' and
// '_' swapped for '+' and '/', and '+' and '/' for '-' and '_' (outside the
// standard alphabet), decodes to the same walk; and the swap turns standard
// text into URL text.
Str swap_alphabets(Str t) {
  for (char &c : t) {
    c = c == '-' ? '+' : c == '_' ? '/' : c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return t;
}

TEST_P(Kernels, TheUrlAlphabetWalksAsTheStandardOneDoes) {
  std::mt19937 rng(10);
  for (int k = 0; k < 3000; ++k) {
    Str text(4 * (rng() % 300), 'A');
    for (char &c : text) c = b64::characters(b64::Alphabet::url)[rng() % 64];
    spoil(text, rng, rng() % 3);
    const Str standard = swap_alphabets(text);
    const size_t cap = 3 * text.size() / 4;
    Guarded got(cap), want(cap);
    const GuardedInput guarded(text);
    const b64::DecodeResult r =
        b64::decode(guarded.data(), text.size(), got.data(), cap, b64::Alphabet::url);
    const b64::DecodeResult s =
        b64::decode_scalar<b64::Alphabet::standard>(reinterpret_cast<const uint8_t *>(standard.data()),
                                                    standard.size(), want.data(), cap);
    ASSERT_TRUE(got.intact());
    ASSERT_EQ(r.length, s.length) << text;
    ASSERT_EQ(r.bad, s.bad) << text;
    ASSERT_EQ(r.partial, s.partial) << text;
    ASSERT_EQ(got.contents(r.length), want.contents(s.length)) << text;

    Str data(rng() % 500, '\0');
    for (char &c : data) c = static_cast<char>(rng());
    const size_t size = b64::encoded_size(data.size());
    Guarded enc(size);
    b64::encode(GuardedInput(data).data(), data.size(), enc.data(),
                b64::Alphabet::url);
    ASSERT_TRUE(enc.intact());
    ASSERT_EQ(swap_alphabets(enc.contents(size)), model::encode(data)) << data.size();
  }
}

TEST_P(Kernels, KernelAgreesWithTheScalarReference) {
  // The same result, the same bytes, and nothing written past the room.
  std::mt19937 rng(4);
  for (int k = 0; k < 5000; ++k) {
    Str text(4 * (rng() % 100), 'A');
    for (char &c : text) c = model::alphabet()[rng() % 64];
    spoil(text, rng, rng() % 2);
    const size_t cap = 3 * text.size() / 4;
    Guarded want(cap), got(cap);
    const GuardedInput guarded(text);
    const uint8_t *in = guarded.data();
    const auto r_want = b64::decode_scalar<b64::Alphabet::standard>(in, text.size(), want.data(), cap);
    const auto r_got = b64::decode(in, text.size(), got.data(), cap);
    ASSERT_EQ(r_got.length, r_want.length);
    ASSERT_EQ(r_got.bad, r_want.bad);
    ASSERT_EQ(r_got.partial, r_want.partial);
    ASSERT_EQ(got.contents(r_got.length), want.contents(r_want.length));
    ASSERT_TRUE(got.intact()) << "wrote past its room";
  }
}

// Lines of every length the R functions accept up to 260 characters (and
// some longer), with the breaks people use, in runs of 1 to 9 lines, or
// of 20 to 100 (long enough for the kernels that take several blocks a
// step, whichever line their fault is in), into exactly their bytes: the
// whole run decodes, and a fault in line j (in its characters or its
// break) stops the run before line j.
TEST_P(Kernels, DecodingLinesStopsBeforeTheFirstLineThatIsNotLikeTheOthers) {
  std::mt19937 rng(11);
  const Str breaks[] = {"\n", "\r\n", " ", "\r\n\t", "\r\n\r\n"};
  std::vector<size_t> lengths;
  for (size_t l = 4; l <= 260; l += 4) lengths.push_back(l);
  for (size_t l : {1000u, 4096u}) lengths.push_back(l);
  for (const b64::Alphabet a : {b64::Alphabet::standard, b64::Alphabet::url}) {
    for (size_t line : lengths) {
      for (const Str &brk : breaks) {
        const size_t lines = rng() % 3 == 0 ? 20 + rng() % 81 : 1 + rng() % 9;
        Str text;
        for (size_t k = 0; k < lines; ++k) {
          for (size_t c = 0; c < line; ++c) text += b64::characters(a)[rng() % 64];
          text += brk;
        }
        const size_t stride = line + brk.size();
        Str joined;
        for (size_t k = 0; k < lines; ++k) joined += text.substr(k * stride, line);
        const size_t bytes = line / 4 * 3, room = lines * bytes;
        // Faults: none, a bad byte in a line's characters, the break
        // changed to an alphabet character or to other whitespace.
        const int kind = static_cast<int>(rng() % 4);
        size_t faulty = lines;
        Str spoiled = text;
        if (kind > 0) {
          faulty = rng() % lines;
          const size_t at = kind == 1 ? faulty * stride + rng() % line
                                      : faulty * stride + line + rng() % brk.size();
          spoiled[at] = kind == 1 ? '!' : kind == 2 ? 'A' : spoiled[at] == '\t' ? ' ' : '\t';
        }
        Guarded out(room);
        const size_t done =
            b64::decode_lines(GuardedInput(spoiled).data(), line,
                              reinterpret_cast<const uint8_t *>(brk.data()), brk.size(), lines,
                              out.data(), room, a);
        ASSERT_TRUE(out.intact()) << line << " " << lines;
        ASSERT_EQ(done, faulty) << "line " << line << ", " << lines << " lines, kind " << kind;
        const Str as_standard = a == b64::Alphabet::url ? swap_alphabets(joined) : joined;
        const Str want = model::decode(as_standard).substr(0, done * bytes);
        ASSERT_EQ(out.contents(done * bytes), want) << line;
      }
    }
  }
}

TEST_P(Kernels, EncodingLinesWritesEachLineAndItsBreak) {
  std::mt19937 rng(12);
  const Str breaks[] = {"", "\n", "\r\n", " \t\n"};
  for (const b64::Alphabet a : {b64::Alphabet::standard, b64::Alphabet::url}) {
    for (size_t line = 3; line <= 195; line += 3) {
      for (const Str &brk : breaks) {
        const size_t lines = rng() % 8;
        Str data(lines * line, '\0');
        for (char &c : data) c = static_cast<char>(rng());
        Str want;
        for (size_t k = 0; k < lines; ++k) {
          const Str chars = model::encode(data.substr(k * line, line));
          want += a == b64::Alphabet::url ? swap_alphabets(chars) : chars;
          want += brk;
        }
        Guarded out(want.size());
        b64::encode_lines(GuardedInput(data).data(), line, lines,
                          reinterpret_cast<const uint8_t *>(brk.data()), brk.size(), out.data(), a);
        ASSERT_TRUE(out.intact()) << line;
        ASSERT_EQ(out.contents(want.size()), want) << line << " " << lines;
      }
    }
  }
}

// Long runs of lines (16 KiB and more), at line lengths around a block's,
// so that a line's last block is empty, narrow or whole, with breaks up to
// the longest the kernels store as one vector, and one longer.
TEST_P(Kernels, EncodingLongRunsOfLinesWritesEachLineAndItsBreak) {
  std::mt19937 rng(14);
  const Str breaks[] = {"\n", "\r\n", " \t\n", "0123456789abcdef", "0123456789abcdefg"};
  for (size_t line : {48u, 51u, 57u, 63u, 72u, 96u, 99u, 192u, 195u, 771u}) {
    for (const Str &brk : breaks) {
      const size_t lines = 16384 / line + 1 + rng() % 40;
      Str data(lines * line, '\0');
      for (char &c : data) c = static_cast<char>(rng());
      Str want;
      for (size_t k = 0; k < lines; ++k) want += model::encode(data.substr(k * line, line)) + brk;
      Guarded out(want.size());
      const GuardedInput guarded(data);
      b64::encode_lines(guarded.data(), line, lines, reinterpret_cast<const uint8_t *>(brk.data()),
                        brk.size(), out.data(), b64::Alphabet::standard);
      ASSERT_TRUE(out.intact()) << line;
      ASSERT_EQ(out.contents(want.size()), want) << line << " " << lines << " " << brk.size();
    }
  }
}

TEST_P(Kernels, CountsExactlyTheAsciiWhitespace) {
  std::mt19937 rng(13);
  for (int k = 0; k < 2000; ++k) {
    // Short texts of mostly the bytes next to whitespace, so that a range
    // that is one off is seen; and long ones of characters where such bytes
    // are few, so that blocks without any sit beside blocks with some.
    const bool sparse = k % 2 == 1;
    Str text(sparse ? rng() % 3000 : rng() % 300, '\0');
    const char near[] = {'\t', '\n', '\v', '\f', '\r', ' ', '\x08', '\x0e', '\x1f', '!', 'A', '\x89', '\x8a', '\xa0'};
    for (char &c : text) {
      if (sparse) {
        c = rng() % 200 ? 'A' + static_cast<char>(rng() % 26) : near[rng() % sizeof near];
      } else {
        c = rng() % 4 ? near[rng() % sizeof near] : static_cast<char>(rng());
      }
    }
    size_t want = 0;
    for (char c : text) want += c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    ASSERT_EQ(b64::count_space(GuardedInput(text).data(), text.size()), want);
  }
  // Long texts of whitespace alone, or near it: the counters that the
  // kernels keep per byte lane are summed before they overflow.
  for (size_t n : {16383u, 16384u, 16385u, 65536u + 37u, 300000u}) {
    for (int form = 0; form < 2; ++form) {
      Str text(n, ' ');
      if (form == 1) {
        for (size_t k = 0; k < n; k += 1 + rng() % 3) text[k] = 'A';
      }
      size_t want = 0;
      for (char c : text) want += c == ' ';
      ASSERT_EQ(b64::count_space(GuardedInput(text).data(), text.size()), want) << n;
    }
  }
}

ZENDREL_FOR_EACH_KERNEL(Each, Kernels);

// The active kernel is the best this CPU runs, as the compiler's own CPU
// detection tells it (not the codec's list and cpuid reading): AVX-512
// with VBMI2 (and the features its kernels use), else AVX2, else SSSE3,
// else scalar; NEON on AArch64.
TEST(CodecDispatch, ChoosesTheBestKernelThisCpuRuns) {
  b64::Kernel want = b64::Kernel::scalar;
#if defined(__x86_64__)
  __builtin_cpu_init();
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512vl") &&
                      __builtin_cpu_supports("avx512vbmi") &&
                      __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("avx2") &&
                      __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  if (avx512) {
    want = b64::Kernel::avx512;
  } else if (__builtin_cpu_supports("avx2")) {
    want = b64::Kernel::avx2;
  } else if (__builtin_cpu_supports("ssse3")) {
    want = b64::Kernel::ssse3;
  }
  if (!avx512) std::printf("[ NOTE     ] no AVX-512 VBMI2 here: its kernel's tests are skipped\n");
#elif defined(__aarch64__)
  want = b64::Kernel::neon;
#endif
  // (A benchmark or test run may have chosen another through the
  // environment: then that one, where this machine runs it.)
  b64::Kernel named;
  const char *chosen = getenv(b64::kernel_variable);
  if (chosen != nullptr && b64::kernel_named(chosen, &named) && b64::kernel_supported(named)) {
    want = named;
  }
  EXPECT_EQ(b64::kernel_name(b64::active_kernel()), std::string(b64::kernel_name(want)));
  EXPECT_TRUE(b64::kernel_supported(want));
  EXPECT_TRUE(b64::kernel_supported(b64::Kernel::scalar));
}

TEST(CodecDispatch, EveryKernelIsKnownByItsName) {
  for (b64::Kernel k : b64::kernels_best_first) {
    b64::Kernel named = b64::Kernel::scalar;
    ASSERT_TRUE(b64::kernel_named(b64::kernel_name(k), &named)) << b64::kernel_name(k);
    EXPECT_EQ(named, k);
  }
  b64::Kernel untouched = b64::Kernel::avx2;
  for (const char *name : {"", "AVX2", "avx", "avx5120", "sse"}) {
    EXPECT_FALSE(b64::kernel_named(name, &untouched)) << name;
  }
  EXPECT_EQ(untouched, b64::Kernel::avx2);
}

#if defined(__linux__)
// This program run again with the variable set: the kernel it names is the
// one in use from the start, and a name this machine cannot run or does
// not know leaves the best one.
int run_self_with_kernel(const char *value, const char *filter) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv(b64::kernel_variable, value, 1);
    const int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0) dup2(quiet, 1);
    const std::string flag = std::string("--gtest_filter=") + filter;
    execl("/proc/self/exe", "zendrel_kernel_tests", flag.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CodecDispatch, TheEnvironmentChoosesTheKernelForTestsAndBenchmarks) {
  const char *chosen = getenv(b64::kernel_variable);
  if (chosen != nullptr) {
    // The run started below: its kernel is the one named, or the best.
    b64::Kernel named;
    const bool runs = b64::kernel_named(chosen, &named) && b64::kernel_supported(named);
    if (runs) {
      EXPECT_EQ(std::string(b64::kernel_name(b64::active_kernel())), b64::kernel_name(named));
    } else if (const char *best = getenv("ZENDREL_TEST_BEST_KERNEL")) {
      EXPECT_EQ(std::string(b64::kernel_name(b64::active_kernel())), best);
    }
    return;
  }
  setenv("ZENDREL_TEST_BEST_KERNEL", b64::kernel_name(b64::active_kernel()), 1);
  const char *self = "CodecDispatch.TheEnvironmentChoosesTheKernelForTestsAndBenchmarks";
  // (Under an emulator, the program may not start itself again.)
  if (run_self_with_kernel("scalar", self) == 127) {
    unsetenv("ZENDREL_TEST_BEST_KERNEL");
    GTEST_SKIP() << "this program cannot start itself again here";
  }
  for (b64::Kernel k : b64::kernels_best_first) {
    EXPECT_EQ(run_self_with_kernel(b64::kernel_name(k), self), 0) << b64::kernel_name(k);
  }
  EXPECT_EQ(run_self_with_kernel("no-such-kernel", self), 0);
  unsetenv("ZENDREL_TEST_BEST_KERNEL");
}
#endif

TEST(CodecSizeHint, IsTheDecodedSizeOfWellFormedText) {
  struct Case {
    Str text;
    size_t hint;
  };
  for (const Case &c : {Case{"", 0}, Case{"QUJD", 3}, Case{"QUI=", 2}, Case{"QQ==", 1},
                        Case{"QUJDQ===", 3}, Case{"QUJD====", 3}, Case{"====", 0},
                        Case{"QUJDQUJD", 6}}) {
    EXPECT_EQ(b64::decoded_size_hint(reinterpret_cast<const uint8_t *>(c.text.data()),
                                     c.text.size()),
              c.hint)
        << c.text;
  }
}

} // namespace
