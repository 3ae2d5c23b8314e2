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
#include <thread>

namespace zendrel {

// Starts fn(item) on thread, with every signal blocked there (R's handlers
// must run on R's thread, and a write to a reader that has gone fails with
// EPIPE instead of raising SIGPIPE), named so that a debugger or /proc
// tells it from R's own threads: 0, or -EAGAIN.
template <typename T> int start_thread(std::thread &thread, void (*fn)(T *), T *item, const char *name) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int err = 0;
  try {
    thread = std::thread(fn, item);
  } catch (...) {
    err = -EAGAIN;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
#if ZENDREL_LINUX
  if (err == 0) pthread_setname_np(thread.native_handle(), name);
#else
  // macOS names only the calling thread, and the BSDs spell it otherwise:
  // the name is a convenience for debuggers, so it is left out there.
  (void)name;
#endif
  return err;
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
