// The descriptor side of a scope (R/scope.R): opening it reroutes the
// streams it takes to the write end of a pipe, which a drain (drain.h)
// reads into their targets (capture files it makes, or a file it is
// given) and the echo; closing it puts the streams back, waits for the
// drains to take what was written, and hands what a background child
// still writes to the relay; and reading a capture file as R values.
//
// A pipe, never the file itself: a writer that opens its stream anew
// (/dev/stdout, /dev/stderr, /proc/self/fd/N, as shells and tools do, with
// O_TRUNC) reaches the same pipe and adds to it, where it would have
// truncated a file and written over what it held.
//
// A scope's record is an integer vector (scope_new; its fields in
// seam.h) that these routines fill in place, one field as soon as the
// thing it records exists. Nothing here allocates while it holds something
// that the record does not name, and the routines that change descriptors
// raise nothing, so an interrupt or an error at any point leaves only what
// the record names, and closing undoes exactly that. scope_run, the
// driver, opens and closes the descriptors itself and calls the R code of
// a scope between (R's part of each step, by name, and the caller's code);
// it passes errors and interrupts on after the streams are back.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <utility>

#include "codec/utf8.h"
#include "common/fd_helpers.h"
#include "zendrel/collect.h"
#include "zendrel/drain.h"
#include "zendrel/helper.h"
#include "zendrel/seam.h"
#include "zendrel/routines.h"

// For R_interrupts_suspended, which the graphics device API exposes.
#include <R_ext/GraphicsEngine.h>

namespace drain = zendrel::drain;

namespace {

namespace field = zendrel::seam::field;
namespace target = zendrel::seam::target;
namespace failure = zendrel::seam::failure;
namespace form = zendrel::seam::form;
namespace marking = zendrel::seam::marking;

int *slot(SEXP record, field::Code f) { return &INTEGER(record)[f]; }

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
  r[field::capture_a] = r[field::capture_b] = -1;
  r[field::state] = 0;
  r[field::serves_a] = r[field::serves_b] = 0;
  r[field::children_at] = -1;
  r[field::shown_stdout] = r[field::shown_stderr] = -1;
  return record;
}

static bool same_file_of(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && zendrel::same_file(sa, sb);
}

namespace {

// Notes a scope about to reroute a stream (see put_back_in_order).
void note_unrestored(SEXP record);

bool is_capture(int target) { return target == target::capture_a || target == target::capture_b; }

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
  int *file = slot(record, *target == target::capture_a ? field::capture_a : field::capture_b);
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
  note_unrestored(record);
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

namespace {

// Puts back the streams a scope saved (standard error first; a stream that
// was closed is closed again): 0, or -errno of a stream that could not be
// put back. Each dup2 is tried a few times (Linux's dup2 can fail with
// EBUSY while another thread opens a file); a copy that could not be put
// back is kept, and a later call tries again, so that the old stream is
// never lost.
int restore_streams(SEXP record) {
  if (*slot(record, field::state) != 1) return 0;
  fflush(nullptr);
  int err = 0;
  for (int s = 1; s >= 0; --s) {
    int *saved = slot(record, s == 0 ? field::saved_stdout : field::saved_stderr);
    const int stream = s + 1;
    if (*saved >= 0) {
      int rc = -1;
      for (int attempt = 0; attempt < 3 && rc == -1; ++attempt) rc = dup2(*saved, stream);
      if (rc == -1) {
        if (err == 0) err = -errno;
        continue;
      }
      close(*saved);
    } else if (*saved == -2) {
      close(stream);
    }
    *saved = -1;
  }
  if (err == 0) *slot(record, field::state) = 2;
  return err;
}

// The scopes whose streams are not back yet, in the order they opened.
// Each saved the streams as the scope around it had pointed them, so they
// must be put back innermost first: an inner scope put back after the
// outer one would point the streams at the outer scope's target again,
// for the rest of the session. That order can come undone: a second
// interrupt reaches an outer scope's handler while the inner one's has
// not yet put its streams back; a scope that ends with a function's frame
// (local_output_file()) is left by an interrupt only after the capture
// around it has handled it. So ending a scope first puts back every scope
// opened after it that is not back yet, innermost first. A scope whose
// streams could not be put back stays here, its copies kept (and its
// record with them, preserved from R's collector), and the next scope's
// end tries it again, in the same order.
struct Unrestored {
  SEXP record;
  bool ended; // its end has come (an end that could not put it back)
};
Unrestored *unrestored = nullptr;
size_t unrestored_count = 0, unrestored_capacity = 0;

// Notes a scope that is about to reroute a stream. Called before anything
// changes: R_PreserveObject may raise. Where no room can be made, the scope
// is not noted and is put back on its own, as it comes.
void note_unrestored(SEXP record) {
  if (unrestored_count == unrestored_capacity) {
    const size_t capacity = unrestored_capacity == 0 ? 16 : 2 * unrestored_capacity;
    void *grown = realloc(unrestored, capacity * sizeof(Unrestored));
    if (grown == nullptr) return;
    unrestored = static_cast<Unrestored *>(grown);
    unrestored_capacity = capacity;
  }
  R_PreserveObject(record);
  unrestored[unrestored_count++] = Unrestored{record, false};
}

// Where record is among the unrestored scopes, or -1.
long unrestored_at(SEXP record) {
  for (size_t i = unrestored_count; i-- > 0;) {
    if (unrestored[i].record == record) return static_cast<long>(i);
  }
  return -1;
}

// Scope i's streams back (tried twice: its copies are kept): 0 or -errno.
int restore_unrestored(size_t i) {
  int err = restore_streams(unrestored[i].record);
  if (err != 0) err = restore_streams(unrestored[i].record);
  return err;
}

// Forgets the scopes whose streams are back.
void forget_restored() {
  size_t kept = 0;
  for (size_t i = 0; i < unrestored_count; ++i) {
    if (*slot(unrestored[i].record, field::state) == 1) {
      unrestored[kept++] = unrestored[i];
    } else {
      R_ReleaseObject(unrestored[i].record);
    }
  }
  unrestored_count = kept;
}

// What putting a scope's streams back came to: its own error (0 or
// -errno, the scope's streams not back), and the error of an earlier
// scope that ended without its streams back and still cannot be put back.
struct PutBack {
  int error;
  int earlier;
};

// Ends the scope of record: every scope opened after it first, innermost
// first (one that cannot be put back stops it there: the streams stay as
// that scope left them, for the next try), then its own streams, then
// earlier scopes that ended without theirs back, down to the first that
// is still open.
PutBack put_back_in_order(SEXP record) {
  const long at = unrestored_at(record);
  if (at < 0) {
    int err = restore_streams(record);
    if (err != 0) err = restore_streams(record);
    return PutBack{err, 0};
  }
  const size_t i = static_cast<size_t>(at);
  unrestored[i].ended = true;
  PutBack result{0, 0};
  for (size_t j = unrestored_count; j-- > i && result.error == 0;) {
    result.error = restore_unrestored(j);
  }
  for (size_t k = i; result.error == 0 && k-- > 0 && unrestored[k].ended;) {
    result.earlier = restore_unrestored(k);
    if (result.earlier != 0) break;
  }
  forget_restored();
  return result;
}

// A scope let go of: if its streams are not back, its end has come all
// the same (the next scope's end tries again).
void let_go_unrestored(SEXP record) {
  const long at = unrestored_at(record);
  if (at >= 0) unrestored[at].ended = true;
}

// What closing a scope found, for scope_close's value (same order).
enum Said {
  said_error,
  said_lost,
  said_incomplete,
  said_echo_error,
  said_late_by_thread,
  said_late_lost,
  said_late_error,
  said_earlier,
  said_count
};

// Whether this process holds a write end of the pipe whose read end is
// read_fd (code in the scope rerouted the stream again and kept the copy
// it got).
bool pipe_written_from_here(int read_fd) {
  struct stat pipe_st;
  if (fstat(read_fd, &pipe_st) != 0) return false;
  bool found = false;
  zendrel::each_open_fd([&](int fd) {
    struct stat st;
    if (fd == read_fd || fstat(fd, &st) != 0) return true;
    found = zendrel::same_file(st, pipe_st) && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY;
    return !found;
  });
  return found;
}

// Ends stream s's collector (collect.h): what its pipe holds is read into
// the file; what a background child still writes goes to the relay, to the
// stream (now back) for a capture, to the file for a file (a thread of
// ours where the relay cannot start).
void end_collector(SEXP record, int s, int id, bool open_before, double *said) {
  const zendrel::collect::Ended ended = zendrel::collect::end(id);
  if (ended.known && !ended.complete) said[said_incomplete] = 1;
  if (!ended.held_elsewhere) return;
  if (pipe_written_from_here(ended.read_fd)) {
    // What it wrote is in; what it writes next is nobody's.
    close(ended.read_fd);
    close(ended.file);
    return;
  }
  const bool capture = *slot(record, field::capture_a) != -1;
  const int stream = *slot(record, field::state) == 2 && open_before ? s + 1 : -1;
  int to = capture ? stream : ended.file;
  int err = zendrel::spawn_relay(ended.read_fd, &to, to >= 0 ? 1 : 0);
  if (err == 0) {
    close(ended.read_fd);
    close(ended.file);
    return;
  }
  const int echo = capture && stream >= 0 ? zendrel::private_copy(stream) : -1;
  if (capture) close(ended.file);
  const int adopted = drain::adopt_pipe(ended.read_fd, capture ? -1 : ended.file, echo < 0 ? -1 : echo);
  ++said[adopted == 0 ? said_late_by_thread : said_late_lost];
  if (said[said_late_error] == 0) said[said_late_error] = err;
}

// Waits at most settle_ms for each drain to pass on what was written, then
// lets it go, or hands it to the relay where a background child still
// writes to it (to the stream the scope took, now back, for a capture;
// the file and the echo for a file); fills in what was found (Said).
// open_before: whether each stream was open before the scope (the relay
// of a capture of a stream that was closed passes on nowhere).
void settle_drains(SEXP record, int settle_ms, const bool open_before[2], double *said) {
  // R has closed its connections on them (the closing step).
  for (int *shown = slot(record, field::shown_stdout); shown <= slot(record, field::shown_stderr);
       ++shown) {
    if (*shown != -1) close(*shown);
    *shown = -1;
  }
  for (int s = 0; s < 2; ++s) {
    int *id = slot(record, s == 0 ? field::drain_stdout : field::drain_stderr);
    if (*id == 0) continue;
    if (*id < 0) {
      end_collector(record, s, *id, open_before[s], said);
      *id = 0;
      continue;
    }
    const drain::Settled settled = drain::settle(*id, settle_ms);
    said[said_lost] += static_cast<double>(settled.lost);
    if (settled.known && !settled.complete) said[said_incomplete] = 1;
    if (settled.echo_error != 0 && said[said_echo_error] == 0) said[said_echo_error] = -settled.echo_error;
    const bool capture = *slot(record, field::capture_a) != -1;
    if (!settled.known || !settled.held_elsewhere) {
      // Ended, or (a file that could not take it all in time) going on
      // by itself until it has.
      drain::release(*id, capture);
    } else if (drain::written_from_here(*id)) {
      // A copy of the pipe's write end that this process still holds
      // (code in the scope rerouted the stream again and kept the copy it
      // got) would keep the drain waiting for ever: it has passed on what
      // was written, so let it go.
      drain::stop(*id);
    } else {
      const int stream = *slot(record, field::state) == 2 && open_before[s] ? s + 1 : -1;
      const int r = drain::relay(*id, capture, stream);
      if (r != 0) {
        ++said[r > 0 ? said_late_by_thread : said_late_lost];
        if (said[said_late_error] == 0) said[said_late_error] = r > 0 ? -r : r;
      }
    }
    *id = 0;
  }
}

} // namespace

// C stdio flushed, then waits (at most settle_ms) until the scope's capture
// files hold everything written to its streams so far: for a reader of
// them while the scope is open (a document's or a notebook's checkpoints).
// NULL.
SEXP scope_sync(SEXP record, SEXP settle_ms) {
  fflush(nullptr);
  const int ms = Rf_asInteger(settle_ms);
  for (int s = 0; s < 2; ++s) {
    const int id = *slot(record, s == 0 ? field::drain_stdout : field::drain_stderr);
    if (id < 0) zendrel::collect::sync(id);
    if (id > 0) drain::sync(id, ms);
  }
  return R_NilValue;
}

// Puts back the streams a scope saved (tried twice), after those of every
// scope opened after it (see put_back_in_order), then settles its drains. Returns c(error = -errno of a stream that could not be put back
// or 0, lost = bytes the echo could not pass on in time, incomplete = 1 if
// a capture may be incomplete, echo_error = -errno of an echo that failed
// (not for a reader that left) or 0, late_by_thread = late outputs that
// pass on only while this process lives (the relay could not start),
// late_lost = late outputs that nothing passes on, late_error = -errno of
// the first of those, earlier = -errno of an earlier scope's stream that
// still cannot be put back, or 0). Does nothing the second time.
SEXP scope_close(SEXP record, SEXP settle_ms) {
  const char *names[] = {"error",          "lost",      "incomplete", "echo_error",
                         "late_by_thread", "late_lost", "late_error", "earlier", ""};
  SEXP result = PROTECT(Rf_mkNamed(REALSXP, names));
  double *r = REAL(result);
  for (int k = 0; k < said_count; ++k) r[k] = 0;
  const bool open_before[2] = {*slot(record, field::saved_stdout) != -2,
                               *slot(record, field::saved_stderr) != -2};
  const PutBack back = put_back_in_order(record);
  r[said_error] = back.error;
  r[said_earlier] = back.earlier;
  settle_drains(record, Rf_asInteger(settle_ms), open_before, r);
  UNPROTECT(1);
  return result;
}

// Lets go of the capture files a scope made (read by now: what a
// background child writes after the scope went to the relay, never here).
SEXP scope_release(SEXP record) {
  let_go_unrestored(record);
  for (int k = 0; k < 2; ++k) {
    int *file = slot(record, k == 0 ? field::capture_a : field::capture_b);
    if (*file >= 0) close(*file);
    *file = -1;
  }
  return R_NilValue;
}

namespace {

// R's sink levels, c(output =, message =), from sink.number(); the
// message sink's only where it is asked for (NA otherwise), since each
// call costs a small capture about a tenth of its time.
SEXP sink_levels(bool message) {
  const char *names[] = {"output", "message", ""};
  SEXP result = PROTECT(Rf_mkNamed(INTSXP, names));
  SEXP output = PROTECT(Rf_lang1(Rf_install("sink.number")));
  INTEGER(result)[0] = Rf_asInteger(Rf_eval(output, R_BaseEnv));
  INTEGER(result)[1] = NA_INTEGER;
  if (message) {
    SEXP call = PROTECT(Rf_lang2(Rf_install("sink.number"), Rf_mkString("message")));
    INTEGER(result)[1] = Rf_asInteger(Rf_eval(call, R_BaseEnv));
    UNPROTECT(1);
  }
  UNPROTECT(2);
  return result;
}

} // namespace

// ---- running code in a scope --------------------------------------------

namespace {

// The R functions a run calls, by their names in the `steps` list (a
// step left out, or NULL, is not called; R/scope.R's scope_steps() lists
// them).
using Step = const char *;
constexpr Step step_open = "open", step_unopened = "unopened", step_opened = "opened",
               step_closing = "closing", step_close = "close", step_failed = "failed",
               step_abandon = "abandon", step_release = "release", step_message = "message",
               step_interrupted = "interrupted", step_condition = "condition";

// NULL where the list has no such element: a step left out.
SEXP named(SEXP list, const char *name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (names == R_NilValue) return R_NilValue;
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i) {
    if (strcmp(R_CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  }
  return R_NilValue;
}

// A field of the scope's environment (see R/scope.R's new_scope()).
SEXP scope_field(SEXP scope, const char *name) {
  return Rf_findVarInFrame(scope, Rf_install(name));
}

struct Run {
  SEXP scope;
  SEXP env;
  SEXP steps;
  bool print;
  Rboolean interruptible; // as the caller had it
  SEXP record;
  SEXP result; // list(value, visible, output), filled as they come
  SEXP kept;   // list(failure, status), kept here for the collector
  bool opened; // the descriptors were opened (C_scope_open called)
  bool back;   // put_back() has run
};

enum Kept { kept_failure = 0, kept_status = 1 };

// Calls a step with the arguments given (values the caller protects).
SEXP call_step(const Run *run, Step step, std::initializer_list<SEXP> args) {
  SEXP fn = named(run->steps, step);
  if (fn == R_NilValue) return R_NilValue;
  SEXP call = PROTECT(Rf_lcons(fn, R_NilValue));
  SEXP tail = call;
  for (SEXP arg : args) {
    SETCDR(tail, Rf_cons(arg, R_NilValue));
    tail = CDR(tail);
  }
  SEXP result = Rf_eval(call, R_BaseEnv);
  UNPROTECT(1);
  return result;
}

SEXP status_of(const Run *run) { return VECTOR_ELT(run->kept, kept_status); }

SEXP ignore_error(SEXP, void *) { return R_NilValue; }

// Raises condition with stop(condition), the condition bound to that name
// in a frame of its own: the one frame this adds to those a handler or a
// debugger sees has a call of two words, not the condition with all of
// its output written into every frame listing.
void raise(SEXP condition) {
  SEXP frame = PROTECT(R_NewEnv(R_BaseEnv, FALSE, 1));
  Rf_defineVar(Rf_install("condition"), condition, frame);
  SEXP stop = PROTECT(Rf_lang2(Rf_install("stop"), Rf_install("condition")));
  Rf_eval(stop, frame);
  UNPROTECT(2);
}

// A piece of a run, fn(run), as a body for R's C entry points.
struct RunPart {
  void (*fn)(Run *);
  Run *run;
};

SEXP run_part(void *data) {
  const RunPart *part = static_cast<const RunPart *>(data);
  part->fn(part->run);
  return R_NilValue;
}

// Runs fn(run) with R errors dropped.
void quietly(void (*fn)(Run *), Run *run) {
  RunPart part{fn, run};
  R_tryCatchError(run_part, &part, ignore_error, nullptr);
}

void call_closing(Run *run) { call_step(run, step_closing, {run->scope}); }

void call_opened(Run *run) {
  if (named(run->steps, step_opened) == R_NilValue) return;
  // A scope that does not take standard error never reads the message
  // sink's level.
  SEXP targets = scope_field(run->scope, "targets");
  SEXP sinks = PROTECT(sink_levels(INTEGER(targets)[1] != target::none));
  call_step(run, step_opened, {run->scope, sinks});
  UNPROTECT(1);
}

// The descriptors back (once): the status kept in run->kept.
void descriptors_back(Run *run) {
  if (run->back) return;
  SEXP settle = PROTECT(scope_field(run->scope, "settle_ms"));
  SET_VECTOR_ELT(run->kept, kept_status, scope_close(run->record, settle));
  UNPROTECT(1);
  run->back = true;
}

// Runs step(run) so that an error it raises first puts this scope's
// descriptors back, before the handlers of scopes around this one (which
// put theirs back as the error passes) see it: a calling handler of our
// own, innermost, that lets the error go on.
void with_descriptors_back_on_error(void (*step)(Run *), Run *run) {
  RunPart part{step, run};
  R_withCallingErrorHandler(
      run_part, &part,
      [](SEXP, void *data) -> SEXP {
        Run *r = static_cast<Run *>(data);
        quietly(call_closing, r);
        descriptors_back(r);
        return R_NilValue;
      },
      run);
}

// The scope's streams back: R's part (closing), then the descriptors
// (whatever the closing step does). Quiet (for the clean-up), the closing
// step's errors are dropped.
void put_back(Run *run, bool quiet) {
  if (quiet) {
    quietly(call_closing, run);
  } else {
    with_descriptors_back_on_error(call_closing, run);
  }
  descriptors_back(run);
}

// Sets up handler as a calling handler for conditions of class cls, as
// withCallingHandlers() sets up its own (R's .addCondHands), in effect
// until the frame of handlers it joins ends.
void add_calling_handler(const char *cls, SEXP handler, SEXP env) {
  PROTECT(handler);
  SEXP handlers = PROTECT(Rf_allocVector(VECSXP, 1));
  SET_VECTOR_ELT(handlers, 0, handler);
  SEXP add = PROTECT(Rf_lang2(
      Rf_install(".Internal"),
      Rf_lang6(Rf_install(".addCondHands"), Rf_mkString(cls), handlers, env, R_NilValue,
               Rf_ScalarLogical(TRUE))));
  Rf_eval(add, env);
  UNPROTECT(3);
}

// The step `step` of the run, if it has one, as a calling handler for
// conditions of class cls: step(condition, scope).
void add_scope_handler(const char *cls, Step step, const Run *run) {
  SEXP fn = named(run->steps, step);
  if (fn == R_NilValue) return;
  SEXP frame = PROTECT(R_NewEnv(R_BaseEnv, FALSE, 2));
  Rf_defineVar(Rf_install("step"), fn, frame);
  Rf_defineVar(Rf_install("scope"), run->scope, frame);
  SEXP maker = PROTECT(Rf_lang3(
      Rf_install("function"), Rf_cons(R_MissingArg, R_NilValue),
      Rf_lang3(Rf_install("step"), Rf_install("condition"), Rf_install("scope"))));
  SET_TAG(CADR(maker), Rf_install("condition"));
  add_calling_handler(cls, Rf_eval(maker, frame), run->env);
  UNPROTECT(2);
}

// The code, forced in the caller's frame without a closure of ours in
// between, so that a condition raised by the code itself names the
// caller's call; and printed where it is visible.
SEXP run_code(void *data) {
  Run *run = static_cast<Run *>(data);
  // A capture's one handler of every condition (R/capture.R): what a
  // handler outside takes, leaving the capture, gets the output so far.
  add_scope_handler("condition", step_condition, run);
  // A scope that takes standard error takes the code's messages: a
  // calling handler of the scope's, before any outside it (knitr's, say),
  // set up as withCallingHandlers() sets its own, but without a closure
  // between the code and the caller's frame. It goes when the error
  // handler's frame of handlers ends, with the code.
  add_scope_handler("message", step_message, run);
  // A road's handler of interrupts, where it names one (a capture's
  // condition step handles them itself).
  add_scope_handler("interrupt", step_interrupted, run);
  SEXP code = PROTECT(Rf_install("code"));
  SEXP shown_call = PROTECT(Rf_lang2(Rf_install(".Internal"),
                                     Rf_lang2(Rf_install("withVisible"), code)));
  SEXP shown = PROTECT(Rf_eval(shown_call, run->env));
  if (run->print && Rf_asLogical(VECTOR_ELT(shown, 1)) == TRUE) {
    SEXP print_call = PROTECT(Rf_lang2(Rf_install("print"), VECTOR_ELT(shown, 0)));
    Rf_eval(print_call, run->env);
    UNPROTECT(1);
  }
  UNPROTECT(3);
  return shown;
}

// A calling handler: the error's own frames are still there. The streams
// are put back, and the failed step gives the condition with what was
// captured; it is raised again from here, interruptible as the caller
// was, so that handlers and debuggers outside see those frames.
SEXP on_error(SEXP condition, void *data) {
  Run *run = static_cast<Run *>(data);
  if (named(run->steps, step_failed) == R_NilValue) return R_NilValue;
  R_interrupts_suspended = TRUE;
  // The code's frames are still running: R's part leaves stand-ins for
  // their sinks (R/scope.R's scope_undivert()), taken off in let_go().
  Rf_defineVar(Rf_install("in_handler"), PROTECT(Rf_ScalarLogical(TRUE)), run->scope);
  UNPROTECT(1);
  put_back(run, false);
  SEXP augmented =
      PROTECT(call_step(run, step_failed, {condition, run->scope, status_of(run)}));
  R_interrupts_suspended = run->interruptible ? FALSE : TRUE;
  raise(augmented);
  UNPROTECT(1);
  return R_NilValue;
}

// The first half of every scope, for scope_run and scope_begin alike: R's
// part before (the open step), the descriptors, R's part after (the
// opened step). A failure to open the descriptors is kept in run->kept,
// for the unopened step once what was done is undone.
void set(Run *run) {
  call_step(run, step_open, {run->scope});
  run->opened = true;
  SEXP failure = scope_open(run->record, scope_field(run->scope, "targets"),
                            scope_field(run->scope, "echo"), scope_field(run->scope, "fallback"));
  if (failure != R_NilValue) {
    SET_VECTOR_ELT(run->kept, kept_failure, failure);
    return;
  }
  // A failure of R's part (a full sink stack, say) puts this scope's
  // streams back before it goes on: handlers of scopes around this one
  // put theirs back as it passes, and this scope's must come first.
  with_descriptors_back_on_error(call_opened, run);
}

bool unopened(const Run *run) { return VECTOR_ELT(run->kept, kept_failure) != R_NilValue; }

// The end of a scope that ran its course, for scope_run and scope_end
// alike: the streams back, then the close step, told what that came to
// (its value).
SEXP reset(Run *run) {
  put_back(run, false);
  return call_step(run, step_close, {run->scope, status_of(run)});
}

// What every scope comes to, however it ends. Nothing here may jump:
// errors are dropped (the one on its way, if any, is what the caller
// gets). After a jump out of the scope (one that the failed step has not
// seen), or a failure to open it, the streams are put back here, and the
// abandon step says what it has to. (A stream that could not be put back
// is tried once more.) Then every descriptor of the scope's own is let go,
// and the release step runs.
void let_go(Run *run, bool jump) {
  if (run->back && *slot(run->record, field::state) == 1) run->back = false;
  if (run->opened && !run->back) {
    put_back(run, true);
    if (jump) {
      quietly([](Run *r) { call_step(r, step_abandon, {r->scope, status_of(r)}); },
              run);
    }
  }
  // Stand-ins that R's part left for sinks of frames that were running
  // when the streams were put back (an error's handler): those frames have
  // unwound, what is left of them goes.
  if (Rf_isFunction(scope_field(run->scope, "standins_off"))) {
    quietly([](Run *r) {
      SEXP off = PROTECT(Rf_lang1(scope_field(r->scope, "standins_off")));
      Rf_eval(off, R_BaseEnv);
      UNPROTECT(1);
    }, run);
  }
  scope_release(run->record);
  if (named(run->steps, step_release) != R_NilValue) {
    quietly([](Run *r) { call_step(r, step_release, {r->scope}); }, run);
  }
}

SEXP run_body(void *data) {
  Run *run = static_cast<Run *>(data);
  set(run);
  if (unopened(run)) return R_NilValue;
  R_interrupts_suspended = run->interruptible ? FALSE : TRUE;
  SEXP shown = R_withCallingErrorHandler(run_code, run, on_error, run);
  SET_VECTOR_ELT(run->result, 0, VECTOR_ELT(shown, 0));
  SET_VECTOR_ELT(run->result, 1, VECTOR_ELT(shown, 1));
  R_interrupts_suspended = TRUE;
  SET_VECTOR_ELT(run->result, 2, reset(run));
  return R_NilValue;
}

void run_cleanup(void *data, Rboolean jump) {
  Run *run = static_cast<Run *>(data);
  R_interrupts_suspended = TRUE;
  let_go(run, jump);
  R_interrupts_suspended = run->interruptible ? FALSE : TRUE;
}

// A scope that outlives the call that begins it keeps what set() made,
// unless it failed or was left by a jump.
SEXP begin_body(void *data) {
  set(static_cast<Run *>(data));
  return R_NilValue;
}

void begin_cleanup(void *data, Rboolean jump) {
  Run *run = static_cast<Run *>(data);
  R_interrupts_suspended = TRUE;
  if (jump || unopened(run)) let_go(run, jump);
  R_interrupts_suspended = run->interruptible ? FALSE : TRUE;
}

// Its end, in a later call.
SEXP end_body(void *data) {
  reset(static_cast<Run *>(data));
  return R_NilValue;
}

// body and cleanup around run, as R_UnwindProtect runs them, with
// interrupts held off (the body lets them in where it runs the caller's
// code); then the unopened step, where the descriptors could not be
// opened: said in R's words, now that what was done is undone.
void drive(Run *run, SEXP (*body)(void *), void (*cleanup)(void *, Rboolean)) {
  SEXP cont = PROTECT(R_MakeUnwindCont());
  R_interrupts_suspended = TRUE;
  R_UnwindProtect(body, run, cleanup, run, cont);
  UNPROTECT(1);
  if (unopened(run)) call_step(run, step_unopened, {VECTOR_ELT(run->kept, kept_failure)});
}

} // namespace

// Runs the promise `code` of frame env in a scope (an environment made by
// R/scope.R's new_scope(), whose fields are read by name), with interrupts
// held off everywhere but while the code itself runs, so that no interrupt
// can come between a change and what undoes it. The descriptors are opened
// and put back here; steps are the R functions of the scope's road, called
// by name (see R/scope.R's scope_steps()). Returns list(value, visible,
// output), kept here as they come, where the collector sees them whatever
// happens. It is scope_begin(), the code, and scope_end() in one call.
SEXP scope_run(SEXP scope, SEXP env, SEXP steps, SEXP print) {
  const char *names[] = {"value", "visible", "output", ""};
  SEXP result = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP kept = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP record = PROTECT(scope_field(scope, "record"));
  Run run{scope, env, steps, Rf_asLogical(print) == TRUE, R_interrupts_suspended ? FALSE : TRUE,
          record, result, kept, false, false};
  drive(&run, run_body, run_cleanup);
  // An interrupt that came while the streams were put back is delivered
  // here, inside the call (as suspendInterrupts() delivers one), so that
  // the caller's tryCatch(interrupt = ) sees it.
  if (run.interruptible) R_CheckUserInterrupt();
  UNPROTECT(3);
  return result;
}

// Begins a scope that ends in a later call, scope_end() (with a
// function's frame, local_output_file(); with a notebook's evaluation):
// the same first half as scope_run's, with interrupts held off. NULL.
SEXP scope_begin(SEXP scope, SEXP steps) {
  SEXP kept = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP record = PROTECT(scope_field(scope, "record"));
  Run run{scope, R_NilValue, steps, false, R_interrupts_suspended ? FALSE : TRUE,
          record, R_NilValue, kept, false, false};
  drive(&run, begin_body, begin_cleanup);
  if (run.interruptible) R_CheckUserInterrupt();
  UNPROTECT(2);
  return R_NilValue;
}

// Ends a scope that scope_begin() began: the same second half as
// scope_run's, with interrupts held off. The error it raised (a stream
// that could not be put back, say), for the caller to raise again once
// interrupts are let in, or NULL. Does nothing the second time.
SEXP scope_end(SEXP scope, SEXP steps) {
  SEXP kept = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP record = PROTECT(scope_field(scope, "record"));
  Run run{scope, R_NilValue, steps, false, R_interrupts_suspended ? FALSE : TRUE,
          record, R_NilValue, kept, true, false};
  SEXP failure = R_tryCatchError(
      [](void *data) -> SEXP {
        drive(static_cast<Run *>(data), end_body, run_cleanup);
        return R_NilValue;
      },
      &run, [](SEXP condition, void *) -> SEXP { return condition; }, nullptr);
  R_interrupts_suspended = run.interruptible ? FALSE : TRUE;
  UNPROTECT(2);
  if (run.interruptible && failure == R_NilValue) R_CheckUserInterrupt();
  return failure;
}

// ---- reading a capture ----------------------------------------------------

namespace {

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
