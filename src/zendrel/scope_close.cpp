// Closing a scope's descriptors (R/scope.R; called by the driver,
// scope_run.cpp): the streams put back, innermost scope first whatever
// order the ends come in; the drains and the collector waited for until
// they took what was written; what a background child still writes
// handed to the relay (helper.h); the scope's own descriptors let go.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd_helpers.h"
#include "zendrel/collect.h"
#include "zendrel/drain.h"
#include "zendrel/helper.h"
#include "zendrel/routines.h"
#include "zendrel/scope_record.h"
#include "zendrel/seam.h"

namespace drain = zendrel::drain;

namespace {

namespace field = zendrel::seam::field;
using zendrel::scope::slot;

// Puts back the streams a scope saved (standard error first; a stream that
// was closed is closed again): 0, or -errno of a stream that could not be
// put back. Each dup2 is tried a few times (Linux's dup2 can fail with
// EBUSY while another thread opens a file); a copy that could not be put
// back is kept, and a later call tries again, so that the old stream is
// never lost.
int put_back_streams(SEXP record) {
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
struct NotBack {
  SEXP record;
  bool ended; // its end has come (an end that could not put it back)
};
NotBack *not_back = nullptr;
size_t not_back_count = 0, not_back_capacity = 0;

// Where record is among the scopes not back yet, or -1.
long not_back_at(SEXP record) {
  for (size_t i = not_back_count; i-- > 0;) {
    if (not_back[i].record == record) return static_cast<long>(i);
  }
  return -1;
}

// Scope i's streams back (tried twice: its copies are kept): 0 or -errno.
int put_back_noted(size_t i) {
  int err = put_back_streams(not_back[i].record);
  if (err != 0) err = put_back_streams(not_back[i].record);
  return err;
}

// Forgets the scopes whose streams are back.
void forget_put_back() {
  size_t kept = 0;
  for (size_t i = 0; i < not_back_count; ++i) {
    if (*slot(not_back[i].record, field::state) == 1) {
      not_back[kept++] = not_back[i];
    } else {
      R_ReleaseObject(not_back[i].record);
    }
  }
  not_back_count = kept;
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
  const long at = not_back_at(record);
  if (at < 0) {
    int err = put_back_streams(record);
    if (err != 0) err = put_back_streams(record);
    return PutBack{err, 0};
  }
  const size_t i = static_cast<size_t>(at);
  not_back[i].ended = true;
  PutBack result{0, 0};
  for (size_t j = not_back_count; j-- > i && result.error == 0;) {
    result.error = put_back_noted(j);
  }
  for (size_t k = i; result.error == 0 && k-- > 0 && not_back[k].ended;) {
    result.earlier = put_back_noted(k);
    if (result.earlier != 0) break;
  }
  forget_put_back();
  return result;
}

// A scope let go of: if its streams are not back, its end has come all
// the same (the next scope's end tries again).
void end_noted(SEXP record) {
  const long at = not_back_at(record);
  if (at >= 0) not_back[at].ended = true;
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
  const bool capture = *slot(record, field::capture) != -1;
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
    const bool capture = *slot(record, field::capture) != -1;
    if (!settled.known || !settled.held_elsewhere) {
      // Ended, or (a file that could not take it all in time) going on
      // by itself until it has.
      drain::let_go(*id, capture);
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

// Notes a scope that is about to reroute a stream. Called before anything
// changes: R_PreserveObject may raise. Where no room can be made, the scope
// is not noted and is put back on its own, as it comes.
void zendrel::scope::note_not_back(SEXP record) {
  if (not_back_count == not_back_capacity) {
    const size_t capacity = not_back_capacity == 0 ? 16 : 2 * not_back_capacity;
    void *grown = realloc(not_back, capacity * sizeof(NotBack));
    if (grown == nullptr) return;
    not_back = static_cast<NotBack *>(grown);
    not_back_capacity = capacity;
  }
  R_PreserveObject(record);
  not_back[not_back_count++] = NotBack{record, false};
}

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

// C stdio flushed, then waits (at most timeout_ms) until the echo of each of
// the scope's drains has passed on what was written to its streams so far:
// before R writes to a stream the scope does not take (a message while
// only standard output is echoed), so that the console keeps the order in
// which the two were written. Drains without echo are not waited for.
// Whether every echo caught up in time.
SEXP scope_sync_echo(SEXP record, SEXP timeout_ms) {
  fflush(nullptr);
  const int ms = Rf_asInteger(timeout_ms);
  bool caught_up = true;
  for (int s = 0; s < 2; ++s) {
    const int id = *slot(record, s == 0 ? field::drain_stdout : field::drain_stderr);
    if (id > 0 && !drain::sync(id, ms, true)) caught_up = false;
  }
  return Rf_ScalarLogical(caught_up);
}

// Puts back the streams a scope saved (tried twice), after those of every
// scope opened after it (see put_back_in_order), then settles its drains.
// Returns c(error = -errno of a stream that could not be put back or 0,
// lost = bytes the echo could not pass on in time, incomplete = 1 if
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
SEXP scope_let_go(SEXP record) {
  end_noted(record);
  for (int k = 0; k < 2; ++k) {
    int *file = slot(record, k == 0 ? field::capture : field::capture_apart);
    if (*file >= 0) close(*file);
    *file = -1;
  }
  return R_NilValue;
}

