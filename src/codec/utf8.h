#ifndef ZENDREL_UTF8_H
#define ZENDREL_UTF8_H

// Whether bytes are well-formed UTF-8 text, free of R: used to mark
// decoded base64 and captured output as UTF-8 (or, failing that, as bytes)
// so that R never takes them for text of another encoding.

#include <stddef.h>
#include <stdint.h>

namespace zendrel {
namespace utf8 {

// True for well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates,
// nothing past U+10FFFF, no sequence cut short) without a NUL byte.
bool valid(const uint8_t *s, size_t n);

} // namespace utf8
} // namespace zendrel

#endif
