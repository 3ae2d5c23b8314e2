// Drain threads (drain.h). Each has a second pipe of its own that only
// stop_all writes to, so that a thread blocked waiting for output can be
// woken and joined.

#include "drain.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <new>
#include <thread>

namespace zendrel {
namespace drain {
namespace {

constexpr int max_sinks = 4;

struct Drain {
  int id = 0;
  int read_fd = -1;
  int wake[2] = {-1, -1};
  // At most max_sinks; a fixed array, so that no container of the
  // standard library is instantiated here (its code would be exported).
  int sinks[max_sinks] = {-1, -1, -1, -1};
  int sink_count = 0;
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  // Bytes written to every sink, and bytes read but not yet written.
  unsigned long long forwarded = 0;
  unsigned long long in_flight = 0;
  bool finished = false;
};

constexpr int end_of_file_grace_ms = 200;

std::mutex registry_mutex;
std::list<Drain *> registry;
int next_id = 1;

void write_all(int &fd, const char *p, size_t n) {
  while (n > 0 && fd != -1) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A sink that fails (a reader that has gone) is let go; the others
      // still get everything.
      close(fd);
      fd = -1;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void run(Drain *d) {
  constexpr size_t buffer_size = 1 << 16;
  char *buffer = static_cast<char *>(malloc(buffer_size));
  for (;;) {
    pollfd fds[2] = {{d->read_fd, POLLIN, 0}, {d->wake[0], POLLIN, 0}};
    const int ready = poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    const ssize_t n = buffer == nullptr ? -1 : read(d->read_fd, buffer, buffer_size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    {
      std::lock_guard<std::mutex> lock(d->m);
      d->in_flight = static_cast<unsigned long long>(n);
    }
    for (int k = 0; k < d->sink_count; ++k) {
      write_all(d->sinks[k], buffer, static_cast<size_t>(n));
    }
    std::lock_guard<std::mutex> lock(d->m);
    d->forwarded += static_cast<unsigned long long>(n);
    d->in_flight = 0;
    d->cv.notify_all();
  }
  free(buffer);
  for (int k = 0; k < d->sink_count; ++k) {
    if (d->sinks[k] != -1) close(d->sinks[k]);
  }
  // Closed under the lock, so that settle() never asks a closed (or
  // reused) descriptor how much it holds.
  std::lock_guard<std::mutex> lock(d->m);
  close(d->read_fd);
  d->read_fd = -1;
  d->finished = true;
  d->cv.notify_all();
}

void destroy(Drain *d) {
  if (d->thread.joinable()) d->thread.join();
  if (d->wake[0] != -1) close(d->wake[0]);
  if (d->wake[1] != -1) close(d->wake[1]);
  delete d;
}

// Joins the threads that have ended. The caller holds registry_mutex.
void reap() {
  for (auto it = registry.begin(); it != registry.end();) {
    Drain *d = *it;
    bool done;
    {
      std::lock_guard<std::mutex> lock(d->m);
      done = d->finished;
    }
    if (done) {
      destroy(d);
      it = registry.erase(it);
    } else {
      ++it;
    }
  }
}

} // namespace

Started start(const int *sinks, int count) {
  auto fail = [&](int err) {
    for (int k = 0; k < count; ++k) close(sinks[k]);
    return Started{-1, -1, err};
  };
  if (count > max_sinks) return fail(EINVAL);
  std::lock_guard<std::mutex> registry_lock(registry_mutex);
  reap();
  Drain *d = new (std::nothrow) Drain;
  if (d == nullptr) return fail(ENOMEM);
  int data[2];
  if (pipe2(data, O_CLOEXEC) != 0) {
    const int err = errno;
    delete d;
    return fail(err);
  }
  if (pipe2(d->wake, O_CLOEXEC) != 0) {
    const int err = errno;
    close(data[0]);
    close(data[1]);
    delete d;
    return fail(err);
  }
  d->read_fd = data[0];
  for (int k = 0; k < count; ++k) d->sinks[k] = sinks[k];
  d->sink_count = count;
  // The thread starts with every signal blocked, so that none is handled
  // on it (R's handlers must run on R's thread) and a write to a reader
  // that has gone fails with EPIPE instead of raising SIGPIPE.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    d->thread = std::thread(run, d);
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(data[0]);
    close(data[1]);
    d->sink_count = 0;
    destroy(d);
    return fail(EAGAIN);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  d->id = next_id++;
  registry.push_back(d);
  return Started{d->id, data[1], 0};
}

bool settle(int id, int timeout_ms) {
  Drain *d = nullptr;
  {
    std::lock_guard<std::mutex> registry_lock(registry_mutex);
    for (Drain *e : registry) {
      if (e->id == id) d = e;
    }
  }
  if (d == nullptr) return false;
  // Only the calling thread removes drains from the registry (R calls one
  // at a time), so d stays valid here.
  bool settled = true;
  {
    std::unique_lock<std::mutex> lock(d->m);
    if (!d->finished) {
      int queued = 0;
      if (ioctl(d->read_fd, FIONREAD, &queued) != 0) queued = 0;
      const unsigned long long target =
          d->forwarded + d->in_flight + static_cast<unsigned long long>(queued);
      settled = d->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return d->finished || d->forwarded >= target;
      });
      // Where no other process holds the pipe, end of file follows at
      // once: give it a moment, so that the thread is joined and its
      // descriptors are closed before the scope returns.
      d->cv.wait_for(lock, std::chrono::milliseconds(settled ? end_of_file_grace_ms : 0),
                     [&] { return d->finished; });
    }
  }
  std::lock_guard<std::mutex> registry_lock(registry_mutex);
  reap();
  return settled;
}

int running() {
  std::lock_guard<std::mutex> registry_lock(registry_mutex);
  reap();
  return static_cast<int>(registry.size());
}

void stop_all() {
  std::lock_guard<std::mutex> registry_lock(registry_mutex);
  for (Drain *d : registry) {
    const char byte = 0;
    while (write(d->wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  for (Drain *d : registry) destroy(d);
  registry.clear();
}

} // namespace drain
} // namespace zendrel
