#ifndef ZENDREL_THREADS_H
#define ZENDREL_THREADS_H

// What the threads of the package's library (drains, late output) share:
// how one is started, woken and taken out of its list. The lists are plain
// singly linked lists through the items themselves (item->next), so that
// no container of the standard library is instantiated: none of its
// template code ends up among the library's exported symbols.

#include "common/platform.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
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
