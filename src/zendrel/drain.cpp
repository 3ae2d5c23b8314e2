// Drain threads (drain.h). Each has a second pipe of its own that only
// settle, stop and hand_over write to, so that a thread blocked waiting for
// output can be woken: 's' stops it, 'd' makes it drop the echo it holds
// back, 'h' makes it stop where it is for a helper process to go on.
//
// The registry is a plain singly linked list through the drains
// themselves (threads.h).

#include "zendrel/drain.h"

#include "common/fd_helpers.h"
#include "common/platform.h"
#include "zendrel/helper.h"
#include "zendrel/threads.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <new>

namespace zendrel {
namespace drain {
namespace {

constexpr int max_files = 4;
constexpr size_t chunk_size = size_t{1} << 16;
// A write of at most this much to a pipe that polls writable never blocks.
constexpr size_t pipe_page = 4096;

// How many bytes a pipe holds. Linux tells; elsewhere (macOS grows its
// pipes up to 64 KiB as they fill) 16 KiB is what every pipe takes at
// least, so an echo never waits on a pipe it takes for roomier.
int pipe_capacity(int fd) {
#if ZENDREL_LINUX
  const int size = fcntl(fd, F_GETPIPE_SZ);
  if (size > 0) return size;
#else
  (void)fd;
#endif
  return 16384;
}

struct Drain {
  Drain *next = nullptr;
  int id = 0;
  int read_fd = -1;
  int wake[2] = {-1, -1};
  int files[max_files] = {-1, -1, -1, -1};
  int file_count = 0;
  int echo = -1;
  bool echo_is_pipe = false;
  // Echo output its reader has not taken yet. Touched by the thread only.
  zendrel::ByteQueue held_echo;
  char *chunk = nullptr; // what a read takes, before the files and the echo
  // Output shown elsewhere (start()'s shown_elsewhere): the second pipe's
  // read end, and what it holds that the drain's pipe has not matched yet.
  // Touched by the thread only.
  int shown_fd = -1;
  zendrel::ByteQueue shown;
  zendrel::Thread thread;
  std::mutex m;
  std::condition_variable cv;
  // Under m: bytes read and passed to the files; bytes read but not yet in
  // the files; bytes the echo has passed on or dropped; of those, dropped.
  unsigned long long filed = 0;
  unsigned long long in_flight = 0;
  unsigned long long echoed = 0;
  unsigned long long lost = 0;
  unsigned long long lost_reported = 0;
  bool drop_requested = false;
  bool file_failed = false; // a file stopped taking output (a full disk)
  int echo_error = 0;       // errno of an echo write that failed otherwise
                            // than for a reader that has gone
  bool finished = false;
  // Under m: let go by its scope while a background child still held the
  // pipe (see let_go()); then in the orphans list (under orphans_mutex)
  // until the thread, ending, takes itself out and cleans up.
  bool orphaned = false;
  bool orphan_listed = false;
  // Under m: the files need nothing more (a capture already read).
  bool drop_files = false;
};

std::mutex registry_mutex;
Drain *registry = nullptr;
int next_id = 1;

// Drains their scopes have let go of (let_go()), which end by themselves.
// Lock order: a drain's m, then orphans_mutex.
std::mutex orphans_mutex;
Drain *orphans = nullptr;

void forget_orphan(Drain *d);

// With d->m held: d goes on running with nobody's scope (its thread cleans
// up after itself when the writers let go), listed among the orphans so
// that stop_all() still finds it.
void list_orphan(Drain *d) {
  d->orphaned = true;
  std::lock_guard<std::mutex> orphans_lock(orphans_mutex);
  d->next = orphans;
  orphans = d;
  d->orphan_listed = true;
}

size_t held(const Drain *d) { return d->held_echo.held(); }

void count_echoed(Drain *d, size_t n, bool dropped) {
  std::lock_guard<std::mutex> lock(d->m);
  d->echoed += n;
  if (dropped) d->lost += n;
  d->cv.notify_all();
}

// Keeps n bytes for the echo; what does not fit under the bound is
// dropped.
void hold_for_echo(Drain *d, const char *p, size_t n) {
  zendrel::ByteQueue &q = d->held_echo;
  const size_t room = echo_backlog_limit - q.held();
  const size_t keep = q.make_room(n < room ? n : room, chunk_size, SIZE_MAX);
  if (keep > 0) memcpy(q.data + q.end, p, keep);
  q.end += keep;
  if (keep < n) count_echoed(d, n - keep, true);
}

void drop_echo(Drain *d) {
  const size_t n = held(d);
  d->held_echo.clear();
  count_echoed(d, n, true);
}

// Most bytes shown elsewhere that wait for their copy in the drain's pipe
// (which follows at once); beyond it, they are let go (and may then be
// echoed as well).
constexpr size_t shown_limit = size_t{16} << 20;

// Takes what the second pipe holds (non-blocking), for the echo to leave
// out; at its end of file, the pipe is closed.
void take_shown(Drain *d) {
  zendrel::ByteQueue &q = d->shown;
  while (d->shown_fd != -1) {
    if (q.held() == 0) q.clear();
    if (q.make_room(1, pipe_page, shown_limit) == 0) {
      // At the limit: what waits is let go. Out of memory: read later.
      if (q.cap < shown_limit) return;
      q.clear();
    }
    const ssize_t got = read(d->shown_fd, q.data + q.end, q.cap - q.end);
    if (got > 0) {
      q.end += static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    close(d->shown_fd);
    d->shown_fd = -1;
  }
}

// Leaves out of chunk (in place) the bytes that match, in order, what was
// shown elsewhere: its new size.
size_t leave_out_shown(Drain *d, char *chunk, size_t size) {
  zendrel::ByteQueue &q = d->shown;
  if (q.held() == 0) return size;
  size_t kept = 0;
  for (size_t k = 0; k < size; ++k) {
    if (q.start < q.end && q.data[q.start] == chunk[k]) {
      ++q.start;
    } else {
      chunk[kept++] = chunk[k];
    }
  }
  return kept;
}

// Passes on as much held echo as the echo sink takes without blocking.
void echo_some(Drain *d) {
  size_t n = held(d);
  if (d->echo_is_pipe) {
    // Room in the pipe, less a page or two for partly filled buffers.
    int queued = 0, size = pipe_capacity(d->echo);
    if (ioctl(d->echo, FIONREAD, &queued) != 0) queued = size;
    const long room = static_cast<long>(size) - queued - 2 * static_cast<long>(pipe_page);
    const size_t limit = room > static_cast<long>(pipe_page) ? static_cast<size_t>(room) : pipe_page;
    if (n > limit) n = limit;
  } else if (n > chunk_size) {
    n = chunk_size;
  }
  zendrel::ByteQueue &q = d->held_echo;
  const ssize_t w = write(d->echo, q.data + q.start, n);
  if (w < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (w <= 0) {
    // A reader that has gone (EPIPE) is let go without a word: it wanted
    // no more. Any other failure (EIO, a full disk, ...) is said.
    const int err = w < 0 ? errno : EIO;
    if (err != EPIPE) {
      std::lock_guard<std::mutex> lock(d->m);
      if (d->echo_error == 0) d->echo_error = err;
    }
    close(d->echo);
    d->echo = -1;
    const size_t rest = held(d);
    q.clear();
    count_echoed(d, rest, false);
    return;
  }
  q.start += static_cast<size_t>(w);
  if (q.held() == 0) q.clear();
  count_echoed(d, static_cast<size_t>(w), false);
}

// What a wake byte asks: 's' to stop (also when the wake pipe fails), 'h'
// to be handed over (hand_over()), 'd' to drop the echo held back,
// for settle() (done here).
char on_wake(Drain *d) {
  char what = 's';
  if (read(d->wake[0], &what, 1) != 1) return 's';
  if (what != 'd') return what;
  drop_echo(d);
  std::lock_guard<std::mutex> lock(d->m);
  d->drop_requested = false;
  d->cv.notify_all();
  return what;
}

// Reads a chunk from the pipe: its size, 0 for nothing this time, -1 at
// the end. A read that fails otherwise takes nothing out of the pipe,
// which is not at its end: it is tried again a moment later (taken for
// the end, the pipe's read end would close and its writers die of
// SIGPIPE); one that goes on failing leaves the scope's end waiting for
// its bound, and said.
ssize_t read_chunk(Drain *d, char *chunk) {
  ssize_t got;
  {
    // Under the lock, with what it takes counted at once as in flight, so
    // that a count of what was written (sync(), settle()) never misses
    // bytes that are out of the pipe but not in the files yet. The read
    // does not block: poll said there is something (or the end).
    std::lock_guard<std::mutex> lock(d->m);
    got = read(d->read_fd, chunk, chunk_size);
    if (got > 0) d->in_flight = static_cast<unsigned long long>(got);
  }
  if (got > 0) return got;
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  if (got < 0) {
    usleep(1000);
    return 0;
  }
  return -1;
}

// Writes a chunk to every file that still takes output (a file that
// fails is closed and the failure noted), then counts it as filed.
void file_chunk(Drain *d, const char *chunk, size_t size) {
  bool drop_files;
  {
    std::lock_guard<std::mutex> lock(d->m);
    d->in_flight = size;
    drop_files = d->drop_files;
  }
  for (int k = 0; k < d->file_count; ++k) {
    if (d->files[k] == -1) continue;
    // What comes after its scope has read the capture is echoed only:
    // nothing is kept for nobody.
    const bool failed = !drop_files && zendrel::write_all(d->files[k], reinterpret_cast<const uint8_t *>(chunk), size) != 0;
    if (drop_files || failed) {
      close(d->files[k]);
      d->files[k] = -1;
    }
    if (failed) {
      std::lock_guard<std::mutex> lock(d->m);
      d->file_failed = true;
    }
  }
  std::lock_guard<std::mutex> lock(d->m);
  d->filed += size;
  d->in_flight = 0;
  d->cv.notify_all();
}

// The end of a thread: its memory freed and its descriptors closed, under
// the lock, so that settle() never asks a closed (or reused) descriptor
// how much it holds, and written_from_here() never looks at one while it
// closes. A drain its scope let go of cleans up after itself: nobody will
// join it, and its wake pipe would stay open until the next scope.
void finish(Drain *d) {
  free(d->chunk);
  d->chunk = nullptr;
  d->shown.free_memory();
  if (d->shown_fd != -1) close(d->shown_fd);
  d->shown_fd = -1;
  d->held_echo.free_memory();
  bool orphaned;
  {
    std::lock_guard<std::mutex> lock(d->m);
    for (int k = 0; k < d->file_count; ++k) {
      if (d->files[k] != -1) close(d->files[k]);
    }
    if (d->echo != -1) close(d->echo);
    close(d->read_fd);
    d->read_fd = -1;
    d->finished = true;
    orphaned = d->orphaned;
    d->cv.notify_all();
  }
  if (orphaned) forget_orphan(d);
}

// The loop of a drain: waits for output, a wake byte or room in the
// echo; files each chunk, then passes it on to the echo; returns at the
// pipe's end once the echo is passed on, on 's', or on 'h' (true: the
// drain is to be handed over, everything it holds left as it is).
bool pass_through(Drain *d) {
  bool eof = d->chunk == nullptr;
  for (;;) {
    pollfd fds[4];
    int n = 0, at_read = -1, at_echo = -1, at_shown = -1;
    if (!eof) {
      fds[n] = {d->read_fd, POLLIN, 0};
      at_read = n++;
    }
    const int at_wake = n;
    fds[n++] = {d->wake[0], POLLIN, 0};
    if (d->echo != -1 && held(d) > 0) {
      fds[n] = {d->echo, POLLOUT, 0};
      at_echo = n++;
    }
    if (d->shown_fd != -1 && !eof) {
      fds[n] = {d->shown_fd, POLLIN, 0};
      at_shown = n++;
    }
    if (eof && at_echo < 0) return false;
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      // Never taken for the end: the writers would lose what they write
      // next (and get SIGPIPE). EINTR, or a lack of memory that passes.
      if (errno != EINTR) usleep(1000);
      continue;
    }
    if (at_shown >= 0 && fds[at_shown].revents != 0) take_shown(d);
    if (fds[at_wake].revents != 0) {
      const char what = on_wake(d);
      if (what == 'h') return true;
      if (what == 's') return false;
      continue;
    }
    if (at_echo >= 0 && fds[at_echo].revents != 0) echo_some(d);
    if (at_read < 0 || fds[at_read].revents == 0) continue;
    const ssize_t got = read_chunk(d, d->chunk);
    if (got < 0) eof = true;
    if (got <= 0) continue;
    const size_t size = static_cast<size_t>(got);
    file_chunk(d, d->chunk, size);
    if (d->echo != -1) {
      // What was shown elsewhere went to the second pipe before it came
      // here: all of it is there to leave out.
      take_shown(d);
      const size_t echoed = leave_out_shown(d, d->chunk, size);
      count_echoed(d, size - echoed, false);
      hold_for_echo(d, d->chunk, echoed);
    } else {
      count_echoed(d, size, false);
    }
  }
}

// A drain handed over ends without finish(): its buffers and descriptors
// are the helper's now.
void run(Drain *d) {
  if (d->chunk == nullptr) d->chunk = static_cast<char *>(malloc(chunk_size));
  if (d->chunk == nullptr) {
    std::lock_guard<std::mutex> lock(d->m);
    d->file_failed = true;
  }
  if (!pass_through(d)) finish(d);
}

void destroy(Drain *d) {
  if (d->thread.joinable()) d->thread.join();
  if (d->wake[0] != -1) close(d->wake[0]);
  if (d->wake[1] != -1) close(d->wake[1]);
  delete d;
}

void forget_orphan(Drain *d) {
  {
    std::lock_guard<std::mutex> lock(orphans_mutex);
    // Taken by stop_all() already: it joins and destroys this drain.
    if (!d->orphan_listed) return;
    zendrel::take_out(orphans, [d](const Drain *at) { return at == d; });
    d->orphan_listed = false;
  }
  d->thread.detach();
  close(d->wake[0]);
  close(d->wake[1]);
  delete d;
}

void nudge(Drain *d, char what) { zendrel::wake_thread(d->wake[1], what); }

// Joins the threads that have ended. The caller holds registry_mutex.
void reap() {
  for (Drain **at = &registry; *at != nullptr;) {
    Drain *d = *at;
    bool done;
    {
      std::lock_guard<std::mutex> lock(d->m);
      done = d->finished;
    }
    if (done) {
      *at = d->next;
      destroy(d);
    } else {
      at = &d->next;
    }
  }
}

// A new drain that owns files and echo; nullptr (every descriptor given
// closed) if there are too many files or no memory.
Drain *adopt(const int *files, int count, int echo) {
  Drain *d = count >= 0 && count <= max_files ? new (std::nothrow) Drain : nullptr;
  if (d == nullptr) {
    for (int k = 0; k < count; ++k) close(files[k]);
    if (echo != -1) close(echo);
    return nullptr;
  }
  for (int k = 0; k < count; ++k) d->files[k] = files[k];
  d->file_count = count;
  d->echo = echo;
  struct stat st;
  d->echo_is_pipe = echo != -1 && fstat(echo, &st) == 0 && S_ISFIFO(st.st_mode);
  return d;
}

// The drain's pipe (its read end kept, its write end in *write_fd) and its
// wake pipe, each end close-on-exec and 3 or more: 0, or -errno with what
// was made left for discard() (and *write_fd for the caller) to close.
int open_pipes(Drain *d, int *write_fd) {
  int data[2];
  int rc = zendrel::pipe_cloexec(data);
  if (rc != 0) return rc;
  d->read_fd = data[0];
  *write_fd = data[1];
  return zendrel::pipe_cloexec(d->wake);
}

// The second pipe of output shown elsewhere: its read end kept (not
// blocking), its write end in *shown_fd; 0, or -errno with nothing made.
int open_shown_pipe(Drain *d, int *shown_fd) {
  int shown[2];
  const int rc = zendrel::reader_pipe(shown);
  if (rc != 0) return rc;
  d->shown_fd = shown[0];
  *shown_fd = shown[1];
  return 0;
}

// A drain whose thread never started, and every descriptor it holds.
void discard(Drain *d) {
  for (int k = 0; k < d->file_count; ++k) {
    if (d->files[k] != -1) close(d->files[k]);
  }
  for (int fd : {d->echo, d->read_fd, d->wake[0], d->wake[1], d->shown_fd}) {
    if (fd != -1) close(fd);
  }
  delete d;
}

Drain *find(int id) {
  std::lock_guard<std::mutex> registry_lock(registry_mutex);
  return zendrel::find_in(registry, [id](const Drain *d) { return d->id == id; });
}

// The drain of id taken out of the registry (under registry_mutex), or
// nullptr if none is listed.
Drain *unregister(int id) {
  return zendrel::take_out(registry, [id](const Drain *d) { return d->id == id; });
}

} // namespace

Started start(const int *files, int count, int echo, bool shown_elsewhere) {
  // From here on the drain owns the descriptors given, and every failure
  // takes one road out: discard(), which closes what the drain holds.
  Drain *d = adopt(files, count, echo);
  if (d == nullptr) return Started{-1, -1, count > max_files || count < 0 ? -EINVAL : -ENOMEM, -1};
  std::lock_guard<std::mutex> registry_lock(registry_mutex);
  reap();
  int write_fd = -1, shown_fd = -1;
  int err = open_pipes(d, &write_fd);
  if (err == 0 && shown_elsewhere) err = open_shown_pipe(d, &shown_fd);
  if (err == 0) err = zendrel::start_thread(d->thread, run, d, "zendrel-drain");
  if (err != 0) {
    for (int fd : {write_fd, shown_fd}) {
      if (fd != -1) close(fd);
    }
    discard(d);
    return Started{-1, -1, err, -1};
  }
  d->id = next_id++;
  d->next = registry;
  registry = d;
  return Started{d->id, write_fd, 0, shown_fd};
}

bool sync(int id, int timeout_ms, bool echoed_too) {
  Drain *d = find(id);
  if (d == nullptr) return false;
  std::unique_lock<std::mutex> lock(d->m);
  if (d->finished) return !d->file_failed;
  int queued = 0;
  if (ioctl(d->read_fd, FIONREAD, &queued) != 0) queued = 0;
  const unsigned long long target = d->filed + d->in_flight + static_cast<unsigned long long>(queued);
  // Without an echo, or with one that has stopped (its reader gone),
  // what is filed or dropped is counted as passed on: the wait ends with
  // the files.
  const bool done = d->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return d->finished || (d->filed >= target && (!echoed_too || d->echoed >= target));
  });
  return done && !d->file_failed;
}

void sync_all(int timeout_ms) {
  int ids[16];
  int n = 0;
  {
    std::lock_guard<std::mutex> registry_lock(registry_mutex);
    for (Drain *d = registry; d != nullptr && n < 16; d = d->next) ids[n++] = d->id;
  }
  for (int k = 0; k < n; ++k) sync(ids[k], timeout_ms);
}

Settled settle(int id, int timeout_ms) {
  Drain *d = find(id);
  if (d == nullptr) return Settled{false, 0, false, false, 0};
  // Only the calling thread removes drains from the registry (R calls one
  // at a time), so d stays valid here.
  Settled result{true, 0, true, false, 0};
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  {
    std::unique_lock<std::mutex> lock(d->m);
    if (!d->finished) {
      int queued = 0;
      if (ioctl(d->read_fd, FIONREAD, &queued) != 0) queued = 0;
      const unsigned long long target =
          d->filed + d->in_flight + static_cast<unsigned long long>(queued);
      // The files first: they never wait for anyone.
      result.complete = d->cv.wait_until(
          lock, deadline, [&] { return d->finished || d->filed >= target; });
      // Then the echo, with what is left of the time.
      const bool echoed = d->cv.wait_until(
          lock, deadline, [&] { return d->finished || d->echoed >= target; });
      if (!echoed) {
        d->drop_requested = true;
        nudge(d, 'd');
        d->cv.wait_for(lock, std::chrono::seconds(1),
                       [&] { return d->finished || !d->drop_requested; });
      }
      // Every writer gone (this process has let go of its write ends),
      // the pipe hangs up: what is left in it (written after the count
      // above by a writer that has ended since) is read to its end. A
      // writer that is still there (a background child) holds it open:
      // the caller hands the rest to a relay.
      if (result.complete && !d->finished) {
        pollfd hup{d->read_fd, 0, 0};
        const bool hung_up = poll(&hup, 1, 0) == 1 && (hup.revents & POLLHUP) != 0;
        if (hung_up) {
          if (!d->cv.wait_until(lock, deadline, [&] { return d->finished; })) {
            d->drop_requested = true;
            nudge(d, 'd');
            d->cv.wait_for(lock, std::chrono::seconds(1), [&] { return d->finished; });
          }
        } else {
          result.held_elsewhere = true;
        }
      }
    }
    result.echo_error = d->echo_error;
    d->echo_error = 0;
    if (d->file_failed) result.complete = false;
    result.lost = d->lost - d->lost_reported;
    d->lost_reported = d->lost;
  }
  std::lock_guard<std::mutex> registry_lock(registry_mutex);
  reap();
  return result;
}

void let_go(int id, bool drop_files) {
  Drain *d = nullptr;
  {
    std::lock_guard<std::mutex> registry_lock(registry_mutex);
    d = unregister(id);
  }
  if (d == nullptr) return;
  bool finished;
  {
    std::lock_guard<std::mutex> lock(d->m);
    finished = d->finished;
    if (!finished) {
      d->drop_files = drop_files;
      list_orphan(d);
    }
  }
  if (finished) destroy(d);
}

void stop(int id) {
  std::lock_guard<std::mutex> registry_lock(registry_mutex);
  Drain *d = unregister(id);
  if (d == nullptr) return;
  nudge(d, 's');
  destroy(d);
}

bool written_from_here(int id) {
  Drain *d = find(id);
  if (d == nullptr) return false;
  struct stat pipe_st;
  std::lock_guard<std::mutex> lock(d->m);
  if (d->finished || fstat(d->read_fd, &pipe_st) != 0) return false;
  bool found = false;
  zendrel::each_open_fd([&](int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return true;
    found = zendrel::same_file(st, pipe_st) && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY;
    return !found;
  });
  return found;
}

int running() {
  std::lock_guard<std::mutex> registry_lock(registry_mutex);
  reap();
  int n = 0;
  for (Drain *d = registry; d != nullptr; d = d->next) ++n;
  std::lock_guard<std::mutex> orphans_lock(orphans_mutex);
  for (Drain *d = orphans; d != nullptr; d = d->next) ++n;
  return n;
}

namespace {

// The drains let go of by their scopes, taken out of the list (threads.h),
// each nudged with `what`, joined, given to then(d), and destroyed.
template <typename Then> void stop_orphans(char what, Then then) {
  zendrel::take_all(orphans_mutex, orphans, &Drain::orphan_listed, [&](Drain *d) {
    nudge(d, what);
    if (d->thread.joinable()) d->thread.join();
    then(d);
    destroy(d);
  });
}

} // namespace

namespace {

// Passes on, waiting for room, what the echo holds back: at a drain's
// hand-over to the relay, for bytes the thread read after the scope's
// count (the rest the scope waited for, or dropped). Gives up on a
// reader that takes nothing for a second.
void flush_echo(Drain *d) {
  while (d->echo != -1 && held(d) > 0) {
    pollfd out{d->echo, POLLOUT, 0};
    const int ready = poll(&out, 1, 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      drop_echo(d);
      return;
    }
    echo_some(d);
  }
}

} // namespace

int adopt_pipe(int read_fd, int file, int echo) {
  int files[1] = {file};
  Drain *d = adopt(files, file >= 0 ? 1 : 0, echo);
  if (d == nullptr) {
    close(read_fd);
    return -ENOMEM;
  }
  d->read_fd = read_fd;
  std::lock_guard<std::mutex> registry_lock(registry_mutex);
  int err = zendrel::pipe_cloexec(d->wake);
  if (err == 0) err = zendrel::start_thread(d->thread, run, d, "zendrel-drain");
  if (err != 0) {
    discard(d);
    return err;
  }
  d->id = next_id++;
  std::lock_guard<std::mutex> lock(d->m);
  list_orphan(d);
  return 0;
}

int relay(int id, bool drop_files, int stream) {
  Drain *d = nullptr;
  {
    std::lock_guard<std::mutex> registry_lock(registry_mutex);
    d = unregister(id);
  }
  if (d == nullptr) return -EINVAL;
  // The thread stops where it is, everything it holds left as it is
  // (what it read is in the files and the echo's buffer).
  nudge(d, 'h');
  if (d->thread.joinable()) d->thread.join();
  if (d->finished) {
    destroy(d);
    return 0;
  }
  flush_echo(d);
  int to[2];
  int n = 0;
  if (!drop_files) {
    for (int k = 0; k < d->file_count && n < 2; ++k) {
      if (d->files[k] != -1) to[n++] = d->files[k];
    }
  }
  if (d->echo != -1 && n < 2) {
    to[n++] = d->echo;
  } else if (drop_files && stream >= 0 && n < 2) {
    to[n++] = stream;
  }
  const int err = spawn_relay(d->read_fd, to, n);
  if (err == 0) {
    finish(d);
    destroy(d);
    return 0;
  }
  // No relay (no process to be had, the program missing): the thread goes
  // on, until the writers let go or this process ends.
  {
    std::lock_guard<std::mutex> lock(d->m);
    d->drop_files = drop_files;
  }
  if (drop_files && d->echo == -1 && stream >= 0) d->echo = zendrel::private_copy(stream);
  if (d->echo < 0) d->echo = -1;
  const int started = zendrel::start_thread(d->thread, run, d, "zendrel-drain");
  if (started != 0) {
    finish(d);
    destroy(d);
    return err;
  }
  const int fallback = -err;
  {
    std::lock_guard<std::mutex> lock(d->m);
    list_orphan(d);
  }
  return fallback;
}

void stop_all() {
  std::lock_guard<std::mutex> registry_lock(registry_mutex);
  for (Drain *d = registry; d != nullptr; d = d->next) nudge(d, 's');
  while (registry != nullptr) {
    Drain *d = registry;
    registry = d->next;
    destroy(d);
  }
  stop_orphans('s', [](Drain *) {});
}

} // namespace drain
} // namespace zendrel
