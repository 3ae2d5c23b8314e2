#ifndef ZENDREL_SEAM_H
#define ZENDREL_SEAM_H

#include <errno.h>

#include <Rinternals.h>

// The codes that pass between the package's R code and this library, each
// written once, here. The C code uses the enums made from these lists; the
// R code reads the same lists, by name, from seam_codes() when the package
// loads (R/zzz.R), and never writes a number of its own for them.

// What a stream of a scope is pointed at when it is not a descriptor given
// (the targets of scope_open): not taken, or a capture file the scope
// makes: `capture`, the one file of the streams a capture takes (standard
// output's alone where they are captured apart), and `capture_apart`,
// standard error's own where they are (stream = "separate").
#define ZENDREL_SCOPE_TARGETS(X) X(none, -1) X(capture, -2) X(capture_apart, -3)

// Fields of a scope's record (0-based positions): the old streams' copies
// (-1 nothing kept, -2 the stream was closed), the drains' ids (0 none),
// the capture files (-1 none), the state (0 new, 1 open, 2 streams back),
// and, echoing, the write ends of the drains' pipes for output shown
// elsewhere (drain.h; -1 none), for R's own output and messages.
#define ZENDREL_SCOPE_FIELDS(X)                                                \
  X(saved_stdout, 0)                                                           \
  X(saved_stderr, 1)                                                           \
  X(drain_stdout, 2)                                                           \
  X(drain_stderr, 3)                                                           \
  X(capture, 4)                                                                \
  X(capture_apart, 5)                                                          \
  X(state, 6)                                                                  \
  X(shown_stdout, 7)                                                           \
  X(shown_stderr, 8)

// A failure, as every routine of this library that can fail gives one
// back in place of its value (none raises: the R code words it, in
// R/failure.R): a list of class "zendrel_failure" with these fields, in
// this order: the reason's name (one of ZENDREL_FAILURES, or of the
// codec's ZENDREL_BASE64_REASONS in codec/base64_text.h), the system's
// error number (0 for none), and where, each 1-based or 0 for none: `at`
// the element, block or stream it concerns (the descriptors, for
// not_marked), `position` the offset of a wrong byte, `byte` that byte.
#define ZENDREL_FAILURE_FIELDS(X)                                              \
  X(reason, 0)                                                                 \
  X(error, 1)                                                                  \
  X(at, 2)                                                                     \
  X(position, 3)                                                               \
  X(byte, 4)

// Why a routine failed. Opening a scope: a stream open for reading only
// (`at` the stream), no capture file, no copy of a stream, no echo, no
// rerouting, a status check that failed. Descriptors and files: no
// status, no copy, cannot be opened, closed, read or written; a file that
// changed while it was read; the open descriptors could not be listed, or
// some (`at`) not marked. Strings: a NUL byte, which no string can hold,
// or more bytes than R's limit for one. PEM: the armor's faults.
#define ZENDREL_FAILURES(X)                                                    \
  X(stream_read_only, 1)                                                       \
  X(no_capture_file, 2)                                                        \
  X(no_copy, 3)                                                                \
  X(no_echo, 4)                                                                \
  X(no_reroute, 5)                                                             \
  X(no_status, 6)                                                              \
  X(no_open, 7)                                                                \
  X(no_close, 8)                                                               \
  X(no_read, 9)                                                                \
  X(no_write, 10)                                                              \
  X(changed, 11)                                                               \
  X(no_fd_list, 12)                                                            \
  X(not_marked, 13)                                                            \
  X(nul_in_string, 14)                                                         \
  X(string_too_long, 15)                                                       \
  X(pem_no_end, 16)                                                            \
  X(pem_label_mismatch, 17)                                                    \
  X(pem_begin_inside, 18)                                                      \
  X(pem_end_outside, 19)                                                       \
  X(pem_bad_label, 20)                                                         \
  X(pem_headers_open, 21)

// What capture_read makes of a capture file: named as the `output`
// argument of the R functions names them.
#define ZENDREL_CAPTURE_FORMS(X) X(raw, 0) X(text, 1) X(lines, 2)

// How captured text is marked: R's native encoding, UTF-8 where valid
// (else bytes), latin1, bytes, or UTF-8 where valid and else latin1 (the
// default in a latin1 session, where R's own output is latin1 text).
#define ZENDREL_MARKINGS(X)                                                    \
  X(native, 0)                                                                 \
  X(utf8_checked, 1)                                                           \
  X(latin1, 2)                                                                 \
  X(bytes, 3)                                                                  \
  X(utf8_or_latin1, 4)

// A descriptor's status (fd_status): the bits of ZENDREL_FD_STATUS, in
// common/fd_helpers.h beside descriptor_status(), which makes them, or
// not_open.
#define ZENDREL_FD_STATES(X) ZENDREL_FD_STATUS(X) X(not_open, zendrel::seam::status_not_open)

namespace zendrel {
namespace seam {

// One enum for each list, in a namespace of the list's own (a target and a
// field share the name capture).
#define ZENDREL_SEAM_ENUM(name, value) name = value,
namespace target {
enum Code { ZENDREL_SCOPE_TARGETS(ZENDREL_SEAM_ENUM) };
}
namespace field {
enum Code { ZENDREL_SCOPE_FIELDS(ZENDREL_SEAM_ENUM) count };
}
namespace failure {
enum Code { ZENDREL_FAILURES(ZENDREL_SEAM_ENUM) };
const char *name(Code why);
}
namespace failure_field {
enum Code { ZENDREL_FAILURE_FIELDS(ZENDREL_SEAM_ENUM) };
}
namespace form {
enum Code { ZENDREL_CAPTURE_FORMS(ZENDREL_SEAM_ENUM) };
}
namespace marking {
enum Code { ZENDREL_MARKINGS(ZENDREL_SEAM_ENUM) };
}
#undef ZENDREL_SEAM_ENUM
constexpr int status_not_open = -1;

// A failure value (ZENDREL_FAILURE_FIELDS): reason is a name of
// ZENDREL_FAILURES or of the codec's reasons; error the system's error
// number (positive) or 0; at, position and byte 1-based, 0 for none.
SEXP failure_value(const char *reason, int error = 0, double at = 0, double position = 0,
                   int byte = 0);
inline SEXP failure_value(failure::Code why, int error = 0, double at = 0) {
  return failure_value(failure::name(why), error, at);
}
// The failure of a helper that returns -errno (common/fd_helpers.h).
inline SEXP system_failure(failure::Code why, long minus_errno) {
  return failure_value(failure::name(why), static_cast<int>(-minus_errno));
}

} // namespace seam
} // namespace zendrel

#endif
