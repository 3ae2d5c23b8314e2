// The package library's stream routines (zendrel/base64.cpp), called as
// R/base64_stream.R calls them, in the embedded R: chunks given from R and
// read from descriptors, cut anywhere, against the whole text; failures of
// reading and writing reported with the system's error, never a short
// result. Under the sanitizers, a write past a chunk's room stops the run.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/base64_text.h"
#include "harness.h"
#include "zendrel/routines.h"

namespace b64 = zendrel::base64;
using Str = std::string;

namespace {

SEXP element(SEXP list, const char *name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i) {
    if (strcmp(R_CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  }
  return R_NilValue;
}

bool is_failure(SEXP x) { return Rf_inherits(x, "zendrel_failure"); }

struct Options {
  bool encode = false;
  bool strict = false;
  bool url = false;
  bool padding = true;
  int line_length = 0;
  const char *newline = "\n";
  bool final_newline = false;
};

SEXP new_stream(const Options &o) {
  return b64_stream(Rf_ScalarLogical(o.encode), Rf_ScalarLogical(o.strict),
                    Rf_mkString(o.url ? "base64url" : "base64"),
                    Rf_ScalarLogical(o.padding), Rf_ScalarInteger(o.line_length),
                    Rf_mkString(o.newline), Rf_ScalarLogical(o.final_newline));
}

// What coding `text` a chunk at a time from R gives: the bytes, or the
// failure's reason and position.
struct Coded {
  bool ok = true;
  Str bytes;
  std::string reason;
  double position = 0;
};

Coded code_in_chunks(const Options &o, const Str &text, const std::vector<size_t> &ends) {
  Coded c;
  const auto out = harness::run([&] {
    SEXP state = PROTECT(new_stream(o));
    SEXP newline = PROTECT(Rf_mkString(o.newline));
    size_t from = 0;
    for (size_t k = 0; k <= ends.size(); ++k) {
      const bool last = k == ends.size();
      const size_t to = last ? text.size() : ends[k];
      SEXP chunk = PROTECT(harness::raw_vector(text.substr(from, to - from)));
      SEXP r = b64_stream_chunk(state, chunk, Rf_ScalarLogical(last), Rf_ScalarInteger(-1), newline);
      UNPROTECT(1);
      if (is_failure(r)) {
        c.ok = false;
        c.reason = R_CHAR(STRING_ELT(element(r, "reason"), 0));
        c.position = Rf_asReal(element(r, "position"));
        break;
      }
      c.bytes += harness::raw_string(r);
      from = to;
    }
    UNPROTECT(2);
    return R_NilValue;
  });
  EXPECT_FALSE(out.raised) << out.message;
  return c;
}

Coded whole(const Options &o, const Str &text) { return code_in_chunks(o, text, {}); }

std::vector<size_t> random_cuts(std::mt19937 &rng, size_t n) {
  std::vector<size_t> ends;
  size_t at = 0;
  while (at < n) {
    at += rng() % 3 == 0 ? 0 : 1 + rng() % 37;
    if (at > n) at = n;
    ends.push_back(at);
  }
  return ends;
}

// A temporary file holding `bytes`, open for reading at its start.
int file_with(const Str &bytes) {
  char path[] = "/tmp/zendrel-stream-test-XXXXXX";
  const int fd = mkstemp(path);
  unlink(path);
  if (!bytes.empty()) {
    EXPECT_EQ(harness::real::write(fd, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

} // namespace

// The text whose line break leaves a count of characters that is not a
// multiple of 4 in the first chunk: a kernel once wrote the bytes of the
// group it stopped in past the chunk's buffer.
TEST(Streams, UnpaddedTextCutAfterALineBreakDecodesWithinItsRoom) {
  Str text;
  for (int i = 0; i < 3000; ++i) text += "QUJD";
  text += "QU\nJ";
  Str want;
  for (int i = 0; i < 3000; ++i) want += "ABC";
  want += "AB";
  const Coded c = code_in_chunks(Options{}, text, {text.size()});
  ASSERT_TRUE(c.ok) << c.reason;
  EXPECT_EQ(c.bytes, want);
  Options url;
  url.url = true;
  EXPECT_EQ(code_in_chunks(url, "-_-_\n-_8\n", {6}).bytes, Str("\xfb\xff\xbf\xfb\xff"));
}

// Texts cut anywhere give the bytes of the whole text, and a failure at the
// same offset from the start.
TEST(Streams, ChunksCutAnywhereDecodeAsTheWholeText) {
  std::mt19937 rng(5);
  const Str texts[] = {
      "QUJDQUJD", "QUJD\nQUJD\nQU", "QQ==", "QUI=\n", "QQ== QUJD", "QUJD QU!D",
      "QUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJD\r\nQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJD\r\nQUI",
      "Q", "QUJ\n\n\nD", "=QUJD", "QU=="};
  for (const Str &t : texts) {
    for (bool strict : {false, true}) {
      Options o;
      o.strict = strict;
      const Coded want = whole(o, t);
      for (int round = 0; round < 20; ++round) {
        const Coded got = code_in_chunks(o, t, random_cuts(rng, t.size()));
        EXPECT_EQ(got.ok, want.ok) << t;
        if (want.ok) {
          EXPECT_EQ(got.bytes, want.bytes) << t;
        }
        EXPECT_EQ(got.reason, want.reason) << t;
        EXPECT_EQ(got.position, want.position) << t;
      }
    }
  }
}

// Encoding in chunks gives the whole text, with the lines of the options
// and (for a file) a final newline.
TEST(Streams, ChunksEncodeAsTheWholeText) {
  std::mt19937 rng(9);
  Str bytes;
  for (int i = 0; i < 500; ++i) bytes += static_cast<char>(rng());
  for (int line : {0, 4, 64, 76}) {
    for (bool final_newline : {false, true}) {
      Options o;
      o.encode = true;
      o.line_length = line;
      o.newline = "\r\n";
      o.final_newline = final_newline;
      b64::EncodeOptions eo;
      eo.line_length = static_cast<size_t>(line);
      eo.newline = reinterpret_cast<const uint8_t *>("\r\n");
      eo.newline_size = 2;
      Str want(b64::encoded_text_size(bytes.size(), eo), '\0');
      b64::encode_text(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
                       reinterpret_cast<uint8_t *>(&want[0]), eo);
      if (final_newline) want += "\r\n";
      for (int round = 0; round < 10; ++round) {
        EXPECT_EQ(code_in_chunks(o, bytes, random_cuts(rng, bytes.size())).bytes, want) << line;
      }
    }
  }
  Options o;
  o.encode = true;
  o.final_newline = true;
  o.line_length = 64;
  EXPECT_EQ(whole(o, "").bytes, "") << "no text, no line";
}

// Lines of a text-mode connection are each read as their text and a
// newline.
TEST(Streams, LinesAreTheirTextAndANewline) {
  const auto out = harness::run([&] {
    Options o;
    o.encode = true;
    SEXP state = PROTECT(new_stream(o));
    SEXP lines = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(lines, 0, Rf_mkChar("ab"));
    SET_STRING_ELT(lines, 1, Rf_mkChar("c"));
    SEXP r = b64_stream_chunk(state, lines, Rf_ScalarLogical(TRUE), Rf_ScalarInteger(-1),
                              Rf_mkString("\n"));
    UNPROTECT(2);
    return r;
  });
  ASSERT_FALSE(out.raised) << out.message;
  EXPECT_EQ(harness::raw_string(out.value), "YWIKYwo=");
}

// From descriptor to descriptor: the whole stream, whatever the chunk.
TEST(Streams, DescriptorToDescriptor) {
  Str text;
  for (int i = 0; i < 1000; ++i) text += "QUJD\n";
  Str want;
  for (int i = 0; i < 1000; ++i) want += "ABC";
  for (int chunk : {3, 12, 57, 4096}) {
    const int from = file_with(text), to = file_with("");
    const auto out = harness::run([&] {
      SEXP state = PROTECT(new_stream(Options{}));
      SEXP r = b64_stream_fd(state, Rf_ScalarInteger(from), Rf_ScalarInteger(to),
                             Rf_mkString("\n"), Rf_ScalarInteger(chunk));
      UNPROTECT(1);
      return r;
    });
    ASSERT_FALSE(out.raised) << out.message;
    EXPECT_EQ(out.value, R_NilValue) << chunk;
    EXPECT_EQ(harness::contents(to), want) << chunk;
    close(from);
    close(to);
  }
}

// A write that fails, a full disk or a planned error, and a read that
// fails are failures with the system's error number.
TEST(Streams, FailedReadsAndWritesAreReported) {
  const int from = file_with("QUJDQUJD");
  const int full = open("/dev/full", O_WRONLY);
  const int sink = file_with("");
  const int dir = open("/tmp", O_RDONLY);
  struct Road {
    const char *name;
    int from, to, fault;
    const char *reason;
    int err;
  } roads[] = {
      {"full disk", from, full, 0, "no_write", ENOSPC},
      {"planned EIO", from, sink, EIO, "no_write", EIO},
      {"a directory read", dir, sink, 0, "no_read", EISDIR},
  };
  for (const Road &road : roads) {
    if (road.to < 0 || road.from < 0) continue;
    lseek(from, 0, SEEK_SET);
    harness::reset();
    if (road.fault) harness::fail(harness::Call::write, road.fault, 1, road.to);
    const auto out = harness::run([&] {
      SEXP state = PROTECT(new_stream(Options{}));
      SEXP r = b64_stream_fd(state, Rf_ScalarInteger(road.from), Rf_ScalarInteger(road.to),
                             Rf_mkString("\n"), Rf_ScalarInteger(6));
      UNPROTECT(1);
      return r;
    });
    harness::reset();
    ASSERT_FALSE(out.raised) << out.message;
    ASSERT_TRUE(is_failure(out.value)) << road.name;
    EXPECT_STREQ(R_CHAR(STRING_ELT(element(out.value, "reason"), 0)), road.reason) << road.name;
    EXPECT_EQ(Rf_asInteger(element(out.value, "error")), road.err) << road.name;
  }
  // A chunk from R written to a descriptor that fails.
  harness::fail(harness::Call::write, ENOSPC, 1, sink);
  const auto out = harness::run([&] {
    SEXP state = PROTECT(new_stream(Options{}));
    SEXP chunk = PROTECT(harness::raw_vector("QUJD"));
    SEXP r = b64_stream_chunk(state, chunk, Rf_ScalarLogical(TRUE), Rf_ScalarInteger(sink),
                              Rf_mkString("\n"));
    UNPROTECT(2);
    return r;
  });
  harness::reset();
  ASSERT_TRUE(is_failure(out.value));
  EXPECT_EQ(Rf_asInteger(element(out.value, "error")), ENOSPC);
  for (int fd : {from, full, sink, dir}) {
    if (fd >= 0) close(fd);
  }
}

// A value from a regular file is built at its exact size, as the R code
// drives it: the room first, then chunk after chunk, then the value.
struct Filled {
  bool ok = true;
  double room = 0;
  Str bytes;
  std::string reason;
};

Filled fill_value(const Options &o, int fd, int chunk, const std::function<void()> &between = [] {}) {
  Filled f;
  const auto out = harness::run([&] {
    SEXP state = PROTECT(new_stream(o));
    SEXP newline = PROTECT(Rf_mkString(o.newline));
    SEXP room = PROTECT(b64_stream_value_room(state, Rf_ScalarInteger(fd), newline, Rf_ScalarInteger(chunk)));
    f.room = Rf_asReal(room);
    SEXP buf = PROTECT(raw_uninitialised(room));
    between();
    SEXP r = R_NilValue;
    for (;;) {
      r = b64_stream_value_fill(state, Rf_ScalarInteger(fd), buf, newline, Rf_ScalarInteger(chunk));
      if (is_failure(r) || Rf_asLogical(r) == TRUE) break;
    }
    if (!is_failure(r)) r = b64_stream_value_end(state, buf, Rf_mkString("raw"));
    UNPROTECT(4);
    return r;
  });
  if (is_failure(out.value)) {
    f.ok = false;
    f.reason = R_CHAR(STRING_ELT(element(out.value, "reason"), 0));
  } else {
    f.bytes = harness::raw_string(out.value);
  }
  return f;
}

TEST(Streams, ValueBuiltAtItsSize) {
  const Str text = "QUJD\nQUJD\r\nQUI=\n  \n";
  for (int chunk : {3, 4, 5, 64}) {
    const int fd = file_with(text);
    const Filled f = fill_value(Options{}, fd, chunk);
    EXPECT_TRUE(f.ok) << chunk << " " << f.reason;
    EXPECT_EQ(f.bytes, "ABCABCAB") << chunk;
    EXPECT_EQ(f.room, 8) << chunk;
    close(fd);
  }
  Options encode;
  encode.encode = true;
  const int fd = file_with("hello");
  const Filled f = fill_value(encode, fd, 4);
  EXPECT_EQ(f.bytes, "aGVsbG8=");
  EXPECT_EQ(f.room, 8);
  close(fd);
}

// A file that changes after its size and whitespace were counted never
// writes past the room (the sanitizers stop a run that does): it fails.
TEST(Streams, ValueOfAFileThatChanged) {
  const Str spaced = "QUJD    QUJD    QUJD\n";
  const int fd = file_with(spaced);
  const Filled f = fill_value(Options{}, fd, 8, [&] {
    const Str dense = "QUJDQUJDQUJDQUJDQUJD";
    EXPECT_EQ(pwrite(fd, dense.data(), dense.size(), 0), static_cast<ssize_t>(dense.size()));
  });
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.reason, "changed");
  close(fd);
}
