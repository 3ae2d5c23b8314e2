#ifndef ZENDREL_THREADS_H
#define ZENDREL_THREADS_H

// What the threads of the package's library (drains, the collector)
// share: how one is started and woken, the pipe it reads, its lists, and
// the byte queues it keeps. The lists are plain singly linked lists
// through the items themselves (item->next), so that no container of the
// standard library is instantiated: none of its template code ends up
// among the library's exported symbols.

#include "common/fd_helpers.h"
#include "common/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <new>

namespace zendrel {

// A thread of the library: a plain POSIX thread, as std::thread's own
// inline code would be exported from the library (GCC 14's libstdc++
// emits it with default visibility).
struct Thread {
  pthread_t id;
  bool started = false;
  bool joinable() const { return started; }
  void join() {
    if (started) pthread_join(id, nullptr);
    started = false;
  }
  void detach() {
    if (started) pthread_detach(id);
    started = false;
  }
};

template <typename T> struct ThreadStart {
  void (*fn)(T *);
  T *item;
};

template <typename T> void *thread_main(void *data) {
  ThreadStart<T> start = *static_cast<ThreadStart<T> *>(data);
  delete static_cast<ThreadStart<T> *>(data);
  start.fn(start.item);
  return nullptr;
}

// Starts fn(item) on thread, with every signal blocked there (R's handlers
// must run on R's thread, and a write to a reader that has gone fails with
// EPIPE instead of raising SIGPIPE), named so that a debugger or /proc
// tells it from R's own threads: 0, or -errno (-EAGAIN, -ENOMEM).
template <typename T> int start_thread(Thread &thread, void (*fn)(T *), T *item, const char *name) {
  ThreadStart<T> *start = new (std::nothrow) ThreadStart<T>{fn, item};
  if (start == nullptr) return -ENOMEM;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const int rc = pthread_create(&thread.id, nullptr, thread_main<T>, start);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) {
    delete start;
    return -rc;
  }
  thread.started = true;
#if ZENDREL_LINUX
  pthread_setname_np(thread.id, name);
#else
  // macOS names only the calling thread, and the BSDs spell it otherwise:
  // the name is a convenience for debuggers, so it is left out there.
  (void)name;
#endif
  return 0;
}

// Writes the byte `what` to a thread's wake pipe.
inline void wake_thread(int wake_fd, char what) {
  while (write(wake_fd, &what, 1) < 0 && errno == EINTR) {
  }
}

// A pipe for a thread to read: both ends close-on-exec and 3 or more (as
// pipe_cloexec makes them), the read end not blocking (a read after
// another reader took the bytes returns at once), the write end blocking,
// as its writers expect of any file. 0, or -errno with nothing left open.
inline int reader_pipe(int fds[2]) {
  int rc = pipe_cloexec(fds, false);
  if (rc != 0) return rc;
  // A new pipe's read end has no other flag to keep.
  if (fcntl(fds[0], F_SETFL, O_NONBLOCK) == -1) {
    rc = -errno;
    close(fds[0]);
    close(fds[1]);
  }
  return rc;
}

// The first item of a list for which match(item) holds, taken out of it
// (the caller holds the list's lock), or nullptr.
template <typename T, typename Match> T *take_out(T *&list, Match match) {
  for (T **at = &list; *at != nullptr; at = &(*at)->next) {
    T *item = *at;
    if (match(item)) {
      *at = item->next;
      return item;
    }
  }
  return nullptr;
}

// The first item of a list for which match(item) holds, left in it, or
// nullptr.
template <typename T, typename Match> T *find_in(T *list, Match match) {
  for (T *item = list; item != nullptr; item = item->next) {
    if (match(item)) return item;
  }
  return nullptr;
}

// A queue of bytes, [start, end) of data, that grows as it needs.
struct ByteQueue {
  char *data = nullptr;
  size_t start = 0, end = 0, cap = 0;

  size_t held() const { return end - start; }
  void clear() { start = end = 0; }
  void free_memory() {
    free(data);
    data = nullptr;
    start = end = cap = 0;
  }
  // Room for n more bytes after end: what is held is moved to the front
  // first, then the queue grown, doubling from `first`, to at most
  // `limit`. The room there is now: less than n where memory or the limit
  // runs out.
  size_t make_room(size_t n, size_t first, size_t limit) {
    if (end + n <= cap) return n;
    if (start > 0) {
      if (held() > 0) memmove(data, data + start, held());
      end -= start;
      start = 0;
    }
    if (end + n > cap) {
      size_t want = cap == 0 ? first : cap;
      while (want < end + n && want < limit) want *= 2;
      if (want > cap) {
        char *grown = static_cast<char *>(realloc(data, want));
        if (grown != nullptr) {
          data = grown;
          cap = want;
        }
      }
    }
    return cap - end < n ? cap - end : n;
  }
};

// Every item of a list, taken out of it under its mutex, each marked as
// no longer listed (so that a thread that ends meanwhile leaves its item
// to the caller, who stops and joins it); for each, visit(item) after the
// lock is let go. visit may free the item: the next is read first.
template <typename T, typename Visit>
void take_all(std::mutex &m, T *&list, bool T::*listed, Visit visit) {
  T *taken;
  {
    std::lock_guard<std::mutex> lock(m);
    taken = list;
    list = nullptr;
    for (T *item = taken; item != nullptr; item = item->next) item->*listed = false;
  }
  while (taken != nullptr) {
    T *item = taken;
    taken = item->next;
    visit(item);
  }
}

} // namespace zendrel

#endif
