// The routines that R calls through .Call. Arguments are checked by the R
// wrappers before they get here (R/*.R); the routines trust their types.
//
// Rf_error (reached through the raise helpers) never returns and runs no
// destructors, so no routine holds a C++ object with a destructor, memory of
// its own or a protection when it raises.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "base64.h"
#include "client.h"
#include "errors.h"
#include "fd_helpers.h"
#include "registration.h"

static const R_CallMethodDef call_routines[] = {
    // base64 codec
    CALLDEF(zendrel_base64_encode, 1),
    CALLDEF(zendrel_base64_decode, 1),
    // descriptors
    CALLDEF(zendrel_disable_inheritance, 0),
    CALLDEF(zendrel_write, 2),
    CALLDEF(zendrel_set_stdout, 2),
    CALLDEF(zendrel_set_stderr, 2),
    CALLDEF(zendrel_set_stdout_to_file, 1),
    CALLDEF(zendrel_set_stderr_to_file, 1),
    {nullptr, nullptr, 0}};

void R_init_client(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}

// ---- base64 ---------------------------------------------------------------

namespace b64 = zendrel::base64;

SEXP zendrel_base64_encode(SEXP x) {
  const uint32_t n = static_cast<uint32_t>(LENGTH(x));
  SEXP result = PROTECT(Rf_allocVector(RAWSXP, b64::encoded_size(n)));
  b64::encode(RAW(x), n, RAW(result));
  UNPROTECT(1);
  return result;
}

// Well-formed text (padding, if any, only at its end) is decoded straight
// into a result of its final size, which the codec gives before decoding.
// Only other text needs a second vector: shorter, when a '=' comes early,
// or of the full 3 * n / 4 bytes when a byte outside the alphabet stops
// the walk.
SEXP zendrel_base64_decode(SEXP x) {
  const uint8_t *in = RAW(x);
  const uint32_t n = static_cast<uint32_t>(LENGTH(x));
  const uint32_t room = static_cast<uint32_t>(b64::positional_room(in, n));
  SEXP result = PROTECT(Rf_allocVector(RAWSXP, room));
  const b64::Positional p = b64::positional_decode(in, n, RAW(result), room);
  if (p.complete) {
    UNPROTECT(1);
    return result;
  }
  SEXP exact = PROTECT(Rf_allocVector(RAWSXP, static_cast<uint32_t>(p.size)));
  b64::positional_finish(p, RAW(result), RAW(exact));
  UNPROTECT(2);
  return exact;
}

// ---- close-on-exec sweep --------------------------------------------------

// Numbers below 16 are all tried, gaps or not; from 16 up the walk ends at
// the first descriptor that is not open (or cannot be marked). Never raises.
SEXP zendrel_disable_inheritance(void) {
  for (int fd = 0;; ++fd) {
    const int err = zendrel::mark_close_on_exec(fd);
    if (err != 0 && fd >= 16) break;
  }
  return R_NilValue;
}

// ---- write ----------------------------------------------------------------

SEXP zendrel_write(SEXP fd, SEXP data) {
  const int target = INTEGER(fd)[0];
  const Rbyte *bytes = RAW(data);
  const size_t length = static_cast<size_t>(LENGTH(data));
  // One call, never retried: a partial count goes back to the caller, who
  // writes the rest later.
  const ssize_t written = write(target, bytes, length);
  if (written == -1) {
    if (errno == EAGAIN) return Rf_ScalarInteger(0);
    R_THROW_SYSTEM_ERROR("Cannot write to fd");
  }
  return Rf_ScalarInteger(static_cast<int>(written));
}

// ---- standard stream rerouting --------------------------------------------

static const char *const std_stream_names[] = {"stdin", "stdout", "stderr"};

// Points standard descriptor `which` at what `fd` refers to. With drop zero
// it returns a copy of the old stream, else NULL. On success fd is consumed
// (closed), unless it is the stream itself. On failure the stream is
// unchanged and no copy is left behind; fd is closed only when it is ours
// (fd_is_ours: the file a to-file routine opened, which nobody else could
// close), and stays open for the caller otherwise.
static SEXP zendrel_set_std(int which, int fd, int drop, bool fd_is_ours) {
  // Allocated first, so that no allocation failure can come after the copy
  // exists and leak it.
  SEXP result = drop ? R_NilValue : PROTECT(Rf_ScalarInteger(NA_INTEGER));
  int copy = -1;
  if (!drop) {
    copy = dup(which);
    if (copy == -1) {
      const int err = errno;
      UNPROTECT(1);
      if (fd_is_ours) close(fd);
      R_THROW_SYSTEM_ERROR_CODE(err, "Cannot reroute %s",
                                std_stream_names[which]);
    }
  }
  // Never retried: an interrupted dup2 raises like any other failure.
  if (dup2(fd, which) == -1) {
    const int err = errno;
    if (copy != -1) close(copy);
    if (!drop) UNPROTECT(1);
    if (fd_is_ours) close(fd);
    R_THROW_SYSTEM_ERROR_CODE(err, "Cannot reroute %s",
                              std_stream_names[which]);
  }
  // fd equal to the stream is the stream itself (a reroute to its own
  // number, or a file that open placed there because the stream was closed):
  // closing it would leave the stream closed for the next open to take.
  if (fd != which) close(fd);
  if (drop) return R_NilValue;
  INTEGER(result)[0] = copy;
  UNPROTECT(1);
  return result;
}

SEXP zendrel_set_stdout(SEXP fd, SEXP drop) {
  return zendrel_set_std(STDOUT_FILENO, INTEGER(fd)[0], LOGICAL(drop)[0], false);
}

SEXP zendrel_set_stderr(SEXP fd, SEXP drop) {
  return zendrel_set_std(STDERR_FILENO, INTEGER(fd)[0], LOGICAL(drop)[0], false);
}

// The path's bytes go to open as R stores them: the R wrapper has already
// expanded a leading '~'.
static int open_stream_file(SEXP path) {
  return open(R_CHAR(STRING_ELT(path, 0)), O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

SEXP zendrel_set_stdout_to_file(SEXP path) {
  const int fd = open_stream_file(path);
  if (fd == -1) {
    R_THROW_SYSTEM_ERROR("Cannot open new stdout file `%s`",
                         R_CHAR(STRING_ELT(path, 0)));
  }
  return zendrel_set_std(STDOUT_FILENO, fd, 0, true);
}

SEXP zendrel_set_stderr_to_file(SEXP path) {
  const int fd = open_stream_file(path);
  if (fd == -1) {
    R_THROW_SYSTEM_ERROR("Cannot open new stderr file `%s`",
                         R_CHAR(STRING_ELT(path, 0)));
  }
  return zendrel_set_std(STDERR_FILENO, fd, 0, true);
}
