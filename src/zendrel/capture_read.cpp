// Reading a capture file as R values (R/capture.R's read_capture()): read
// once (large ones mapped, not copied), then scanned for a NUL, counted
// into lines with the longest one (R's limit on a string), and made into
// strings.

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codec/utf8.h"
#include "common/fd_helpers.h"
#include "zendrel/routines.h"
#include "zendrel/seam.h"

namespace {

namespace form = zendrel::seam::form;
namespace marking = zendrel::seam::marking;
namespace failure = zendrel::seam::failure;

cetype_t mark_for(const uint8_t *s, size_t n, int how) {
  switch (how) {
  case marking::utf8_checked:
    return zendrel::utf8::valid(s, n) ? CE_UTF8 : CE_BYTES;
  case marking::utf8_or_latin1:
    return zendrel::utf8::valid(s, n) ? CE_UTF8 : CE_LATIN1;
  case marking::latin1:
    return CE_LATIN1;
  case marking::bytes:
    return CE_BYTES;
  default:
    return CE_NATIVE;
  }
}

// A capture's bytes as capture_read holds them: read into an R vector, or
// mapped (mapped > 0: the mapping's size, to let go).
struct Held {
  const uint8_t *bytes;
  size_t n;
  size_t mapped;
  form::Code form; // text or lines
  int marking;
  R_xlen_t lines;  // for lines: how many (see line_count)
};

// Lines: each ends at a newline (a carriage return before it dropped);
// text after the last newline is a last line of its own. The count and
// the longest line (for R's limit on a string) in one pass.
R_xlen_t line_count(const uint8_t *s, size_t n, size_t *longest) {
  R_xlen_t count = 0;
  *longest = 0;
  const uint8_t *p = s, *end = s + n;
  while (p < end) {
    const void *nl = memchr(p, '\n', static_cast<size_t>(end - p));
    const uint8_t *stop = nl == nullptr ? end : static_cast<const uint8_t *>(nl);
    if (static_cast<size_t>(stop - p) > *longest) *longest = static_cast<size_t>(stop - p);
    ++count;
    p = stop + 1;
  }
  return count;
}

// The held bytes as one string or as lines (marked as asked).
SEXP strings_of(void *data) {
  const Held *h = static_cast<const Held *>(data);
  SEXP out;
  if (h->form == form::text) {
    out = PROTECT(Rf_allocVector(STRSXP, 1));
    SET_STRING_ELT(out, 0,
                   Rf_mkCharLenCE(reinterpret_cast<const char *>(h->bytes),
                                  static_cast<int>(h->n), mark_for(h->bytes, h->n, h->marking)));
    UNPROTECT(1);
    return out;
  }
  out = PROTECT(Rf_allocVector(STRSXP, h->lines));
  const uint8_t *p = h->bytes, *end = h->bytes + h->n;
  for (R_xlen_t i = 0; i < h->lines; ++i) {
    const void *nl = memchr(p, '\n', static_cast<size_t>(end - p));
    const uint8_t *stop = nl == nullptr ? end : static_cast<const uint8_t *>(nl);
    size_t len = static_cast<size_t>(stop - p);
    if (nl != nullptr && len > 0 && p[len - 1] == '\r') --len;
    SET_STRING_ELT(out, i,
                   Rf_mkCharLenCE(reinterpret_cast<const char *>(p), static_cast<int>(len),
                                  mark_for(p, len, h->marking)));
    p = nl == nullptr ? end : stop + 1;
  }
  UNPROTECT(1);
  return out;
}

void unmap(void *data) {
  const Held *h = static_cast<const Held *>(data);
  if (h->mapped > 0) munmap(const_cast<uint8_t *>(h->bytes), h->mapped);
}

// Reads n bytes at offset from; 0, or -errno (-EIO where the file ends
// sooner).
int read_at(int fd, uint8_t *to, size_t n, size_t from) {
  const ssize_t got = zendrel::read_full(fd, to, n, static_cast<off_t>(from));
  if (got < 0) return static_cast<int>(got);
  return static_cast<size_t>(got) == n ? 0 : -EIO;
}

// Captures up to this size are read with pread, larger ones mapped.
constexpr size_t small_capture = size_t{1} << 20;

} // namespace

// What a capture file holds from byte `from` to its end, in the form
// (seam.h) named by form_: a raw vector, one string, or lines; marked as
// `marking` says; or the failure (seam.h): nul_in_string or
// string_too_long for text whose bytes hold a NUL (which no string can) or
// would pass R's limit for a string, no_read if the file cannot be read.
// The bytes are read (or mapped) once, then scanned for a NUL, counted
// into lines, and made into strings.
SEXP capture_read(SEXP fd_, SEXP from_, SEXP form_, SEXP marking_) {
  const int fd = Rf_asInteger(fd_);
  const form::Code how = static_cast<form::Code>(Rf_asInteger(form_));
  struct stat st;
  if (fstat(fd, &st) != 0) return zendrel::seam::system_failure(failure::no_read, -errno);
  const double from_d = Rf_asReal(from_);
  const size_t from = from_d > 0 ? static_cast<size_t>(from_d) : 0;
  const size_t size = static_cast<size_t>(st.st_size);
  const size_t n = size > from ? size - from : 0;
  if (how == form::raw) {
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(n)));
    const int err = read_at(fd, RAW(out), n, from);
    UNPROTECT(1);
    return err != 0 ? zendrel::seam::system_failure(failure::no_read, err) : out;
  }
  Held h{nullptr, n, 0, how, Rf_asInteger(marking_), 0};
  static const uint8_t empty = 0;
  SEXP copy = R_NilValue;
  if (n == 0) {
    h.bytes = &empty;
  } else if (n <= small_capture) {
    // Small captures are read into R's memory: cheaper than a mapping.
    copy = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(n)));
    const int err = read_at(fd, RAW(copy), n, from);
    if (err != 0) {
      UNPROTECT(1);
      return zendrel::seam::system_failure(failure::no_read, err);
    }
    h.bytes = RAW(copy);
  } else {
    // Mapped from the page that holds `from`; the capture is read in place.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t base = from / page * page;
    void *p = mmap(nullptr, size - base, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(base));
    if (p == MAP_FAILED) return zendrel::seam::system_failure(failure::no_read, -errno);
    h.mapped = size - base;
    h.bytes = static_cast<const uint8_t *>(p) + (from - base);
  }
  int problem = 0;
  size_t longest = n;
  if (how == form::lines) h.lines = line_count(h.bytes, n, &longest);
  if (memchr(h.bytes, 0, n) != nullptr) {
    problem = failure::nul_in_string;
  } else if (longest > INT_MAX) {
    problem = failure::string_too_long;
  }
  if (problem != 0) {
    unmap(&h);
    if (copy != R_NilValue) UNPROTECT(1);
    return zendrel::seam::failure_value(static_cast<failure::Code>(problem));
  }
  if (h.mapped == 0) {
    SEXP out = strings_of(&h);
    if (copy != R_NilValue) UNPROTECT(1);
    return out;
  }
  // An allocation that fails raises: the mapping is let go on that road
  // too.
  return R_ExecWithCleanup(strings_of, &h, unmap, &h);
}
