// Text-level base64 decoding: the checks of base64_text.h around the
// kernels, which decode every clean run of groups in the text's own
// alphabet. A byte that stops a kernel is looked at here, alone, and
// decides: whitespace is skipped (or refused when strict), '=' opens the
// padding, anything else is an error at that very byte.

#include <stdlib.h>
#include <string.h>

#include "codec/base64.h"
#include "codec/base64_text.h"

namespace zendrel {
namespace base64 {
namespace {

// The kernel that kernel_variable names, forced once as the text layer is
// loaded (before any code of the program that links it runs); no name, or
// one of a kernel this machine cannot run, leaves the dispatch's choice.
[[maybe_unused]] const bool kernel_from_environment = [] {
  const char *name = getenv(kernel_variable);
  Kernel kernel;
  return name != nullptr && kernel_named(name, &kernel) && force_kernel(kernel);
}();

bool fail(TextDecoder &d, Reason reason, TextPosition at, uint8_t byte) {
  d.reason = reason;
  d.error_at = at;
  d.error_byte = byte;
  return false;
}

// A byte outside the text's alphabet: one of the other alphabet's, or not.
Reason reason_for(const TextDecoder &d, uint8_t byte) {
  const Alphabet other = d.alphabet == Alphabet::standard ? Alphabet::url : Alphabet::standard;
  return classes_of(other).of[byte] < 64 ? Reason::other_alphabet : Reason::bad_byte;
}

inline void emit_group(TextDecoder &d, uint8_t *out) {
  const uint32_t v = uint32_t{d.group[0]} << 18 | uint32_t{d.group[1]} << 12 |
                     uint32_t{d.group[2]} << 6 | uint32_t{d.group[3]};
  out[d.length] = static_cast<uint8_t>(v >> 16);
  out[d.length + 1] = static_cast<uint8_t>(v >> 8);
  out[d.length + 2] = static_cast<uint8_t>(v);
  d.length += 3;
}

// One byte that a kernel could not take (or that follows an open group),
// at `offset` of the current piece.
template <Alphabet A>
inline bool step(TextDecoder &d, uint8_t c, size_t offset, uint8_t *out, size_t cap) {
  const uint8_t v = classes<A>.of[c];
  const TextPosition at{d.piece, offset, d.consumed + offset};
  if (v < 64) {
    if (d.pads > 0) {
      // The group that the padding closed comes first: in strict mode its
      // last character's unused bits are the earlier fault.
      const int last = d.have - 1;
      const uint8_t unused = d.have == 2 ? (d.group[1] & 0x0f) : (d.group[2] & 0x03);
      if (d.strict && d.have >= 2 && unused != 0) {
        return fail(d, Reason::leftover_bits, d.group_at[last], d.group_byte[last]);
      }
      return fail(d, Reason::after_padding, at, c);
    }
    d.group[d.have] = v;
    d.group_byte[d.have] = c;
    d.group_at[d.have] = at;
    if (++d.have == 4) {
      if (cap - d.length < 3) {
        d.out_of_room = true;
        return false;
      }
      emit_group(d, out);
      d.have = 0;
    }
    return true;
  }
  if (v == pad_class) {
    // Padding closes a group of two or three characters, to four.
    if (d.have < 2 || d.pads >= 4 - d.have) {
      return fail(d, Reason::misplaced_padding, at, c);
    }
    ++d.pads;
    d.pad_at = at;
    return true;
  }
  if (v == space_class) {
    return d.strict ? fail(d, Reason::whitespace, at, c) : true;
  }
  return fail(d, reason_for(d, c), at, c);
}

// Wrapped text (MIME, PEM): lines of the length of the last one, each
// followed by the same break, go to the kernel's line loop, which checks
// the breaks as it goes. Returns the input consumed, whole lines; stops
// before the first line that is not like the others or not clean, for the
// general path to judge.
template <Alphabet A>
size_t take_lines(TextDecoder &d, const uint8_t *t, size_t n, size_t line,
                    const uint8_t *brk, size_t brk_size, uint8_t *out, size_t cap) {
  const size_t stride = line + brk_size;
  // No more lines than the room holds whole (a chunk's room ends with its
  // last complete group).
  const size_t fit = (cap - d.length) / (line / 4 * 3);
  const size_t lines = n / stride < fit ? n / stride : fit;
  const size_t done = decode_lines(t, line, brk, brk_size, lines, out + d.length, cap - d.length, A);
  d.length += done * (line / 4 * 3);
  return done * stride;
}

// Whether the first byte of the group at t that is not a character of the
// alphabet is whitespace: only then can the kernel that skips whitespace
// take the text on ('=' or a bad byte is the walk's alone).
template <Alphabet A> inline bool stops_at_space(const uint8_t *t, size_t n) {
  for (size_t k = 0; k < n && k < 4; ++k) {
    const uint8_t v = classes<A>.of[t[k]];
    if (v >= 64) return v == space_class;
  }
  return true;
}

// Up to four bytes that end a piece, from the start of a group: when they
// are characters, then padding that fits the group (nothing else), puts
// the decoder where step() would put it, and true; else leaves it as it
// is, and false.
template <Alphabet A>
inline bool last_group(TextDecoder &d, const uint8_t *t, size_t n, size_t offset, uint8_t *out,
                       size_t cap) {
  size_t chars = 0;
  while (chars < n && classes<A>.of[t[chars]] < 64) ++chars;
  if (chars < 2 && chars < n) return false;
  if (chars == 4 && cap - d.length < 3) return false;
  for (size_t k = chars; k < n; ++k) {
    if (t[k] != pad) return false;
  }
  for (size_t k = 0; k < chars; ++k) {
    const TextPosition at{d.piece, offset + k, d.consumed + offset + k};
    d.group[k] = classes<A>.of[t[k]];
    d.group_byte[k] = t[k];
    d.group_at[k] = at;
  }
  d.have = static_cast<int>(chars);
  if (chars == 4) {
    emit_group(d, out);
    d.have = 0;
  }
  d.pads = static_cast<int>(n - chars);
  if (d.pads > 0) d.pad_at = TextPosition{d.piece, offset + n - 1, d.consumed + offset + n - 1};
  return true;
}

// Most text is one clean run of groups, its last one maybe closed by
// padding: the kernel takes all groups but the last, which is taken as
// the walk would take it, and nothing else is looked at (at 1 KiB,
// decode_run's general road costs a third as much as the kernel). False,
// with the decoder as it was, where the text is not so; *decoded is then
// the groups from the start that the kernel decoded (their bytes are in
// out), which the general road need not decode again (wrapped text: its
// first line).
template <Alphabet A>
inline bool clean_text(TextDecoder &d, const uint8_t *t, size_t n, uint8_t *out, size_t cap,
                       size_t *decoded) {
  *decoded = 0;
  if (d.have != 0 || d.pads != 0 || n < 8 || n % 4 != 0) return false;
  const size_t body = n - 4, bytes = body / 4 * 3, before = d.length;
  if (cap - before < bytes) return false;
  const DecodeResult r = decode(t, body, out + before, cap - before, A);
  *decoded = r.length / 3;
  if (r.bad || r.length != bytes) return false;
  d.length += bytes;
  if (last_group<A>(d, t + body, 4, body, out, cap)) return true;
  d.length = before;
  return false;
}

// The general road, for any piece. `decoded`: the groups from the piece's
// start that clean_text's kernel call has decoded already (the kernel
// called here from there would decode just as many, as it stops at the
// same byte or room).
template <Alphabet A>
bool decode_run(TextDecoder &d, const uint8_t *t, size_t n, uint8_t *out, size_t cap, size_t decoded) {
  size_t i = 0;
  size_t line_groups = 0;
  // The break after the last line that ended at one (up to 4 bytes).
  uint8_t brk[4];
  size_t brk_size = 0;
  // Whether i is at the start of a line: the text's start, or just after
  // whitespace. Only a run that starts a line measures the lines' length;
  // a piece that begins inside a line (the chunks of a stream mostly do)
  // would otherwise take the rest of that line for the length of all.
  bool line_start = d.consumed == 0 || (d.have == 0 && d.after_space);
  // Where the kernel skips whitespace itself (AVX-512), text whose
  // whitespace is not a break after lines of one length goes to it.
  const bool spaced = !d.strict && has_decode_spaced();
  bool irregular = false;
  while (i < n) {
    // (Lines shorter than 16 characters go to the kernel that skips
    // whitespace, where there is one.)
    if (d.have == 0 && d.pads == 0 && brk_size > 0 && line_groups > 0 && !(spaced && line_groups < 4)) {
      const size_t took = take_lines<A>(d, t + i, n - i, 4 * line_groups, brk, brk_size, out, cap);
      i += took;
      line_start = line_start || took > 0;
      // Lines that stopped short of the text: what follows is not wrapped
      // like them.
      irregular = i < n;
      brk_size = 0;
      if (i >= n) break;
    }
    if (d.have == 0 && d.pads == 0 && classes<A>.of[t[i]] < 64) {
      // Wrapped text has lines of one length: after a run that ended at a
      // line break, the next run is given to the kernel at that length, so
      // that it decodes the whole line and never trips over the break.
      // Clean text is one run.
      // Never more groups than the room holds whole: a kernel that stops
      // inside a group writes the bytes that group completed, which a room
      // kept only for complete groups (a chunk of a stream) has no space for.
      const size_t fit = (cap - d.length) / 3;
      const size_t text_groups = (n - i) / 4;
      const size_t left = text_groups < fit ? text_groups : fit;
      const size_t groups = line_groups > 0 && line_groups < left ? line_groups : left;
      if (groups > 0) {
        DecodeResult r;
        if (decoded > 0) {
          r = DecodeResult{3 * decoded, false, 0};
          decoded = 0;
        } else {
          r = decode(t + i, 4 * groups, out + d.length, cap - d.length, A);
        }
        // A kernel that stopped inside a group may have written the bytes
        // that group completed; they are decoded again below.
        const size_t done = r.length / 3;
        d.length += 3 * done;
        i += 4 * done;
        const bool at_break = i < n && classes<A>.of[t[i]] == space_class;
        if (done < groups && at_break && line_start) line_groups = done;
        if (done > 0) line_start = false;
        if (done == groups) {
          if (i < n && !at_break) line_groups = 0;
          continue;
        }
      }
    }
    // The kernel that skips whitespace takes the rest of the text up to a
    // byte that is neither a character nor whitespace, leaving an open
    // group and that byte to the walk: where the text is not in lines of
    // one length, or the lines have stopped.
    if (spaced && d.have == 0 && d.pads == 0 && (irregular || line_groups < 4) &&
        stops_at_space<A>(t + i, n - i)) {
      size_t used = 0;
      d.length += decode_spaced(t + i, n - i, out + d.length, cap - d.length, &used, A);
      if (used > 0) {
        i += used;
        continue;
      }
    }
    // The piece's last characters, of one group, and the padding that
    // closes it: taken at once where they are well placed (the walk below
    // would take them a byte at a time to the same state).
    if (d.have == 0 && d.pads == 0 && n - i <= 4 && last_group<A>(d, t + i, n - i, i, out, cap)) break;
    // Byte by byte until a group is complete and the next byte can start a
    // clean run, so that a line break costs no extra kernel call.
    const size_t walk_start = i;
    do {
      if (!step<A>(d, t[i], i, out, cap)) return false;
      ++i;
    } while (i < n && (d.have != 0 || d.pads != 0 || classes<A>.of[t[i]] >= 64));
    line_start = classes<A>.of[t[i - 1]] == space_class;
    // A break of whitespace alone between whole groups: remember it, so
    // that the lines after it can go in runs.
    brk_size = 0;
    if (line_groups > 0 && d.have == 0 && d.pads == 0 && i - walk_start <= sizeof brk) {
      bool all_space = true;
      for (size_t k = walk_start; k < i; ++k) {
        all_space = all_space && classes<A>.of[t[k]] == space_class;
      }
      if (all_space) {
        brk_size = i - walk_start;
        memcpy(brk, t + walk_start, brk_size);
      }
    }
  }
  return true;
}

} // namespace

const char *reason_name(Reason reason) {
  static const char *const names[] = {
#define ZENDREL_REASON_NAME(name) #name,
      ZENDREL_BASE64_REASONS(ZENDREL_REASON_NAME)
#undef ZENDREL_REASON_NAME
  };
  return names[static_cast<int>(reason)];
}

TextDecoder text_decoder(bool strict, Alphabet alphabet) {
  TextDecoder d;
  d.strict = strict;
  d.alphabet = alphabet;
  return d;
}

bool decode_piece(TextDecoder &d, const uint8_t *in, size_t n, uint8_t *out, size_t cap) {
  size_t decoded;
  const bool ok = d.alphabet == Alphabet::standard
                      ? clean_text<Alphabet::standard>(d, in, n, out, cap, &decoded) ||
                            decode_run<Alphabet::standard>(d, in, n, out, cap, decoded)
                      : clean_text<Alphabet::url>(d, in, n, out, cap, &decoded) ||
                            decode_run<Alphabet::url>(d, in, n, out, cap, decoded);
  if (n > 0) d.after_space = classes<Alphabet::standard>.of[in[n - 1]] == space_class;
  ++d.piece;
  d.consumed += n;
  return ok;
}

bool decode_finish(TextDecoder &d, uint8_t *out) {
  if (d.have == 0) return true;
  const int last = d.have - 1;
  if (d.have == 1) {
    return fail(d, Reason::lone_character, d.group_at[0], d.group_byte[0]);
  }
  if (d.pads == 0) {
    // The URL-safe alphabet leaves padding out (as JWTs do), strict or not.
    if (d.strict && d.alphabet == Alphabet::standard) {
      return fail(d, Reason::missing_padding, d.group_at[last], d.group_byte[last]);
    }
  } else if (d.pads < 4 - d.have) {
    return fail(d, Reason::incomplete_padding, d.pad_at, '=');
  }
  const uint8_t unused = d.have == 2 ? (d.group[1] & 0x0f) : (d.group[2] & 0x03);
  if (d.strict && unused != 0) {
    return fail(d, Reason::leftover_bits, d.group_at[last], d.group_byte[last]);
  }
  out[d.length++] = static_cast<uint8_t>(d.group[0] << 2 | d.group[1] >> 4);
  if (d.have == 3) {
    out[d.length++] = static_cast<uint8_t>(d.group[1] << 4 | d.group[2] >> 2);
  }
  d.have = 0;
  return true;
}

size_t decoded_capacity(size_t total, size_t spaces, const uint8_t *tail, size_t n) {
  // '=' and whitespace at the end; both classes are the same in either
  // alphabet.
  size_t pads = 0, trailing_spaces = 0;
  for (size_t k = n; k > 0; --k) {
    const uint8_t v = classes<Alphabet::standard>.of[tail[k - 1]];
    if (v == pad_class) {
      ++pads;
    } else if (v == space_class) {
      ++trailing_spaces;
    } else {
      break;
    }
  }
  const size_t other = (spaces > trailing_spaces ? spaces : trailing_spaces) + pads;
  return decoded_size(total > other ? total - other : 0);
}

namespace {

// The first byte of in[from, to) that is ASCII whitespace, or `to`. Eight
// bytes at a time where the machine is little-endian: whitespace is a
// byte up to 0x20, and every character of either alphabet is above it
// (the lowest byte that the test flags is one; wrapped_capacity's scans
// of the first lines cost a twentieth of decoding 64 KiB byte by byte).
size_t find_space(const uint8_t *in, size_t from, size_t to) {
  size_t k = from;
  while (k < to) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (to - k >= 8) {
      uint64_t x;
      memcpy(&x, in + k, 8);
      const uint64_t low = (x - 0x2121212121212121u) & ~x & 0x8080808080808080u;
      if (low == 0) {
        k += 8;
        continue;
      }
      k += static_cast<size_t>(__builtin_ctzll(low)) / 8;
    }
#endif
    if (classes<Alphabet::standard>.of[in[k]] == space_class) return k;
    ++k;
  }
  return to;
}

} // namespace

bool wrapped_capacity(const uint8_t *in, size_t n, size_t *cap) {
  // The first line, its break (whitespace alone, up to 4 bytes), and the
  // second line and break like them.
  const size_t line = find_space(in, 0, n < 256 ? n : 256);
  if (line < 16 || line % 4 != 0 || line >= n) return false;
  size_t brk = 0;
  while (line + brk < n && brk < 5 && classes<Alphabet::standard>.of[in[line + brk]] == space_class) ++brk;
  if (brk == 0 || brk > 4) return false;
  const size_t stride = line + brk;
  if (n < 2 * stride) return false;
  if (find_space(in, stride, stride + line) != stride + line) return false;
  if (memcmp(in + stride + line, in + line, brk) != 0) return false;
  // The whitespace that ends the text, then the breaks of the lines
  // before its last line; the last of them where such lines put it.
  size_t trailing = 0;
  while (trailing < n && classes<Alphabet::standard>.of[in[n - 1 - trailing]] == space_class) ++trailing;
  const size_t body = n - trailing;
  if (body <= stride) return false;
  const size_t breaks = (body - 1) / stride;
  if (memcmp(in + breaks * stride - brk, in + line, brk) != 0) return false;
  *cap = decoded_capacity(n, breaks * brk + trailing, in, n);
  return true;
}

size_t decoded_room(const uint8_t *in, size_t n) {
  return decoded_capacity(n, count_space(in, n), in, n);
}

size_t chunk_room(const TextDecoder &d, size_t chars, bool last) {
  const size_t open = static_cast<size_t>(d.have) + chars;
  return decoded_size(last ? open : open - open % 4);
}

bool decode_chunk(TextDecoder &d, const uint8_t *in, size_t n, bool last, uint8_t *out,
                  size_t cap) {
  d.length = 0;
  return decode_piece(d, in, n, out, cap) && (!last || decode_finish(d, out));
}

TextDecodeResult decode_text(const uint8_t *in, size_t n, uint8_t *out, size_t cap, bool strict,
                             Alphabet alphabet) {
  TextDecoder d = text_decoder(strict, alphabet);
  if (decode_piece(d, in, n, out, cap) && decode_finish(d, out)) {
    return {d.length, Reason::none, 0, 0};
  }
  return {d.length, d.reason, d.error_at.offset, d.error_byte};
}

} // namespace base64
} // namespace zendrel
