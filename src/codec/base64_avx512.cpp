// AVX-512 kernels (F, BW, VL, VBMI, VBMI2), for either alphabet, after Muła
// and Lemire, "Base64 encoding and decoding at almost the speed of a memory
// copy" (Software: Practice and Experience, 2020):
//
// Encoding takes 48 bytes a block: one byte permute (vpermb) puts each
// 3-byte group into a 32-bit lane as bytes b1 b0 b2 b1, one multishift
// (vpmultishiftqb) picks the four 6-bit fields of each lane into bytes, and
// one permute of the 64 characters of the alphabet turns each field into its
// character.
//
// Decoding takes 64 characters a block: one two-table permute (vpermi2b)
// looks each character up in a 128-entry table of values (bytes that are
// not in the alphabet get their high bit set, and so does any input byte of
// 128 or more), two multiply-adds merge four 6-bit values into a 24-bit
// group, and a byte permute packs the 48 bytes. At the first block that is
// not clean, the rest goes to the AVX2 kernel from that block's first
// group, and on to the narrower ones; the scalar kernel alone decides what
// '=' and bad bytes give.
//
// Text with whitespace in it (MIME, PEM, stray spaces or CRLF) is decoded
// in the same loop: the table gives whitespace a class of its own, VBMI2's
// byte compress (vpcompressb) drops it from each block of input, and the
// values are gathered in a register until 64 of them make a block.

#include "codec/base64_x86.h"

#if defined(ZENDREL_BASE64_X86)

#include <string.h>

#include <algorithm>

namespace zendrel {
namespace base64 {
namespace {

#define ZENDREL_AVX512_INLINE                                                                 \
  __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt"), \
                 always_inline)) inline

// The decoding table: a character's value, 0xc0 for ASCII whitespace, 0x80
// for any other byte below 128: the high bit of an entry says "not a
// character" (one test stops clean kernels at whitespace too), bit 6
// tells whitespace from the rest.
constexpr uint8_t space_mark = 0xc0, bad_mark = 0x80;

struct alignas(64) Table128 {
  uint8_t b[128];
};

constexpr Table128 make_decode_table(Alphabet a) {
  Table128 t{};
  const ClassTable cls = make_classes(a);
  for (int c = 0; c < 128; ++c) {
    const uint8_t v = cls.of[c];
    t.b[c] = v < 64 ? v : v == space_class ? space_mark : bad_mark;
  }
  return t;
}

template <Alphabet A> inline constexpr Table128 decode_table = make_decode_table(A);

struct alignas(64) Table64 {
  uint8_t b[64];
};

constexpr Table64 make_alphabet(Alphabet a) {
  Table64 t{};
  const char *chars = characters(a);
  for (int k = 0; k < 64; ++k) t.b[k] = static_cast<uint8_t>(chars[k]);
  return t;
}

template <Alphabet A> inline constexpr Table64 alphabet_table = make_alphabet(A);

// Encoding: lane k takes input bytes 3k+1, 3k, 3k+2, 3k+1.
constexpr Table64 make_spread() {
  Table64 t{};
  for (int k = 0; k < 16; ++k) {
    t.b[4 * k] = static_cast<uint8_t>(3 * k + 1);
    t.b[4 * k + 1] = static_cast<uint8_t>(3 * k);
    t.b[4 * k + 2] = static_cast<uint8_t>(3 * k + 2);
    t.b[4 * k + 3] = static_cast<uint8_t>(3 * k + 1);
  }
  return t;
}
constexpr Table64 spread = make_spread();

// Decoding: the three bytes of each lane's group, high to low, packed.
constexpr Table64 make_pack() {
  Table64 t{};
  for (int k = 0; k < 16; ++k) {
    t.b[3 * k] = static_cast<uint8_t>(4 * k + 2);
    t.b[3 * k + 1] = static_cast<uint8_t>(4 * k + 1);
    t.b[3 * k + 2] = static_cast<uint8_t>(4 * k);
  }
  for (int k = 48; k < 64; ++k) t.b[k] = 0;
  return t;
}
constexpr Table64 pack = make_pack();

ZENDREL_AVX512_INLINE __m512i load64(const Table64 &t) { return _mm512_load_si512(t.b); }

// The zero-masking forms, with every lane kept: GCC 12 takes the plain
// forms' undefined start value for an uninitialised variable and warns.
ZENDREL_AVX512_INLINE __m512i permute(__m512i index, __m512i table) {
  return _mm512_maskz_permutexvar_epi8(~__mmask64{0}, index, table);
}
ZENDREL_AVX512_INLINE __m512i multishift(__m512i shifts, __m512i bytes) {
  return _mm512_maskz_multishift_epi64_epi8(~__mmask64{0}, shifts, bytes);
}

// Bit masks of the first k lanes (k up to 64).
ZENDREL_AVX512_INLINE __mmask64 first_lanes(size_t k) {
  return k >= 64 ? ~__mmask64{0} : (__mmask64{1} << k) - 1;
}

template <Alphabet A> struct Encode512 {
  __m512i spread, shifts, alphabet;
  ZENDREL_AVX512_INLINE Encode512()
      : spread(load64(base64::spread)), shifts(_mm512_set1_epi64(0x3036242a1016040a)),
        alphabet(load64(alphabet_table<A>)) {}
  // The 64 characters of the 48 bytes at the start of `bytes`.
  ZENDREL_AVX512_INLINE __m512i operator()(__m512i bytes) const {
    const __m512i lanes = permute(spread, bytes);
    const __m512i fields = multishift(shifts, lanes);
    return permute(fields, alphabet);
  }
};

struct Merge512 {
  __m512i pairs, groups, pack;
  ZENDREL_AVX512_INLINE Merge512()
      : pairs(_mm512_set1_epi32(0x01400140)), groups(_mm512_set1_epi32(0x00011000)),
        pack(load64(base64::pack)) {}
  // 64 values (0-63) to 48 bytes, at the start of the result.
  ZENDREL_AVX512_INLINE __m512i operator()(__m512i values) const { return permute(pack, merged(values)); }
  // The 16 groups of 24 bits, one a dword, before they are packed.
  ZENDREL_AVX512_INLINE __m512i merged(__m512i values) const {
    return _mm512_madd_epi16(_mm512_maddubs_epi16(values, pairs), groups);
  }
};

template <Alphabet A> struct Lookup512 {
  __m512i low, high;
  ZENDREL_AVX512_INLINE Lookup512()
      : low(_mm512_load_si512(decode_table<A>.b)), high(_mm512_load_si512(decode_table<A>.b + 64)) {}
  // Each byte's entry: its value, space_mark or bad_mark; a byte of 128 or
  // more keeps its own high bit (see stops()).
  ZENDREL_AVX512_INLINE __m512i operator()(__m512i text) const {
    return _mm512_permutex2var_epi8(low, text, high);
  }
  // Lanes whose byte is not a character of the alphabet.
  ZENDREL_AVX512_INLINE static __mmask64 stops(__m512i text, __m512i entries) {
    return _mm512_movepi8_mask(_mm512_or_si512(text, entries));
  }
  // Lanes whose byte is not a character of the alphabet nor whitespace:
  // the high bit of the text, or an entry's high bit without bit 6 (moved
  // up by an addition to itself). (0xf4: a | (b & ~c).)
  ZENDREL_AVX512_INLINE static __mmask64 bad(__m512i text, __m512i entries) {
    return _mm512_movepi8_mask(
        _mm512_ternarylogic_epi32(text, entries, _mm512_add_epi8(entries, entries), 0xf4));
  }
};

// Decodes whole blocks of 64 staged values, from the start, while the room
// holds them (advancing j); returns the values decoded.
ZENDREL_AVX512_INLINE size_t flush_staged(const Merge512 &merge, const uint8_t *staged,
                                          size_t values, uint8_t *out, size_t out_cap,
                                          size_t &j) {
  size_t done = 0;
  for (; values - done >= 64 && out_cap - j >= 64; done += 64, j += 48) {
    _mm512_storeu_si512(out + j, merge(_mm512_load_si512(staged + done)));
  }
  if (values - done >= 64 && out_cap - j >= 48) {
    _mm512_mask_storeu_epi8(out + j, first_lanes(48), merge(_mm512_load_si512(staged + done)));
    done += 64;
    j += 48;
  }
  return done;
}

} // namespace

template <Alphabet A> ZENDREL_AVX512 void encode_avx512(const uint8_t *in, size_t n, uint8_t *out) {
  const Encode512<A> encode;
  // The last block's lanes, from the length alone, so that they are ready
  // when the blocks before are done (at 1 KiB their chain of divisions cost
  // as much as a block): the bytes after the last whole block, the
  // characters they make with their padding, and the padding's lanes.
  const uint32_t rest = static_cast<uint32_t>(n % 48);
  const uint32_t chars = (rest + 2) / 3 * 4, unpadded = (4 * rest + 2) / 3;
  const __mmask64 load_lanes = _bzhi_u64(~uint64_t{0}, rest);
  const __mmask64 store_lanes = _bzhi_u64(~uint64_t{0}, chars);
  const __mmask64 pad_lanes = store_lanes & ~_bzhi_u64(~uint64_t{0}, unpadded);
  size_t i = 0;
  // 64 bytes are read for the 48 that are used, four blocks a step.
  for (; n - i >= 4 * 48 + 16; i += 4 * 48, out += 4 * 64) {
    const __m512i a = _mm512_loadu_si512(in + i);
    const __m512i b = _mm512_loadu_si512(in + i + 48);
    const __m512i c = _mm512_loadu_si512(in + i + 96);
    const __m512i d = _mm512_loadu_si512(in + i + 144);
    _mm512_storeu_si512(out, encode(a));
    _mm512_storeu_si512(out + 64, encode(b));
    _mm512_storeu_si512(out + 128, encode(c));
    _mm512_storeu_si512(out + 192, encode(d));
  }
  // Then a block at a time, reading 64 bytes while there are as many; the
  // last whole block reads only its own 48, and the bytes after it, loaded
  // with a mask, are stored with one: a group cut short takes zeros for its
  // missing bits, as the encoding wants, and '=' in place of its missing
  // characters.
  for (; n - i >= 64; i += 48, out += 64) _mm512_storeu_si512(out, encode(_mm512_loadu_si512(in + i)));
  if (n - i >= 48) {
    _mm512_storeu_si512(out, encode(_mm512_maskz_loadu_epi8(first_lanes(48), in + i)));
    i += 48;
    out += 64;
  }
  if (rest > 0) {
    const __m512i a = _mm512_maskz_loadu_epi8(load_lanes, in + i);
    const __m512i text = _mm512_mask_mov_epi8(encode(a), pad_lanes, _mm512_set1_epi8(pad));
    _mm512_mask_storeu_epi8(out, store_lanes, text);
  }
}

template <Alphabet A>
ZENDREL_AVX512 DecodeResult decode_avx512(const uint8_t *in, size_t n, uint8_t *out,
                                          size_t out_cap) {
  const Lookup512<A> lookup;
  const Merge512 merge;
  size_t i = 0, j = 0;
  // Four blocks a step while all are clean, then two; the 64-byte stores
  // write 16 bytes of scratch each.
  for (; n - i >= 256 && out_cap - j >= 208; i += 256, j += 192) {
    const __m512i t0 = _mm512_loadu_si512(in + i);
    const __m512i t1 = _mm512_loadu_si512(in + i + 64);
    const __m512i t2 = _mm512_loadu_si512(in + i + 128);
    const __m512i t3 = _mm512_loadu_si512(in + i + 192);
    const __m512i v0 = lookup(t0), v1 = lookup(t1), v2 = lookup(t2), v3 = lookup(t3);
    // Any byte of 128 or more, any entry that is not a value (bad or
    // whitespace): the high bit of the OR of all.
    const __m512i all = _mm512_or_si512(_mm512_or_si512(_mm512_or_si512(t0, t1), _mm512_or_si512(t2, t3)),
                                        _mm512_or_si512(_mm512_or_si512(v0, v1), _mm512_or_si512(v2, v3)));
    if (_mm512_movepi8_mask(all) != 0) break;
    _mm512_storeu_si512(out + j, merge(v0));
    _mm512_storeu_si512(out + j + 48, merge(v1));
    _mm512_storeu_si512(out + j + 96, merge(v2));
    _mm512_storeu_si512(out + j + 144, merge(v3));
  }
  for (; n - i >= 128 && out_cap - j >= 112; i += 128, j += 96) {
    const __m512i t0 = _mm512_loadu_si512(in + i);
    const __m512i t1 = _mm512_loadu_si512(in + i + 64);
    const __m512i v0 = lookup(t0), v1 = lookup(t1);
    if ((Lookup512<A>::stops(t0, v0) | Lookup512<A>::stops(t1, v1)) != 0) break;
    _mm512_storeu_si512(out + j, merge(v0));
    _mm512_storeu_si512(out + j + 48, merge(v1));
  }
  // Then a block at a time, the last one loaded with a mask: the groups
  // before the first byte that stops the walk are decoded here, and only
  // the group that holds it (and what follows) goes to the scalar kernel.
  while (i < n) {
    const size_t take = n - i < 64 ? n - i : 64;
    const __mmask64 lanes = first_lanes(take);
    const __m512i t = _mm512_maskz_loadu_epi8(lanes, in + i);
    const __m512i v = lookup(t);
    const __mmask64 stop = Lookup512<A>::stops(t, v) & lanes;
    const size_t at = stop == 0 ? take : static_cast<size_t>(_tzcnt_u64(stop));
    size_t groups = at / 4;
    if (stop != 0 && in[i + at] == pad) {
      // Padding ends the walk: the group it cuts short gives the bytes its
      // characters before it complete (none for one character), as the
      // scalar kernel would, from the values up to it alone.
      const size_t extra = at % 4 >= 2 ? at % 4 - 1 : 0;
      const size_t bytes = 3 * groups + extra;
      if (bytes <= out_cap - j) {
        const __m512i values = _mm512_maskz_mov_epi8(first_lanes(at), v);
        _mm512_mask_storeu_epi8(out + j, first_lanes(bytes), merge(values));
        return {j + bytes, false, 0};
      }
    }
    if (groups > (out_cap - j) / 3) groups = (out_cap - j) / 3;
    if (groups == 0) break;
    if (groups == 16 && out_cap - j >= 64) {
      _mm512_storeu_si512(out + j, merge(v));
    } else {
      _mm512_mask_storeu_epi8(out + j, first_lanes(3 * groups), merge(v));
    }
    i += 4 * groups;
    j += 3 * groups;
    if (4 * groups < take) break;
  }
  if (i == n) return {j, false, 0};
  return decode_rest(decode_scalar<A>, in, n, i, out, j, out_cap);
}

// Values staged a run at a time (see decode_spaced_avx512).
constexpr size_t staged_run = 1024;

namespace {

// Decodes the first run of `have` staged values and moves the rest to the
// start; false where the room ended first (what is left is the caller's).
ZENDREL_AVX512_INLINE bool decode_run_of(const Merge512 &merge, uint8_t *staged, size_t &have,
                                         uint8_t *out, size_t out_cap, size_t &j) {
  const size_t done = flush_staged(merge, staged, staged_run, out, out_cap, j);
  if (done < staged_run) {
    memmove(staged, staged + done, have - done);
    have -= done;
    return false;
  }
  memcpy(staged, staged + staged_run, have - staged_run);
  have -= staged_run;
  return true;
}

} // namespace

template <Alphabet A>
ZENDREL_AVX512 size_t decode_spaced_avx512(const uint8_t *in, size_t n, uint8_t *out,
                                           size_t out_cap, size_t *used) {
  const Lookup512<A> lookup;
  const Merge512 merge;
  const __m512i mark = _mm512_set1_epi8(space_mark);
  // The values of the characters, whitespace dropped, gather in `staged`
  // (each block's compressed values stored at the end of those before: a
  // plain store, so that no block waits for the one before) and are
  // decoded 64 at a time once a run of them is there, when the stores have
  // long left the store buffer.
  constexpr size_t run = staged_run;
  alignas(64) uint8_t staged[run + 128];
  size_t have = 0;
  size_t i = 0, j = 0;
  bool stopped = false;
  while (i < n && !stopped) {
    // Two whole blocks a step while neither holds a byte that stops the
    // walk: loads without masks, and the two compressions independent.
    if (n - i >= 128) {
      const __m512i t0 = _mm512_loadu_si512(in + i);
      const __m512i t1 = _mm512_loadu_si512(in + i + 64);
      const __m512i v0 = lookup(t0), v1 = lookup(t1);
      if ((Lookup512<A>::bad(t0, v0) | Lookup512<A>::bad(t1, v1)) == 0) {
        const __mmask64 keep0 = _mm512_testn_epi8_mask(v0, mark);
        const __mmask64 keep1 = _mm512_testn_epi8_mask(v1, mark);
        const size_t k0 = static_cast<size_t>(_mm_popcnt_u64(keep0));
        _mm512_storeu_si512(staged + have, _mm512_maskz_compress_epi8(keep0, v0));
        _mm512_storeu_si512(staged + have + k0, _mm512_maskz_compress_epi8(keep1, v1));
        have += k0 + static_cast<size_t>(_mm_popcnt_u64(keep1));
        i += 128;
        if (have >= run && !decode_run_of(merge, staged, have, out, out_cap, j)) break;
        continue;
      }
    }
    const size_t take = n - i < 64 ? n - i : 64;
    const __mmask64 lanes = first_lanes(take);
    const __m512i t = _mm512_maskz_loadu_epi8(lanes, in + i);
    const __m512i v = lookup(t);
    const __mmask64 bad = Lookup512<A>::bad(t, v) & lanes;
    __mmask64 keep = _mm512_testn_epi8_mask(v, mark) & lanes;
    size_t consumed = take;
    if (bad != 0) {
      // Up to the first byte that is neither: it and what follows are the
      // caller's.
      consumed = static_cast<size_t>(_tzcnt_u64(bad));
      keep &= first_lanes(consumed);
      stopped = true;
    }
    _mm512_storeu_si512(staged + have, _mm512_maskz_compress_epi8(keep, v));
    have += static_cast<size_t>(_mm_popcnt_u64(keep));
    i += consumed;
    if (have >= run && !decode_run_of(merge, staged, have, out, out_cap, j)) break;
  }
  const size_t done = flush_staged(merge, staged, have, out, out_cap, j);
  // The whole groups of what is left (fewer than 64 values, or what the
  // room holds).
  const size_t left = have - done;
  size_t groups = left / 4;
  if (groups > (out_cap - j) / 3) groups = (out_cap - j) / 3;
  if (groups > 0) {
    const __m512i rest = _mm512_maskz_loadu_epi8(first_lanes(left), staged + done);
    _mm512_mask_storeu_epi8(out + j, first_lanes(3 * groups), merge(rest));
    j += 3 * groups;
  }
  // The values not decoded are given back: the input ends after the last
  // decoded group's last character, found by walking back over the values
  // (and whitespace) that stay.
  size_t back = left - 4 * groups;
  size_t end = i;
  while (back > 0) {
    --end;
    if (classes<A>.of[in[end]] < 64) --back;
  }
  *used = end;
  return j;
}

// Wrapped text in lines shorter than a block (16 to 60 characters), lines
// of a fixed length and break, as one stream of 64-character blocks. The
// columns at which blocks start repeat every `period` blocks
// (line / gcd(line, 64): 5 for 40), so each phase has its own table, made
// once a call: the
// permute that gathers a block's 64 characters from the 128 bytes at its
// start (one vpermt2b drops the breaks), the lanes of those bytes that are
// breaks with the bytes they must hold, and the bytes the block spans.
// Four blocks a step, one branch for all their checks; a step that fails
// is taken again a block at a time, and the block that fails, the last
// lines (whose 128-byte reads would pass the text), and lines whose phases
// are too many for the tables go to the line loop below. Lines of a block
// or more go their own way (LongLines, below).
namespace {

struct alignas(64) LinePhase {
  __m512i index;
  // The break bytes of the block (at most 16), gathered by one more
  // permute of the same bytes: their lanes, the bytes they must hold, and
  // 0xff where a lane is one (a block holds up to four breaks).
  __m128i brk_index, brk_want, brk_lanes;
  // Where the block starts from the start of its period's first block.
  size_t start;
};

constexpr size_t max_phases = 32;

// The phases of lines of `line` characters (a multiple of 4, at least 16)
// and a break of brk_size bytes (1 to 4); false where they are too many.
ZENDREL_AVX512_INLINE bool line_phases(size_t line, const uint8_t *brk, size_t brk_size,
                                       LinePhase *phases, size_t *period) {
  size_t a = line, b = 64;
  while (b != 0) {
    const size_t r = a % b;
    a = b;
    b = r;
  }
  *period = line / a;
  if (*period > max_phases) return false;
  alignas(64) uint8_t iota[64];
  for (int k = 0; k < 64; ++k) iota[k] = static_cast<uint8_t>(k);
  const __m512i lanes = _mm512_load_si512(iota);
  const __m512i step = _mm512_set1_epi8(static_cast<char>(brk_size));
  size_t start = 0;
  for (size_t p = 0; p < *period; ++p) {
    LinePhase &f = phases[p];
    const size_t col = p * 64 % line;
    __m512i index = lanes;
    alignas(16) uint8_t lane_of[16] = {}, want[16] = {}, used[16] = {};
    size_t breaks = 0, k = 0;
    // Line ends inside the block, or right after its last character.
    for (size_t end = line - col; end <= 64; end += line, ++breaks) {
      if (end < 64) {
        index = _mm512_mask_add_epi8(index, _mm512_cmpge_epu8_mask(lanes, _mm512_set1_epi8(static_cast<char>(end))),
                                     index, step);
      }
      for (size_t t = 0; t < brk_size; ++t, ++k) {
        lane_of[k] = static_cast<uint8_t>(end + breaks * brk_size + t);
        want[k] = brk[t];
        used[k] = 0xff;
      }
    }
    f.index = index;
    f.brk_index = _mm_load_si128(reinterpret_cast<const __m128i *>(lane_of));
    f.brk_want = _mm_load_si128(reinterpret_cast<const __m128i *>(want));
    f.brk_lanes = _mm_load_si128(reinterpret_cast<const __m128i *>(used));
    f.start = start;
    start += 64 + breaks * brk_size;
  }
  // The bytes of a whole period.
  phases[*period].start = start;
  return true;
}

// What makes blocks wrong, gathered in vectors and looked at once for
// several blocks (a mask moved to a general register costs as much as the
// rest of a block): bytes of 128 or more, or bytes not in the alphabet
// or whitespace among the characters (high bit of `high`), and break
// lanes that do not hold the break (`breaks`).
struct LineChecks {
  __m512i high;
  __m128i breaks;
  ZENDREL_AVX512_INLINE LineChecks() : high(_mm512_setzero_si512()), breaks(_mm_setzero_si128()) {}
  ZENDREL_AVX512_INLINE bool wrong() const {
    return (_mm512_movepi8_mask(high) | _mm_test_epi8_mask(breaks, breaks)) != 0;
  }
};

// One block of the stream: its 64 characters decoded to out (64 bytes
// stored, 48 of them the block's), its checks added to `checks`.
template <Alphabet A>
ZENDREL_AVX512_INLINE void line_block(const Lookup512<A> &lookup, const Merge512 &merge,
                                      const LinePhase &f, const uint8_t *q, uint8_t *out,
                                      LineChecks &checks) {
  // Of the second 64 bytes, a block spans at most 16 (loaded alone, as
  // 16 bytes: a whole vector's load costs as much as a permute here).
  const __m512i raw0 = _mm512_loadu_si512(q);
  const __m512i raw1 = _mm512_maskz_broadcast_i32x4(0xffff, _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 64)));
  const __m512i t = _mm512_permutex2var_epi8(raw0, f.index, raw1);
  const __m512i v = lookup(t);
  _mm512_storeu_si512(out, merge(v));
  // (The zero-masking forms, all lanes kept: GCC 12 warns on the plain
  // ones' undefined start value.)
  const __m128i got = _mm512_maskz_extracti32x4_epi32(
      0xf, _mm512_permutex2var_epi8(raw0, _mm512_maskz_broadcast_i32x4(0xffff, f.brk_index), raw1), 0);
  // (0xfe: a | b | c; 0xf8: a | (b & c).)
  checks.high = _mm512_ternarylogic_epi32(checks.high, t, v, 0xfe);
  checks.breaks = _mm_ternarylogic_epi32(checks.breaks, _mm_xor_si128(got, f.brk_want), f.brk_lanes, 0xf8);
}

// Lines of a block or more (MIME's 76, PEM's 64): a line of 64m + r
// characters is m whole blocks, each one load at its place (no block
// crosses a break), and a tail of r characters (a multiple of 4, maybe 0).
// The tails of K lines are decoded together in one block, each in a slot
// of S bytes (the smallest of 16, 32, 64 that holds the tail and its
// break; K = 64 / S): MIME's 76 costs five blocks for four lines, where a
// stream of blocks across the breaks would cost a second load and a blend
// for most blocks. A slot's lanes after the tail hold the line's break,
// which is checked there, then bytes of the next line, which are ignored.
template <Alphabet A> struct LongLines {
  Lookup512<A> lookup;
  Merge512 merge;
  size_t line, stride, bytes, whole, slot;
  // The dwords of the slots that hold a tail's characters, and the lanes
  // of the breaks after them (lines of whole blocks: the breaks alone, at
  // the start of slots of 16).
  __mmask16 tail_dwords;
  __mmask64 break_lanes;
  // Whether a tail's bytes go into its line's last block (16 bytes or
  // fewer, after its 48), and for each slot the permute that packs them
  // there with the block's own (or at the start of a vector of their own).
  bool into_last;
  __m512i tail_index[4];
  // The break at the start of each dword (a tail ends at a dword).
  __m512i brk_dwords;
  ZENDREL_AVX512_INLINE LongLines(size_t line_, const uint8_t *brk, size_t brk_size)
      : line(line_), stride(line_ + brk_size), bytes(line_ / 4 * 3), whole(line_ / 64), tail_dwords(0),
        break_lanes(0) {
    const size_t r = line % 64;
    slot = r == 0 ? 0 : r + brk_size <= 16 ? 16 : r + brk_size <= 32 ? 32 : 64;
    into_last = r / 4 * 3 <= 16;
    const size_t at = into_last ? 48 : 0;
    for (size_t base = 0; slot == 0 && base < 64; base += 16) break_lanes |= first_lanes(brk_size) << base;
    for (size_t i = 0; i < 4; ++i) {
      const size_t base = slot * i;
      alignas(64) uint8_t index[64] = {};
      // Into the last block: its own groups' bytes first, as packed, then
      // the tail's from the second source (64 on).
      for (size_t k = 0; into_last && k < 64; ++k) index[k] = base64::pack.b[k];
      const size_t second = into_last ? 64 : 0;
      if (slot != 0 && base < 64) {
        for (size_t g = 0; g < r / 4; ++g) {
          tail_dwords = static_cast<__mmask16>(tail_dwords | 1u << (base / 4 + g));
          // The merged group's bytes, high to low.
          for (size_t b = 0; b < 3; ++b) index[at + 3 * g + b] = static_cast<uint8_t>(second + base + 4 * g + 2 - b);
        }
        break_lanes |= first_lanes(brk_size) << (base + r);
      }
      tail_index[i] = _mm512_load_si512(index);
    }
    uint32_t word = 0;
    memcpy(&word, brk, brk_size);
    brk_dwords = _mm512_set1_epi32(static_cast<int>(word));
  }
};

// The 16 bytes at p, p + stride, p + 2 stride, p + 3 stride, in the four
// 128-bit lanes (inserts: masked broadcasts from memory cost three times
// as much here).
ZENDREL_AVX512_INLINE __m512i four_slots(const uint8_t *p, size_t stride) {
  const __m256i low = _mm256_inserti128_si256(
      _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))),
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + stride)), 1);
  const __m256i high = _mm256_inserti128_si256(
      _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2 * stride))),
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 3 * stride)), 1);
  // (The zero-masking form, all lanes kept: GCC 12 warns on the plain
  // one's undefined start value, and on casts.)
  return _mm512_maskz_inserti64x4(0xff, _mm512_maskz_inserti64x4(0xff, _mm512_setzero_si512(), low, 0), high, 1);
}

// A whole block's groups, one a dword, its checks added.
template <Alphabet A>
ZENDREL_AVX512_INLINE __m512i whole_groups(const LongLines<A> &s, const uint8_t *q, LineChecks &checks) {
  const __m512i t = _mm512_loadu_si512(q);
  const __m512i v = s.lookup(t);
  checks.high = _mm512_ternarylogic_epi32(checks.high, t, v, 0xfe);
  return s.merge.merged(v);
}

// A whole block's 48 bytes (and 16 of scratch), its checks added.
template <Alphabet A>
ZENDREL_AVX512_INLINE __m512i whole_block(const LongLines<A> &s, const uint8_t *q, LineChecks &checks) {
  return permute(s.merge.pack, whole_groups<A>(s, q, checks));
}

// K lines from p: their bytes to o, their checks added to checks and
// breaks (One: m is 1, so that the compiler takes the blocks' loop away).
// Every store is a whole vector, in the order of the bytes, so that each
// one's scratch past its bytes is written over by the next (the last
// one's stays inside the room the caller checked). Reads stay inside the
// lines and their breaks but for a slot's last bytes, up to 64 into the
// next line.
template <Alphabet A, size_t S, bool One>
ZENDREL_AVX512_INLINE void long_step(const LongLines<A> &s, const uint8_t *p, uint8_t *o, LineChecks &checks,
                                     __mmask64 &breaks) {
  constexpr size_t K = S == 0 ? 4 : 64 / S;
  const size_t m = One ? 1 : s.whole;
  const size_t line = s.line, stride = s.stride, bytes = s.bytes;
  if (S == 0) {
    // The breaks, each at the start of a 16-byte slot: checked by one
    // compare (in general registers, they would cost more).
    for (size_t i = 0; i < K; ++i) {
      for (size_t j = 0; j < m; ++j) {
        _mm512_storeu_si512(o + i * bytes + 48 * j, whole_block<A>(s, p + i * stride + 64 * j, checks));
      }
    }
    breaks |= _mm512_mask_cmpneq_epi8_mask(s.break_lanes, four_slots(p + line, stride), s.brk_dwords);
    return;
  }
  // The tails first: each goes into its line's last block, after its 48
  // bytes, by the permute that packs that block (a masked store of it
  // would cost more), or into a vector of its own.
  const uint8_t *tail = p + 64 * m;
  __m512i t;
  if (S == 16) {
    t = four_slots(tail, stride);
  } else if (S == 32) {
    t = _mm512_maskz_inserti64x4(
        0xff,
        _mm512_maskz_inserti64x4(0xff, _mm512_setzero_si512(),
                                 _mm256_loadu_si256(reinterpret_cast<const __m256i *>(tail)), 0),
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(tail + stride)), 1);
  } else {
    t = _mm512_loadu_si512(tail);
  }
  const __m512i v = s.lookup(t);
  checks.high = _mm512_mask_ternarylogic_epi32(checks.high, s.tail_dwords, t, v, 0xfe);
  breaks |= _mm512_mask_cmpneq_epi8_mask(s.break_lanes, t, s.brk_dwords);
  const __m512i merged = _mm512_madd_epi16(_mm512_maddubs_epi16(v, s.merge.pairs), s.merge.groups);
  for (size_t i = 0; i < K; ++i) {
    uint8_t *lo = o + i * bytes;
    for (size_t j = 0; j + 1 < m; ++j) {
      _mm512_storeu_si512(lo + 48 * j, whole_block<A>(s, p + i * stride + 64 * j, checks));
    }
    if (s.into_last) {
      // The last block's groups and the tail's packed by one two-source
      // permute.
      const __m512i last = whole_groups<A>(s, p + i * stride + 64 * (m - 1), checks);
      _mm512_storeu_si512(lo + 48 * (m - 1), _mm512_permutex2var_epi8(last, s.tail_index[i], merged));
    } else {
      const __m512i last = whole_block<A>(s, p + i * stride + 64 * (m - 1), checks);
      // A tail of more than 16 bytes: stored after its line's blocks,
      // before the next line's, which write over its scratch.
      _mm512_storeu_si512(lo + 48 * (m - 1), last);
      _mm512_storeu_si512(lo + 48 * m, permute(s.tail_index[i], merged));
    }
  }
}

// Steps of lines from in while they are clean, one branch for all the
// checks of a step (lines of whole blocks: two steps of K at once, K
// otherwise, as measured); returns the lines decoded. The caller leaves
// the last line out (the slots read into the next line).
template <Alphabet A, size_t S, bool One>
ZENDREL_AVX512_INLINE size_t long_lines(const LongLines<A> &s, const uint8_t *in, size_t lines,
                                        uint8_t *out, size_t out_cap) {
  constexpr size_t K = S == 0 ? 4 : 64 / S;
  const size_t stride = s.stride, bytes = s.bytes;
  size_t k = 0;
  for (; S == 0 && lines - k >= 2 * K && out_cap - k * bytes >= 2 * K * bytes + 64; k += 2 * K) {
    LineChecks checks;
    __mmask64 breaks = 0;
    long_step<A, S, One>(s, in + k * stride, out + k * bytes, checks, breaks);
    long_step<A, S, One>(s, in + (k + K) * stride, out + (k + K) * bytes, checks, breaks);
    if (checks.wrong() || breaks != 0) break;
  }
  for (; lines - k >= K && out_cap - k * bytes >= K * bytes + 64; k += K) {
    LineChecks checks;
    __mmask64 breaks = 0;
    long_step<A, S, One>(s, in + k * stride, out + k * bytes, checks, breaks);
    if (checks.wrong() || breaks != 0) break;
  }
  return k;
}

} // namespace

template <Alphabet A>
ZENDREL_AVX512 size_t decode_lines_avx512(const uint8_t *in, size_t line, const uint8_t *brk,
                                          size_t brk_size, size_t lines, uint8_t *out,
                                          size_t out_cap) {
  const size_t stride = line + brk_size;
  size_t done_lines = 0;
  LinePhase phases[max_phases + 1];
  size_t period = 0;
  if (line >= 64 && brk_size >= 1 && brk_size <= 4 && lines >= 2) {
    const LongLines<A> s(line, brk, brk_size);
    // All lines but the last, whose slots would read past the text.
    const size_t count = lines - 1;
#define ZENDREL_LONG_LINES(S)                                                          \
  (s.whole == 1 ? long_lines<A, S, true>(s, in, count, out, out_cap)                  \
                : long_lines<A, S, false>(s, in, count, out, out_cap))
    switch (s.slot) {
    case 0: done_lines = ZENDREL_LONG_LINES(0); break;
    case 16: done_lines = ZENDREL_LONG_LINES(16); break;
    case 32: done_lines = ZENDREL_LONG_LINES(32); break;
    default: done_lines = ZENDREL_LONG_LINES(64); break;
    }
#undef ZENDREL_LONG_LINES
  } else if (line >= 16 && line % 4 == 0 && brk_size >= 1 && brk_size <= 4 && lines >= 2 &&
             lines * stride >= 256 && line_phases(line, brk, brk_size, phases, &period)) {
    const Lookup512<A> lookup;
    const Merge512 merge;
    const uint8_t *const end = in + lines * stride;
    // Blocks start at base, the start of their period, and their phase's
    // offset from it (no block's start waits for the load of the one
    // before).
    const size_t whole = phases[period].start;
    const uint8_t *base = in;
    size_t c = 0, p = 0;
    // A block reads 80 bytes and spans at most 80; four blocks store 208.
    while (static_cast<size_t>(end - (base + phases[p].start)) >= 4 * 80 &&
           out_cap - c / 4 * 3 >= 208) {
      const uint8_t *base0 = base;
      const size_t c0 = c, p0 = p;
      LineChecks checks;
      for (int u = 0; u < 4; ++u) {
        const LinePhase &f = phases[p];
        line_block<A>(lookup, merge, f, base + f.start, out + c / 4 * 3, checks);
        c += 64;
        if (++p == period) {
          p = 0;
          base += whole;
        }
      }
      if (checks.wrong()) {
        base = base0;
        c = c0;
        p = p0;
        break;
      }
    }
    while (static_cast<size_t>(end - (base + phases[p].start)) >= 80 && out_cap - c / 4 * 3 >= 64) {
      const LinePhase &f = phases[p];
      LineChecks checks;
      line_block<A>(lookup, merge, f, base + f.start, out + c / 4 * 3, checks);
      if (checks.wrong()) break;
      c += 64;
      if (++p == period) {
        p = 0;
        base += whole;
      }
    }
    done_lines = c / line;
  }
  const size_t bytes = line / 4 * 3;
  return done_lines + decode_lines_by<decode_avx512<A>>(in + done_lines * stride, line, brk,
                                                        brk_size, lines - done_lines,
                                                        out + done_lines * bytes,
                                                        out_cap - done_lines * bytes);
}

namespace {

// The lines of encode_lines_avx512 that may read and write past their
// ends (see there), with a last block of r characters and the break: Tail
// 0 where r is 0 (the break alone), else the lanes the block takes (16,
// 32 or 64); One where the line holds one whole block (MIME, PEM), which
// the compiler then takes out of the loop. `breaks` holds the break at
// lanes r on.
template <Alphabet A, int Tail, bool One>
ZENDREL_AVX512_INLINE void encode_line_run(const Encode512<A> &encode, const uint8_t *p,
                                           size_t line, size_t count, size_t whole, size_t rest,
                                           const uint8_t *breaks, uint8_t *o, size_t stride) {
  const __m512i breaks512 = _mm512_load_si512(breaks);
  const __mmask64 chars = first_lanes(rest);
  // (Loaded, not cast from the wide ones: GCC 12 warns on the casts.)
  const __m256i spread256 = _mm256_load_si256(reinterpret_cast<const __m256i *>(spread.b));
  const __m256i shifts256 = _mm256_set1_epi64x(0x3036242a1016040a);
  const __m256i alphabet_low = _mm256_load_si256(reinterpret_cast<const __m256i *>(alphabet_table<A>.b));
  const __m256i alphabet_high =
      _mm256_load_si256(reinterpret_cast<const __m256i *>(alphabet_table<A>.b + 32));
  const __m256i breaks256 = _mm256_load_si256(reinterpret_cast<const __m256i *>(breaks));
  for (size_t k = 0; k < count; ++k, p += line, o += stride) {
    if (One) whole = 1;
    for (size_t b = 0; b < whole; ++b) _mm512_storeu_si512(o + 64 * b, encode(_mm512_loadu_si512(p + 48 * b)));
    const uint8_t *q = p + 48 * whole;
    uint8_t *t = o + 64 * whole;
    if (Tail == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(t), _mm_load_si128(reinterpret_cast<const __m128i *>(breaks)));
    } else if (Tail == 64) {
      _mm512_storeu_si512(t, _mm512_mask_blend_epi8(chars, breaks512, encode(_mm512_loadu_si512(q))));
    } else {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
      const __m256i lanes = _mm256_maskz_permutexvar_epi8(~__mmask32{0}, spread256, bytes);
      const __m256i fields = _mm256_maskz_multishift_epi64_epi8(~__mmask32{0}, shifts256, lanes);
      const __m256i text = _mm256_mask_blend_epi8(static_cast<__mmask32>(chars), breaks256,
                                                  _mm256_permutex2var_epi8(alphabet_low, fields, alphabet_high));
      if (Tail == 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(t), _mm256_castsi256_si128(text));
      } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(t), text);
      }
    }
  }
}

} // namespace

// Wrapped encoding, a line at a time: its characters are 64m + r, m whole
// blocks of 48 bytes and a last one of r characters (a multiple of 4) with
// the break blended into the lanes after them, so that a line costs m
// blocks, a narrower one, and no store more than it has blocks (MIME's 76
// characters: a 64-byte and a 16-byte store). Each line's last store may
// write past its break, less than a block, which the next line's first
// store writes over; its loads read past the line, less than a block. The
// lines where that would pass the end of the input or the output, and
// the lines whose break does not fit the last block, go line by line
// below, where only the last line's blocks are loaded with a mask.
template <Alphabet A>
ZENDREL_AVX512 void encode_lines_avx512(const uint8_t *in, size_t line, size_t lines,
                                        const uint8_t *brk, size_t brk_size, uint8_t *out) {
  if (line < 48 || brk_size > 16) {
    encode_lines_by<encode_avx512<A>>(in, line, lines, brk, brk_size, out);
    return;
  }
  const Encode512<A> encode;
  const size_t chars = line / 3 * 4;
  uint8_t padded[16] = {};
  memcpy(padded, brk, brk_size);
  const __m128i brk16 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(padded));
  const __mmask16 brk_lanes = static_cast<__mmask16>((1u << brk_size) - 1);
  const size_t stride = chars + brk_size;
  const size_t whole = chars / 64, rest = chars % 64;
  size_t first = 0;
  if (rest + brk_size <= 64) {
    const int tail = rest == 0 ? 0 : rest + brk_size <= 16 ? 16 : rest + brk_size <= 32 ? 32 : 64;
    const size_t tail_read = tail == 0 ? 0 : tail == 64 ? 64 : 32;
    const size_t tail_write = tail == 0 ? 16 : static_cast<size_t>(tail);
    // A line's reads from its start and its writes from its start.
    const size_t reads = whole * 48 + (tail_read > 16 ? tail_read : 16);
    const size_t writes = whole * 64 + tail_write;
    const size_t bytes = lines * line, room = lines * stride;
    // Lines k with k * line + reads <= bytes and k * stride + writes <= room.
    size_t count = 0;
    if (bytes >= reads && room >= writes) {
      count = std::min((bytes - reads) / line, (room - writes) / stride) + 1;
      if (count > lines) count = lines;
    }
    alignas(64) uint8_t breaks[64] = {};
    memcpy(breaks + rest, brk, brk_size);
    // (A case each: the tail's branches and the line's blocks out of the loop.)
#define ZENDREL_LINE_RUN(TAIL)                                                              \
  (whole == 1 ? encode_line_run<A, TAIL, true>(encode, in, line, count, whole, rest, breaks, out, stride) \
              : encode_line_run<A, TAIL, false>(encode, in, line, count, whole, rest, breaks, out, stride))
    switch (tail) {
    case 0: ZENDREL_LINE_RUN(0); break;
    case 16: ZENDREL_LINE_RUN(16); break;
    case 32: ZENDREL_LINE_RUN(32); break;
    default: ZENDREL_LINE_RUN(64); break;
    }
#undef ZENDREL_LINE_RUN
    first = count;
  }
  // Lines whose blocks may read 16 bytes past the line (inside the input).
  const size_t plain = lines > 0 ? lines - 1 : 0;
  for (size_t k = first; k < lines; ++k) {
    const uint8_t *p = in + k * line;
    uint8_t *o = out + k * stride;
    size_t i = 0;
    const size_t last = line - 48;
    if (k < plain) {
      for (; line - i > 48; i += 48) _mm512_storeu_si512(o + i / 3 * 4, encode(_mm512_loadu_si512(p + i)));
      _mm512_storeu_si512(o + last / 3 * 4, encode(_mm512_loadu_si512(p + last)));
    } else {
      const __mmask64 lanes = first_lanes(48);
      for (; line - i > 48; i += 48) {
        _mm512_storeu_si512(o + i / 3 * 4, encode(_mm512_maskz_loadu_epi8(lanes, p + i)));
      }
      _mm512_storeu_si512(o + last / 3 * 4, encode(_mm512_maskz_loadu_epi8(lanes, p + last)));
    }
    // The break as a whole vector but after the last line (the next line's
    // first store writes over the rest): a masked store costs more.
    if (k < plain) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o + chars), brk16);
    } else {
      _mm_mask_storeu_epi8(o + chars, brk_lanes, brk16);
    }
  }
}

// ASCII whitespace is a space, or 9 to 13 but not 11 (vertical tab): a
// byte equal to the entry of a 16-byte table at its low four bits (a byte
// of 128 or more looks up 0). Each block's hits are added up in byte
// counters, summed every 255 blocks: the count is asked of text that has
// whitespace (decoding does not count text that has none at its start),
// where most blocks hold some.
namespace {
constexpr Table64 make_space_table() {
  Table64 t{};
  for (int lane = 0; lane < 4; ++lane) {
    uint8_t *b = t.b + 16 * lane;
    b[0] = ' ';
    // Tab, line feed, form feed, carriage return.
    b[9] = 9;
    b[10] = 10;
    b[12] = 12;
    b[13] = 13;
  }
  return t;
}
constexpr Table64 space_table = make_space_table();
} // namespace

ZENDREL_AVX512 size_t count_space_avx512(const uint8_t *in, size_t n) {
  const __m512i table = load64(space_table);
  const __m512i zero = _mm512_setzero_si512(), one = _mm512_set1_epi8(1),
                space = _mm512_set1_epi8(' ');
  __m512i total = zero;
  size_t i = 0;
  // Whether any step met a byte up to a space: where none did (clean
  // text, and the 256 bytes that decoding looks at first), the sums are
  // not made.
  bool low = false;
  while (n - i >= 256) {
    // Up to 63 steps of four blocks, each adding at most 4 to a counter.
    // Four blocks without a byte up to a space (most of clean text) are
    // passed with one compare of their minimum.
    __m512i counts = zero;
    for (size_t k = 0; k < 63 && n - i >= 256; ++k, i += 256) {
      const __m512i a = _mm512_loadu_si512(in + i), b = _mm512_loadu_si512(in + i + 64),
                    c = _mm512_loadu_si512(in + i + 128), d = _mm512_loadu_si512(in + i + 192);
      const __m512i least = _mm512_min_epu8(_mm512_min_epu8(a, b), _mm512_min_epu8(c, d));
      if (_mm512_cmple_epu8_mask(least, space) == 0) continue;
      low = true;
      const __m512i blocks[4] = {a, b, c, d};
      for (const __m512i &x : blocks) {
        counts = _mm512_mask_add_epi8(counts, _mm512_cmpeq_epi8_mask(x, _mm512_shuffle_epi8(table, x)),
                                      counts, one);
      }
    }
    total = _mm512_add_epi64(total, _mm512_sad_epu8(counts, zero));
  }
  if (i == n && !low) return 0;
  __m512i counts = zero;
  for (; i < n; i += 64) {
    // Lanes past the end are loaded as 0, which is not whitespace.
    const __m512i x = _mm512_maskz_loadu_epi8(first_lanes(n - i), in + i);
    counts = _mm512_mask_add_epi8(counts, _mm512_cmpeq_epi8_mask(x, _mm512_shuffle_epi8(table, x)),
                                  counts, one);
  }
  total = _mm512_add_epi64(total, _mm512_sad_epu8(counts, zero));
  alignas(64) uint64_t lanes[8];
  _mm512_store_si512(lanes, total);
  uint64_t sum = 0;
  for (uint64_t lane : lanes) sum += lane;
  return static_cast<size_t>(sum);
}

#define ZENDREL_AVX512_KERNELS(A)                                                            \
  template ZENDREL_AVX512 void encode_avx512<A>(const uint8_t *, size_t, uint8_t *);         \
  template ZENDREL_AVX512 DecodeResult decode_avx512<A>(const uint8_t *, size_t, uint8_t *,  \
                                                        size_t);                             \
  template ZENDREL_AVX512 size_t decode_spaced_avx512<A>(const uint8_t *, size_t, uint8_t *, \
                                                         size_t, size_t *);                  \
  template ZENDREL_AVX512 size_t decode_lines_avx512<A>(const uint8_t *, size_t,              \
                                                        const uint8_t *, size_t, size_t,      \
                                                        uint8_t *, size_t);                   \
  template ZENDREL_AVX512 void encode_lines_avx512<A>(const uint8_t *, size_t, size_t,       \
                                                      const uint8_t *, size_t, uint8_t *);
ZENDREL_AVX512_KERNELS(Alphabet::standard)
ZENDREL_AVX512_KERNELS(Alphabet::url)
#undef ZENDREL_AVX512_KERNELS

} // namespace base64
} // namespace zendrel

#endif
