#ifndef ZENDREL_BASE64_TEXT_H
#define ZENDREL_BASE64_TEXT_H

// Base64 as users meet it, on top of the kernels of base64.h, free of R:
// decoding that checks every byte and says where text is wrong (forgiving
// as browsers decode, or strict RFC 4648; base64_text_decode.cpp), the
// URL-safe alphabet, optional padding and line breaks when encoding
// (base64_text_encode.cpp). Clean runs of text and whole lines of wrapped
// text go through the SIMD kernels; only the bytes around whitespace,
// padding and errors are walked one at a time.

#include <stddef.h>
#include <stdint.h>

#include "codec/base64.h"
#include "codec/base64_tables.h"

namespace zendrel {
namespace base64 {

// Why a text does not decode, written once: the enum, and the names by
// which the package's R code knows them (reason_name(); R/base64.R words
// each, and a test fails when the two lists drift apart).
#define ZENDREL_BASE64_REASONS(X)                                               \
  X(none)               /* decoded */                                           \
  X(bad_byte)           /* not a character of either alphabet */                \
  X(other_alphabet)     /* a character of the other alphabet */                 \
  X(misplaced_padding)  /* '=' where no padding can stand */                    \
  X(after_padding)      /* a character after the padding */                     \
  X(lone_character)     /* the text ends with one character of a group */       \
  X(incomplete_padding) /* '=' that does not complete the last group */         \
  X(whitespace)         /* whitespace in strict mode */                         \
  X(missing_padding)    /* strict mode, standard alphabet: no '=' at the end */ \
  X(leftover_bits)      /* strict mode: the last character has unused bits set */

enum class Reason : int {
#define ZENDREL_REASON_ENUM(name) name,
  ZENDREL_BASE64_REASONS(ZENDREL_REASON_ENUM)
#undef ZENDREL_REASON_ENUM
};

// The reason's name, as the R code knows it.
const char *reason_name(Reason reason);
// Every reason, none first.
constexpr Reason reasons[] = {
#define ZENDREL_REASON_LIST(name) Reason::name,
    ZENDREL_BASE64_REASONS(ZENDREL_REASON_LIST)
#undef ZENDREL_REASON_LIST
};

// A place in the text: which piece of it (the text may come in several
// pieces, e.g. lines) and the 0-based offset in that piece.
struct TextPosition {
  size_t piece = 0;
  size_t offset = 0;
  // The same place counted from the start of the first piece, for text
  // that comes as a stream of pieces.
  size_t from_start = 0;
};

// The decoder's state between pieces of one text. Start with
// text_decoder(), feed every piece in order, then finish.
struct TextDecoder {
  bool strict = false;
  Alphabet alphabet = Alphabet::standard;
  // Characters of the group now open (values 0-63) and where they stood.
  uint8_t group[4] = {0, 0, 0, 0};
  uint8_t group_byte[4] = {0, 0, 0, 0};
  TextPosition group_at[4];
  int have = 0;
  // '=' seen so far, and where the last one stood.
  int pads = 0;
  TextPosition pad_at;
  size_t piece = 0;
  // Bytes of the pieces before the current one.
  size_t consumed = 0;
  // Whether the last byte of the pieces before was whitespace (the next
  // piece starts a line).
  bool after_space = false;
  // Bytes written to the output so far (a caller that empties the output
  // between pieces sets it back to 0).
  size_t length = 0;
  // Whether decoding stopped because the room ran out (the text may
  // decode: the room was too small for it); the error is then none.
  bool out_of_room = false;
  // The first error, with the offending byte as given.
  Reason reason = Reason::none;
  TextPosition error_at;
  uint8_t error_byte = 0;
};

TextDecoder text_decoder(bool strict, Alphabet alphabet);

// Decodes the next piece, appending to out (which has room for cap bytes in
// all; see decoded_capacity). False when the text is wrong: d says why and
// where, and the output is to be discarded; or when the room ran out first
// (d.out_of_room).
bool decode_piece(TextDecoder &d, const uint8_t *in, size_t n, uint8_t *out,
                  size_t cap);
// Ends the text: completes the open group or reports why it cannot be.
bool decode_finish(TextDecoder &d, uint8_t *out);

// Room that decoding a text of `total` bytes needs, given the whitespace
// bytes counted in it (count_space; 0 if not counted) and the bytes of its
// last piece (tail, n): an upper bound that is exact for well-formed text
// when its whitespace was counted (else for text with none before its
// end), so that the result is decoded straight into a buffer of its final
// size.
size_t decoded_capacity(size_t total, size_t spaces, const uint8_t *tail, size_t n);
// The same for one whole text, its whitespace counted.
size_t decoded_room(const uint8_t *in, size_t n);
// The room for one whole text in lines of one length (16 characters or
// more, a multiple of 4) and one break of whitespace (up to 4 bytes), as
// its first two lines and its end show, without reading the rest: exact
// when every line is like them, else too small or too large (decoding into
// a room too small stops with out_of_room, writing nothing past it). False
// where the text does not start with such lines.
bool wrapped_capacity(const uint8_t *in, size_t n, size_t *cap);

// A text that arrives a chunk at a time (a file, a connection): each chunk
// is decoded on its own into a buffer that holds what it completes, groups
// and padding falling across chunks, and a failure says where from the
// start of the text (error_at.from_start). chunk_room() is the room the
// next chunk needs, given its characters that are not whitespace (an upper
// bound: exact for well-formed text without padding in it); decode_chunk()
// writes the chunk's bytes to out[0, d.length), finishing the text when
// `last`. A caller that gives a chunk as several pieces (lines) feeds them
// with decode_piece() after setting d.length to 0.
size_t chunk_room(const TextDecoder &d, size_t chars, bool last);
bool decode_chunk(TextDecoder &d, const uint8_t *in, size_t n, bool last, uint8_t *out,
                  size_t cap);

// What decoding one whole text of n bytes gives, or why it fails.
struct TextDecodeResult {
  size_t length;
  Reason reason;
  size_t offset;
  uint8_t byte;
};
TextDecodeResult decode_text(const uint8_t *in, size_t n, uint8_t *out,
                             size_t cap, bool strict, Alphabet alphabet);

// Encoding options: the alphabet, '=' padding, and line breaks of `newline`
// (newline_size bytes) after every line_length characters (0: one line).
// line_length, when not 0, is a multiple of 4.
struct EncodeOptions {
  Alphabet alphabet = Alphabet::standard;
  bool padding = true;
  size_t line_length = 0;
  const uint8_t *newline = nullptr;
  size_t newline_size = 0;
};

// Characters that encoding n bytes gives with these options (no line break
// after the last line). Inline, as is encode_text's common case (one
// padded line, straight to the kernel): at 1 KiB, the two calls cost a
// sixth of the encoding.
inline size_t encoded_text_size(size_t n, const EncodeOptions &options) {
  const size_t chars = options.padding ? encoded_size(n) : encoded_size_unpadded(n);
  if (options.line_length == 0 || chars == 0) return chars;
  return chars + (chars - 1) / options.line_length * options.newline_size;
}
// encode_text() out of line, for any options (encode_text itself takes one
// padded line to the kernel).
void encode_text_other(const uint8_t *in, size_t n, uint8_t *out, const EncodeOptions &options);
// Writes exactly encoded_text_size(n, options) bytes to out.
inline void encode_text(const uint8_t *in, size_t n, uint8_t *out,
                        const EncodeOptions &options) {
  if (options.line_length == 0 && options.padding) {
    encode(in, n, out, options.alphabet);
    return;
  }
  encode_text_other(in, n, out, options);
}

// Encoding a stream a chunk at a time, with the options of one text: the
// chunks' texts, one after the other, are exactly encode_text() of all the
// bytes (no more than two bytes of an open group are held between chunks,
// and a line break is written only before the line after it). The
// options' newline must stay valid for every call.
struct TextEncoder {
  EncodeOptions options;
  uint8_t carry[2] = {0, 0};
  size_t carried = 0;
  // Groups written so far, and characters on the line now open.
  size_t groups = 0;
  size_t column = 0;
};

TextEncoder text_encoder(const EncodeOptions &options);
// Characters that the next chunk of n bytes writes (`last`: the end).
size_t encode_chunk_size(const TextEncoder &e, size_t n, bool last);
// Writes exactly encode_chunk_size(e, n, last) characters to out.
void encode_chunk(TextEncoder &e, const uint8_t *in, size_t n, bool last, uint8_t *out);

} // namespace base64
} // namespace zendrel

#endif
