// Collectors (collect.h). One mutex guards the list and every collector's
// fields, and whoever reads a collector's pipe (the thread, or R's thread
// at sync() and end()) holds it while it reads a chunk and writes it to the
// file: the file gets the chunks in the order of the pipe. The pipes' read
// ends do not block, so a read after another reader took the bytes
// returns at once.

#include "zendrel/collect.h"

#include "common/fd_helpers.h"
#include "common/platform.h"
#include "zendrel/threads.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <mutex>
#include <new>

namespace zendrel {
namespace collect {
namespace {

constexpr size_t chunk_size = size_t{1} << 16;
// Most that end() reads beyond what the pipe held when it was called
// while a writer goes on writing: then the writer is a background child,
// and the rest is the relay's.
constexpr size_t end_extra = size_t{1} << 20;

struct Collector {
  Collector *next = nullptr;
  int id = 0;
  int read_fd = -1;
  int file = -1;
  bool eof = false;
  bool failed = false;
  // Reads of the pipe that failed (otherwise than for EINTR or EAGAIN).
  unsigned read_errors = 0;
};

std::mutex m;
Collector *list = nullptr;
int next_id = 1;
bool running = false;
bool stopping = false;
// The thread (threads.h), never joined at the process's exit.
zendrel::Thread server;
// The thread's, and R's thread's (sync(), end()).
char server_chunk[chunk_size];
char caller_chunk[chunk_size];

// Reads one chunk into the file: the bytes read, 0 for none now (EAGAIN,
// or a read that failed), -1 at the end of the pipe. A failed read takes
// nothing out of the pipe, and the pipe is not at its end: it is read
// again (were it taken for the end, nobody would read the pipe any more,
// and its writers would wait for ever once it is full). Under m.
ssize_t take_chunk(Collector *c, char *chunk) {
  if (c->eof) return -1;
  const ssize_t got = read(c->read_fd, chunk, chunk_size);
  if (got > 0) {
    if (!c->failed && zendrel::write_all(c->file, reinterpret_cast<const uint8_t *>(chunk),
                                         static_cast<size_t>(got)) != 0) {
      c->failed = true;
    }
    return got;
  }
  if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (got < 0) {
    ++c->read_errors;
    return 0;
  }
  c->eof = true;
  return -1;
}

// Everything the pipe holds now, into the file, but at most `limit` bytes
// (a writer may go on writing): whether the pipe reached its end. Under m.
bool take_all_now(Collector *c, char *chunk, size_t limit) {
  size_t taken = 0;
  for (;;) {
    const ssize_t got = take_chunk(c, chunk);
    if (got < 0) return true;
    if (got == 0) return false;
    taken += static_cast<size_t>(got);
    if (taken >= limit) return false;
  }
}

bool listed(const Collector *c) {
  return zendrel::find_in(list, [c](const Collector *at) { return at == c; }) != nullptr;
}

// How often the thread looks at the list for new collectors: a scope's
// pipe is looked at only from then on, so that a small capture, over in
// less than that, costs no wake-up of the thread at all (each write to a
// pipe it polls wakes it); a pipe that fills before waits at most this
// long. Nothing wakes it otherwise (it holds no descriptor of its own):
// with no collector for idle_ms it ends, and the next start() starts it
// again.
constexpr int look_ms = 2;
constexpr int idle_ms = 500;

void serve(Collector *) {
  pollfd *fds = nullptr;
  Collector **of = nullptr;
  size_t cap = 0;
  int idle_for = 0;
  for (;;) {
    size_t n = 0;
    int timeout = look_ms;
    {
      std::lock_guard<std::mutex> lock(m);
      idle_for = list != nullptr ? 0 : idle_for + look_ms;
      if (stopping || idle_for >= idle_ms) {
        running = false;
        break;
      }
      size_t want = 0;
      for (Collector *c = list; c != nullptr; c = c->next) ++want;
      if (want > cap) {
        pollfd *grown_fds = static_cast<pollfd *>(realloc(fds, want * sizeof *fds));
        if (grown_fds != nullptr) fds = grown_fds;
        Collector **grown_of = static_cast<Collector **>(realloc(of, want * sizeof *of));
        if (grown_of != nullptr) of = grown_of;
        if (grown_fds != nullptr && grown_of != nullptr) cap = want;
      }
      if (cap > 0) {
        for (Collector *c = list; c != nullptr && n < cap; c = c->next) {
          if (c->eof) continue;
          fds[n] = {c->read_fd, POLLIN, 0};
          of[n++] = c;
        }
      }
    }
    // A failure other than EINTR (no memory for the moment) is never the
    // end of anything: the pipes are read again in a moment.
    if (poll(fds, static_cast<nfds_t>(n), timeout) < 0) {
      if (errno != EINTR) usleep(1000);
      continue;
    }
    bool failed = false;
    {
      std::lock_guard<std::mutex> lock(m);
      for (size_t k = 0; k < n; ++k) {
        // A collector its scope ended meanwhile is gone from the list (its
        // descriptor may be another's now): never touched.
        if (fds[k].revents == 0 || !listed(of[k])) continue;
        const unsigned errors = of[k]->read_errors;
        take_chunk(of[k], server_chunk);
        failed = failed || of[k]->read_errors != errors;
      }
    }
    // A pipe that cannot be read just now is looked at again in a moment,
    // not at once (poll says it is readable).
    if (failed) usleep(1000);
  }
  free(fds);
  free(of);
}

// The thread, started with a collector when it is not running (and again
// in a forked child, which has none). 0, or -errno. Under m.
int ensure_server() {
  if (running) return 0;
  stopping = false;
  // One that ended by itself (idle) is joined first.
  server.join();
  const int rc = zendrel::start_thread<Collector>(server, serve, nullptr, "zendrel-collect");
  if (rc != 0) return rc;
  running = true;
  return 0;
}

// A fork has R's thread only: its collectors are its parent's (the pipes
// they read are the parent's to read), so the child starts with none, and
// with a thread of its own when it needs one.
void before_fork() { m.lock(); }
void after_fork_parent() { m.unlock(); }
void after_fork_child() {
  list = nullptr;
  // The thread is not in this process: its handle is let go of unused.
  server.started = false;
  running = false;
  m.unlock();
}

struct AtFork {
  AtFork() { pthread_atfork(before_fork, after_fork_parent, after_fork_child); }
};

Collector *find(int id) {
  return zendrel::find_in(list, [id](const Collector *c) { return c->id == id; });
}

} // namespace

Started start(int file) {
  static AtFork at_fork;
  (void)at_fork;
  Collector *c = new (std::nothrow) Collector;
  if (c == nullptr) {
    close(file);
    return Started{0, -1, -ENOMEM};
  }
  int fds[2];
  int rc = zendrel::reader_pipe(fds);
  if (rc != 0) {
    close(file);
    delete c;
    return Started{0, -1, rc};
  }
  c->read_fd = fds[0];
  c->file = file;
  std::lock_guard<std::mutex> lock(m);
  rc = ensure_server();
  if (rc != 0) {
    close(fds[0]);
    close(fds[1]);
    close(file);
    delete c;
    return Started{0, -1, rc};
  }
  c->id = -(next_id++);
  if (next_id == INT32_MAX) next_id = 1;
  c->next = list;
  list = c;
  return Started{c->id, fds[1], 0};
}

bool sync(int id) {
  std::lock_guard<std::mutex> lock(m);
  Collector *c = find(id);
  if (c == nullptr) return false;
  int queued = 0;
  if (ioctl(c->read_fd, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
  take_all_now(c, caller_chunk, static_cast<size_t>(queued) + end_extra);
  return !c->failed;
}

void sync_all() {
  std::lock_guard<std::mutex> lock(m);
  for (Collector *c = list; c != nullptr; c = c->next) take_all_now(c, caller_chunk, end_extra);
}

Ended end(int id) {
  Ended ended{false, false, false, -1, -1};
  Collector *c;
  {
    std::lock_guard<std::mutex> lock(m);
    c = zendrel::take_out(list, [id](const Collector *at) { return at->id == id; });
    if (c == nullptr) return ended;
    // Out of the list, under the lock: the thread, which checks, never
    // reads it again, and its chunk in progress is done.
  }
  ended.known = true;
  int queued = 0;
  if (ioctl(c->read_fd, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
  bool at_end = take_all_now(c, caller_chunk, static_cast<size_t>(queued) + end_extra);
  if (!at_end) {
    // Empty now: with no writer left the pipe has hung up (a writer that
    // ended after the count above wrote what it wrote before it did),
    // and is read to its end; else someone still holds it.
    pollfd hup{c->read_fd, POLLIN, 0};
    if (poll(&hup, 1, 0) == 1 && (hup.revents & POLLHUP) != 0) {
      at_end = take_all_now(c, caller_chunk, SIZE_MAX);
      // No writer left, yet not read to its end: its reads fail. What it
      // holds goes on with the pipe, and the file is said to be
      // incomplete.
      if (!at_end) c->failed = true;
    }
  }
  ended.complete = !c->failed;
  if (at_end) {
    close(c->read_fd);
    close(c->file);
  } else {
    ended.held_elsewhere = true;
    ended.read_fd = c->read_fd;
    ended.file = c->file;
  }
  delete c;
  return ended;
}

int count() {
  std::lock_guard<std::mutex> lock(m);
  int n = 0;
  for (Collector *c = list; c != nullptr; c = c->next) ++n;
  return n;
}

void stop() {
  {
    std::lock_guard<std::mutex> lock(m);
    if (!server.joinable()) return;
    stopping = true;
  }
  server.join();
}

} // namespace collect
} // namespace zendrel
