// Descriptor routines for the package's R functions (R/fd.R and those
// that lean on it). Each returns its value (a descriptor, a status) or a
// failure (seam.h) and never raises: the R code decides what is an error
// and words it.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd_helpers.h"
#include "common/platform.h"
#include "zendrel/collect.h"
#include "zendrel/drain.h"
#include "zendrel/routines.h"
#include "zendrel/seam.h"

#if ZENDREL_LINUX
#include <sys/syscall.h>
#endif

namespace seam = zendrel::seam;
namespace failure = zendrel::seam::failure;

// fd's status (ZENDREL_FD_STATUS, which the R code reads as seam$status),
// or seam$status's not_open for a descriptor that is not open (the only
// failure of the check that says so), or the failure of a check that
// tells nothing of whether it is open.
SEXP fd_status(SEXP fd) {
  const int st = zendrel::descriptor_status(Rf_asInteger(fd));
  if (st == -EBADF) return Rf_ScalarInteger(seam::status_not_open);
  return st < 0 ? seam::system_failure(failure::no_status, st) : Rf_ScalarInteger(st);
}

// A close-on-exec copy of fd, numbered `lowest` or more (the R code passes
// 3, tests may ask for a standard slot); or the failure.
SEXP fd_dup(SEXP fd, SEXP lowest) {
  const int copy = fcntl(Rf_asInteger(fd), F_DUPFD_CLOEXEC, Rf_asInteger(lowest));
  return copy == -1 ? seam::system_failure(failure::no_copy, -errno) : Rf_ScalarInteger(copy);
}

// NULL, or the failure of close. Never retried: on Linux the descriptor is
// gone even when close reports EINTR.
SEXP fd_close(SEXP fd) {
  if (close(Rf_asInteger(fd)) == 0) return R_NilValue;
  return seam::system_failure(failure::no_close, -errno);
}

namespace {

// Opens path (how, mode as for open(2), close-on-exec added) as a private
// descriptor, 3 or more; its number, or the failure.
SEXP open_private(SEXP path, int how, mode_t mode) {
  int fd;
  do {
    fd = open(R_CHAR(STRING_ELT(path, 0)), how | O_CLOEXEC, mode);
  } while (fd == -1 && errno == EINTR);
  if (fd != -1) fd = zendrel::above_std(fd);
  return fd < 0 ? seam::system_failure(failure::no_open, fd == -1 ? -errno : fd)
                : Rf_ScalarInteger(fd);
}

} // namespace

// Opens a file for a stream to write to: created with mode 0644 less the
// umask, and emptied unless appended to. Writes always go to its end
// (O_APPEND), so that every writer that opens the file anew (R's sink
// connection opens the stream's /dev/fd entry) adds after the others
// instead of overwriting them. The descriptor is close-on-exec and 3 or
// more, whatever of 0-2 is closed; or the failure.
SEXP fd_open_output(SEXP path, SEXP append) {
  return open_private(path, O_WRONLY | O_CREAT | O_APPEND |
                                (Rf_asLogical(append) == TRUE ? 0 : O_TRUNC),
                      0644);
}

// Opens a file for base64 to read or write, as file(path, "rb") or
// file(path, "wb") would (created with mode 0666 less the umask, as R
// creates files, and emptied); a private descriptor, or the failure.
SEXP fd_open_file(SEXP path, SEXP writing) {
  return open_private(path, Rf_asLogical(writing) == TRUE ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY,
                      0666);
}

// Up to n bytes read from descriptor fd (fewer only at its end), or the
// failure.
SEXP fd_read_chunk(SEXP fd, SEXP n_) {
  const size_t n = static_cast<size_t>(Rf_asInteger(n_));
  SEXP buf = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(n)));
  const ssize_t got = zendrel::read_full(Rf_asInteger(fd), RAW(buf), n);
  SEXP result = buf;
  if (got < 0) {
    result = seam::system_failure(failure::no_read, got);
  } else if (static_cast<size_t>(got) < n) {
    result = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(got));
    memcpy(RAW(result), RAW(buf), static_cast<size_t>(got));
  }
  UNPROTECT(1);
  return result;
}

// Writes a raw vector whole to a descriptor: NULL, or the failure.
SEXP fd_write_all(SEXP fd, SEXP bytes) {
  const int code =
      zendrel::write_all(Rf_asInteger(fd), RAW(bytes), static_cast<size_t>(XLENGTH(bytes)));
  return code < 0 ? seam::system_failure(failure::no_write, code) : R_NilValue;
}

// Whether path names the file that fd refers to.
SEXP fd_same_file(SEXP path, SEXP fd) {
  struct stat a, b;
  if (stat(R_CHAR(STRING_ELT(path, 0)), &a) != 0 ||
      fstat(Rf_asInteger(fd), &b) != 0) {
    return Rf_ScalarLogical(FALSE);
  }
  return Rf_ScalarLogical(zendrel::same_file(a, b));
}

// An unnamed temporary file in dir, read and written (a stream coded into
// it is read back as one value of its exact size): a private descriptor,
// or the failure. Named only until it is open.
SEXP fd_temp_file(SEXP dir) {
  const char *d = R_CHAR(STRING_ELT(dir, 0));
  const size_t n = strlen(d);
  static const char name[] = "/zendrel-XXXXXX";
  char *path = R_alloc(n + sizeof name, 1);
  memcpy(path, d, n);
  memcpy(path + n, name, sizeof name);
  const int fd = mkostemp(path, O_CLOEXEC);
  if (fd == -1) return seam::system_failure(failure::no_open, -errno);
  unlink(path);
  const int kept = zendrel::above_std(fd);
  return kept < 0 ? seam::system_failure(failure::no_open, kept) : Rf_ScalarInteger(kept);
}

// The size of a regular file open at fd; NA where there is none to tell
// (a pipe, a device, a directory, or fstat failing).
SEXP fd_file_size(SEXP fd) {
  struct stat st;
  const bool regular = fstat(Rf_asInteger(fd), &st) == 0 && S_ISREG(st.st_mode);
  return Rf_ScalarReal(regular ? static_cast<double>(st.st_size) : NA_REAL);
}

// Marks every open descriptor from `lowest` up close-on-exec: in one call
// where the kernel has close_range with CLOSE_RANGE_CLOEXEC (Linux 5.11),
// else each open descriptor in turn (each_open_fd). Returns integer(0),
// or the failure: the descriptors could not be listed (no_fd_list), or
// some could not be marked (not_marked, with them as `at`).
SEXP fd_cloexec_all(SEXP lowest) {
  const int from = Rf_asInteger(lowest);
#if ZENDREL_LINUX && defined(SYS_close_range)
  // CLOSE_RANGE_CLOEXEC, from <linux/close_range.h>, which older headers
  // lack.
  const unsigned cloexec_flag = 1u << 2;
  if (syscall(SYS_close_range, static_cast<unsigned>(from), ~0u, cloexec_flag) == 0) {
    return Rf_allocVector(INTSXP, 0);
  }
#endif
  // Marking an open descriptor hardly ever fails; the first failures are
  // kept on the stack, so nothing is held when R allocates the result.
  int failed[256];
  size_t failed_count = 0;
  const bool listed = zendrel::each_open_fd([&](int fd) {
    // A descriptor closed since the listing was read is not a failure.
    if (fd >= from && zendrel::mark_close_on_exec(fd) != 0 && fcntl(fd, F_GETFD) != -1 &&
        failed_count < 256) {
      failed[failed_count++] = fd;
    }
    return true;
  });
  if (!listed) return seam::failure_value(failure::no_fd_list);
  if (failed_count == 0) return Rf_allocVector(INTSXP, 0);
  SEXP result = PROTECT(seam::failure_value(failure::not_marked));
  SEXP at = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(failed_count));
  memcpy(INTEGER(at), failed, failed_count * sizeof(int));
  SET_VECTOR_ELT(result, seam::failure_field::at, at);
  UNPROTECT(1);
  return result;
}

// Blocks SIGPIPE for this thread around a write, so that a write to a pipe
// whose reader has gone fails with EPIPE instead of reaching R's handler.
// Returns what sigpipe_release needs to put things back: whether
// SIGPIPE was blocked and whether one was pending before.
SEXP sigpipe_hold(void) {
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigpending(&pending);
  SEXP held = Rf_allocVector(INTSXP, 2);
  INTEGER(held)[0] = sigismember(&old, SIGPIPE) == 1;
  INTEGER(held)[1] = sigismember(&pending, SIGPIPE) == 1;
  return held;
}

// Discards a SIGPIPE that the write raised (one that was pending before is
// left for its owner) and unblocks SIGPIPE if it was not blocked before.
SEXP sigpipe_release(SEXP held) {
  sigset_t pipe_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  if (!INTEGER(held)[1] && sigpending(&pending) == 0 &&
      sigismember(&pending, SIGPIPE) == 1) {
#if ZENDREL_LINUX
    const struct timespec now = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &now) == -1 && errno == EINTR) {
    }
#else
    // macOS has no sigtimedwait. The signal is pending and blocked here,
    // and no other thread waits for SIGPIPE, so sigwait takes it at once.
    int taken;
    sigwait(&pipe_set, &taken);
#endif
  }
  if (!INTEGER(held)[0]) pthread_sigmask(SIG_UNBLOCK, &pipe_set, nullptr);
  return R_NilValue;
}

SEXP system_error_text(SEXP code) {
  return Rf_mkString(strerror(Rf_asInteger(code)));
}

// Writes out what C stdio holds in its buffers for every stream (C++
// streams that share stdio's buffers, as std::cout does by default,
// included), so that output of compiled code lands where the stream points
// now, before it is rerouted or put back.
SEXP flush_stdio(void) {
  fflush(nullptr);
  return R_NilValue;
}

// Drain threads not yet ended, c(drains =), for the tests: none may
// outlive its scope (what a background child writes after it goes to the
// relay, a process of its own) but one whose file could not take what was
// written in time, or whose relay could not start.
SEXP threads_running(void) {
  const char *names[] = {"drains", ""};
  SEXP result = Rf_mkNamed(INTSXP, names);
  INTEGER(result)[0] = zendrel::drain::running() + zendrel::collect::count();
  return result;
}

// What this build can do beyond POSIX, for the tests, which hold each
// build to what it can do: c(linux = Linux's own roads taken
// (common/platform.h), memory_captures = capture files in memory rather
// than in the temporary directory (scope_open.cpp), late_output = what a
// background child writes after its capture passed on, helper_at_exit =
// echo and late output going on after R exits, pipe_size = the echo asks
// how much a pipe holds and writes to it in pieces that large (drain.cpp;
// elsewhere in pieces of a few pages, so that a reader on a busy machine
// can fall far enough behind a fast writer for the echo to drop what is
// over its backlog)). A portable build, as macOS and the BSDs get it, has
// neither memory captures nor the pipe size; late output and its going on
// after R take the relay (helper.cpp, relay.c), which is POSIX: every
// build has them.
SEXP build_facilities(void) {
  const char *names[] = {"linux", "memory_captures", "late_output", "helper_at_exit", "pipe_size",
                         ""};
  SEXP result = Rf_mkNamed(LGLSXP, names);
  LOGICAL(result)[0] = LOGICAL(result)[1] = LOGICAL(result)[4] = ZENDREL_LINUX;
  LOGICAL(result)[2] = LOGICAL(result)[3] = TRUE;
  return result;
}
