#ifndef ZENDREL_SEAM_H
#define ZENDREL_SEAM_H

#include <errno.h>

// The codes that pass between the package's R code and this library, each
// written once, here. The C code uses the enums made from these lists; the
// R code reads the same lists, by name, from seam_codes() when the package
// loads (R/zzz.R), and never writes a number of its own for them.

// What a stream of a scope is pointed at when it is not a descriptor given
// (the targets of scope_open): not taken, or a capture file the scope
// makes (two, for streams captured apart).
#define ZENDREL_SCOPE_TARGETS(X) X(none, -1) X(capture_a, -2) X(capture_b, -3)

// Fields of a scope's record (0-based positions): the old streams' copies
// (-1 nothing kept, -2 the stream was closed), the drains' ids (0 none),
// the capture files (-1 none), the state (0 new, 1 open, 2 streams back),
// the stream each capture file was given to directly (1 or 2; 0 for none,
// or through a drain), whose children may go on writing to it, a mark
// of the children waited for when it opened (late.h's children_mark()),
// and, echoing, the write ends of the drains' pipes for output shown
// elsewhere (drain.h; -1 none), for R's own output and messages.
#define ZENDREL_SCOPE_FIELDS(X)                                                \
  X(saved_stdout, 0)                                                           \
  X(saved_stderr, 1)                                                           \
  X(drain_stdout, 2)                                                           \
  X(drain_stderr, 3)                                                           \
  X(capture_a, 4)                                                              \
  X(capture_b, 5)                                                              \
  X(state, 6)                                                                  \
  X(serves_a, 7)                                                               \
  X(serves_b, 8)                                                               \
  X(children_at, 9)                                                            \
  X(shown_stdout, 10)                                                          \
  X(shown_stderr, 11)

// Why opening a scope failed; the failure's detail is the stream
// (stream_read_only) or the system's error number (the others).
#define ZENDREL_SCOPE_FAILURES(X)                                              \
  X(stream_read_only, 1)                                                       \
  X(no_capture_file, 2)                                                        \
  X(no_copy, 3)                                                                \
  X(no_echo, 4)                                                                \
  X(no_reroute, 5)                                                             \
  X(no_status, 6)

// What capture_read makes of a capture file: named as the `output`
// argument of the R functions names them.
#define ZENDREL_CAPTURE_FORMS(X) X(raw, 0) X(text, 1) X(lines, 2)

// Why capture_read could not make text of a capture (its result then is
// this code): a NUL byte, which no string can hold, or a string longer
// than R's limit.
#define ZENDREL_CAPTURE_PROBLEMS(X) X(nul, 1) X(too_long, 2)

// How captured text is marked: R's native encoding, UTF-8 where valid
// (else bytes), latin1, bytes, or UTF-8 where valid and else latin1 (the
// default in a latin1 session, where R's own output is latin1 text).
#define ZENDREL_MARKINGS(X)                                                    \
  X(native, 0)                                                                 \
  X(utf8_checked, 1)                                                           \
  X(latin1, 2)                                                                 \
  X(bytes, 3)                                                                  \
  X(utf8_or_latin1, 4)

// The bits of a descriptor's status (fd_status) are ZENDREL_FD_STATUS, in
// common/fd_helpers.h beside descriptor_status(), which makes them.

// System error numbers that the R code tells apart from others (routines
// return -errno): a descriptor that is not open, which is all that makes a
// failed status check mean "closed".
#define ZENDREL_ERRNOS(X) X(not_open, EBADF)

namespace zendrel {
namespace seam {

// One enum for each list, in a namespace of the list's own (a target and a
// field share the name capture_a).
#define ZENDREL_SEAM_ENUM(name, value) name = value,
namespace target {
enum Code { ZENDREL_SCOPE_TARGETS(ZENDREL_SEAM_ENUM) };
}
namespace field {
enum Code { ZENDREL_SCOPE_FIELDS(ZENDREL_SEAM_ENUM) count };
}
namespace failure {
enum Code { ZENDREL_SCOPE_FAILURES(ZENDREL_SEAM_ENUM) };
const char *name(Code why);
}
namespace form {
enum Code { ZENDREL_CAPTURE_FORMS(ZENDREL_SEAM_ENUM) };
}
namespace problem {
enum Code { ZENDREL_CAPTURE_PROBLEMS(ZENDREL_SEAM_ENUM) };
}
namespace marking {
enum Code { ZENDREL_MARKINGS(ZENDREL_SEAM_ENUM) };
}
#undef ZENDREL_SEAM_ENUM

} // namespace seam
} // namespace zendrel

#endif
