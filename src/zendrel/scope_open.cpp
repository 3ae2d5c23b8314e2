// Opening a scope's descriptors (R/scope.R; the driver, scope_run.cpp,
// calls scope_open between R's part of each step): the streams it takes
// are rerouted to the write end of a pipe, which a drain (drain.h) or the
// collector (collect.h) reads into their targets (capture files made
// here, or a file it is given) and the echo.
//
// A pipe, never the file itself: a writer that opens its stream anew
// (/dev/stdout, /dev/stderr, /proc/self/fd/N, as shells and tools do, with
// O_TRUNC) reaches the same pipe and adds to it, where it would have
// truncated a file and written over what it held.
//
// A scope's record (scope_record.h) is filled in place, one field as soon
// as the thing it records exists. Nothing here allocates while it holds
// something that the record does not name, and nothing here raises, so an
// interrupt or an error at any point leaves only what the record names,
// and closing (scope_close.cpp) undoes exactly that.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd_helpers.h"
#include "common/platform.h"
#include "zendrel/collect.h"
#include "zendrel/drain.h"
#include "zendrel/routines.h"
#include "zendrel/scope_record.h"
#include "zendrel/seam.h"

namespace drain = zendrel::drain;

namespace {

namespace field = zendrel::seam::field;
namespace target = zendrel::seam::target;
namespace failure = zendrel::seam::failure;
using zendrel::scope::note_not_back;
using zendrel::scope::slot;

// Sets O_APPEND, so that every writer, also one that opens the file anew
// (R's sink connection on the stream's /dev/fd entry), adds at its end.
// fd, or -errno with fd closed; a negative fd is passed on.
int appending(int fd) {
  if (fd < 0) return fd;
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags | O_APPEND) == -1) {
    const int err = errno;
    close(fd);
    return -err;
  }
  return fd;
}

// A capture file: anonymous memory where the system has it (Linux's
// memfd: no disk, no temporary directory, nothing to unlink), else a file
// made from `fallback` (a mkstemp template in the session's temporary
// directory; mkstemp gives it mode 0600, whatever the umask) and unlinked
// at once, so that only its descriptors reach it. Its descriptor, or
// -errno.
int make_capture_file(const char *fallback) {
#if ZENDREL_LINUX && defined(MFD_CLOEXEC)
  const int fd = memfd_create("zendrel-capture", MFD_CLOEXEC);
  if (fd != -1) return appending(zendrel::above_std(fd));
  if (errno != ENOSYS && errno != EINVAL) return -errno;
#endif
  if (fallback == nullptr || fallback[0] == '\0') return -ENOSYS;
  const size_t n = strlen(fallback);
  char *path = static_cast<char *>(malloc(n + 1));
  if (path == nullptr) return -ENOMEM;
  memcpy(path, fallback, n + 1);
  // O_APPEND is set afterwards, as for the memory file, on both roads.
  const int made = mkostemp(path, O_CLOEXEC);
  const int err = errno;
  if (made != -1) unlink(path);
  free(path);
  return made == -1 ? -err : appending(zendrel::above_std(made));
}

} // namespace

// Whether the system makes anonymous memory files, so that capture files
// never need the fallback template (its directory is then never looked
// at): one is made to find out. A failure other than "not supported" (no
// descriptor left, say) says that it does: make_capture_file() falls back
// only where it is not supported.
SEXP memory_files(void) {
#if ZENDREL_LINUX && defined(MFD_CLOEXEC)
  const int fd = memfd_create("zendrel-capture", MFD_CLOEXEC);
  if (fd != -1) {
    close(fd);
    return Rf_ScalarLogical(TRUE);
  }
  return Rf_ScalarLogical(errno != ENOSYS && errno != EINVAL);
#else
  return Rf_ScalarLogical(FALSE);
#endif
}

namespace {

// Stores a descriptor (or -errno) in a field of the record: 0, or the
// -errno, with the field left at -1 (nothing kept).
int keep(int *field, int fd) {
  *field = fd < 0 ? -1 : fd;
  return fd < 0 ? fd : 0;
}

// How a step of scope_open went: why = 0 done, else a failure (seam.h)
// with its detail: -errno, or the stream for stream_read_only.
struct Outcome {
  int why;
  int detail;
};
constexpr Outcome done{0, 0};

Outcome failure_of(failure::Code why, int detail) { return Outcome{why, detail}; }

// A failure of scope_open, for the R code (seam.h): the stream as `at`
// for stream_read_only, else the system's error.
SEXP failed(Outcome outcome) {
  const failure::Code why = static_cast<failure::Code>(outcome.why);
  return why == failure::stream_read_only ? zendrel::seam::failure_value(why, 0, outcome.detail)
                                          : zendrel::seam::system_failure(why, outcome.detail);
}

} // namespace

// A new scope's record, nothing in it yet. Allocated here, not in R, so
// that it is a vector of its own that no other R value shares.
SEXP scope_new(void) {
  SEXP record = Rf_allocVector(INTSXP, field::count);
  int *r = INTEGER(record);
  r[field::saved_stdout] = r[field::saved_stderr] = -1;
  r[field::drain_stdout] = r[field::drain_stderr] = 0;
  r[field::capture] = r[field::capture_apart] = -1;
  r[field::state] = 0;
  r[field::shown_stdout] = r[field::shown_stderr] = -1;
  return record;
}

namespace {

bool same_file_of(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && zendrel::same_file(sa, sb);
}

bool is_capture(int target) { return target == target::capture || target == target::capture_apart; }

// Every stream a scope takes, judged before anything is opened (a
// descriptor opened here could otherwise take a closed stream's slot):
// open for writing, or closed (only EBADF says so; a check that fails
// otherwise says nothing, and the stream is left alone).
Outcome judge_streams(SEXP targets, bool was_open[2]) {
  for (int s = 0; s < 2; ++s) {
    was_open[s] = false;
    if (INTEGER(targets)[s] == target::none) continue;
    const int st = zendrel::descriptor_status(s + 1);
    if (st < 0 && st != -EBADF) return failure_of(failure::no_status, st);
    if (st >= 0 && !zendrel::fd_writable(st)) return failure_of(failure::stream_read_only, s + 1);
    was_open[s] = st >= 0;
  }
  return done;
}

// Standard error onto standard output's new target, its old stream saved
// (or noted as closed).
Outcome share_stdout(SEXP record, bool was_open) {
  int *saved = slot(record, field::saved_stderr);
  const int err = was_open ? keep(saved, zendrel::private_copy(2)) : (*saved = -2, 0);
  if (err != 0) return failure_of(failure::no_copy, err);
  // Never retried: on Linux dup2 does not fail with EINTR.
  if (dup2(1, 2) == -1) return failure_of(failure::no_reroute, -errno);
  return done;
}

// The descriptor a target code or descriptor stands for: a capture file
// the scope makes (once, shared by both streams) or the descriptor given.
Outcome target_fd(SEXP record, const char *fallback, int *target) {
  if (!is_capture(*target)) return done;
  int *file = slot(record, *target == target::capture ? field::capture : field::capture_apart);
  if (*file == -1) {
    const int err = keep(file, make_capture_file(fallback));
    if (err != 0) return failure_of(failure::no_capture_file, err);
  }
  *target = *file;
  return done;
}

// A drain between stream s and its target (which becomes the drain's
// pipe, *pipe_end, for the stream to take), echoing to the old stream
// where `echo_old`.
Outcome through_drain(SEXP record, int s, bool echo_old, int *target, int *pipe_end) {
  int file = zendrel::private_copy(*target);
  if (file < 0) return failure_of(failure::no_copy, file);
  // Without echo, into a regular file (a capture, a log): the collector
  // that serves every scope (its writes never wait long). A pipe or a
  // device may take its time: a drain of its own.
  struct stat st;
  if (!echo_old && fstat(file, &st) == 0 && S_ISREG(st.st_mode)) {
    const zendrel::collect::Started started = zendrel::collect::start(file);
    if (started.error != 0) return failure_of(failure::no_capture_file, started.error);
    *slot(record, s == 0 ? field::drain_stdout : field::drain_stderr) = started.id;
    *pipe_end = *target = started.write_fd;
    return done;
  }
  int old = -1;
  if (echo_old) {
    old = zendrel::private_copy(s + 1);
    if (old < 0) {
      close(file);
      return failure_of(failure::no_copy, old);
    }
  }
  // An echo leaves out what R shows elsewhere itself (R's output split to
  // a sink, R/scope.R's scope_divert(); a message a handler outside took,
  // R/capture.R's take_message()).
  const drain::Started started = drain::start(&file, 1, old, echo_old);
  if (started.error != 0) {
    return failure_of(echo_old ? failure::no_echo : failure::no_capture_file, started.error);
  }
  *slot(record, s == 0 ? field::drain_stdout : field::drain_stderr) = started.id;
  if (started.shown_fd != -1) {
    *slot(record, s == 0 ? field::shown_stdout : field::shown_stderr) = started.shown_fd;
  }
  *pipe_end = *target = started.write_fd;
  return done;
}

// Stream s pointed at target, its old stream saved (or noted as closed).
// pipe_end (a drain's, or -1) is let go whatever happens: the stream
// holds the pipe now, and the drain ends when it is let go.
Outcome point_stream(SEXP record, int s, bool was_open, int target, int pipe_end) {
  int *saved = slot(record, s == 0 ? field::saved_stdout : field::saved_stderr);
  int err = 0;
  if (was_open) {
    err = keep(saved, zendrel::private_copy(s + 1));
  } else {
    *saved = -2;
  }
  Outcome outcome = err != 0 ? failure_of(failure::no_copy, err) : done;
  // Never retried: on Linux dup2 does not fail with EINTR.
  if (err == 0 && dup2(target, s + 1) == -1) outcome = failure_of(failure::no_reroute, -errno);
  if (pipe_end != -1) close(pipe_end);
  return outcome;
}

} // namespace

// Opens a scope: record (filled in place, see its fields in seam.h),
// targets c(stdout, stderr) (a target code of seam.h or a descriptor,
// which is copied, not consumed), echo (TRUE: through a drain that also
// passes the output on to the old stream), fallback (a mkstemp template
// for when anonymous memory files are missing). Returns NULL, or the
// failure (seam.h); on failure the record names what was done, for
// scope_close to undo.
SEXP scope_open(SEXP record, SEXP targets, SEXP echo, SEXP fallback) {
  const bool echoing = Rf_asLogical(echo) == TRUE;
  const char *fallback_path = R_CHAR(STRING_ELT(fallback, 0));
  bool was_open[2];
  Outcome outcome = judge_streams(targets, was_open);
  if (outcome.why != 0) return failed(outcome);
  note_not_back(record);
  *slot(record, field::state) = 1;
  // Both streams into one place (and, echoing, echoed to one place: the
  // same terminal, pipe or file): one pipe and one drain for both, so that
  // the place and the echo get the bytes in the order they were written.
  // (Echoed to two places, each stream keeps its own drain, and its echo
  // goes to its own old stream.)
  const bool merged = INTEGER(targets)[0] != target::none &&
                      INTEGER(targets)[0] == INTEGER(targets)[1] &&
                      (!echoing || (was_open[0] && was_open[1] && same_file_of(1, 2)));
  // What C stdio holds belongs where the streams point now, and what
  // scopes around this one took is in their files, before this one adds
  // to a file they may share.
  fflush(nullptr);
  zendrel::collect::sync_all();
  drain::sync_all(10000);
  for (int s = 0; s < 2 && outcome.why == 0; ++s) {
    int target = INTEGER(targets)[s];
    if (target == target::none) continue;
    if (merged && s == 1) {
      outcome = share_stdout(record, was_open[1]);
      // One drain for both: what R shows elsewhere goes to its one pipe.
      const int shown = *slot(record, field::shown_stdout);
      if (outcome.why == 0 && shown != -1) {
        const int copy = zendrel::private_copy(shown);
        if (copy < 0) outcome = failure_of(failure::no_copy, copy);
        *slot(record, field::shown_stderr) = copy < 0 ? -1 : copy;
      }
      continue;
    }
    int pipe_end = -1;
    outcome = target_fd(record, fallback_path, &target);
    // Always through a drain: the stream gets the pipe (see the top), and
    // the drain sees every failure of the file (a full disk, a device
    // such as /dev/full, a pipe whose reader left), to be said.
    if (outcome.why == 0) {
      outcome = through_drain(record, s, echoing && was_open[s], &target, &pipe_end);
    }
    if (outcome.why == 0) outcome = point_stream(record, s, was_open[s], target, pipe_end);
  }
  return outcome.why == 0 ? R_NilValue : failed(outcome);
}

