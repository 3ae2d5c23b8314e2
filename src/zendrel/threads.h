#ifndef ZENDREL_THREADS_H
#define ZENDREL_THREADS_H

// What the threads of the package's library (drains, late output) share:
// how one is started, woken and taken out of its list. The lists are plain
// singly linked lists through the items themselves (item->next), so that
// no container of the standard library is instantiated: none of its
// template code ends up among the library's exported symbols. For the same
// reason a thread is a POSIX thread, not a std::thread: libstdc++'s
// constructor of std::thread (GCC 13 and later) takes the address of an
// inline function of its own, which the library would then export as a
// weak symbol, whatever the visibility it is built with.

#include "common/platform.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <new>

namespace zendrel {

// A thread of the library's, as start_thread() starts it; joined or
// detached once, as a std::thread is (unlike one, it may be destroyed
// while still joinable: a thread that detaches itself frees its item).
class Thread {
public:
  bool joinable() const { return started_; }
  void join() {
    pthread_join(handle_, nullptr);
    started_ = false;
  }
  void detach() {
    pthread_detach(handle_);
    started_ = false;
  }
  pthread_t native_handle() const { return handle_; }

private:
  template <typename T> friend int start_thread(Thread &, void (*)(T *), T *, const char *);
  pthread_t handle_{};
  bool started_ = false;
};

template <typename T> struct ThreadStart {
  void (*fn)(T *);
  T *item;
};

// What a new thread runs: fn(item), its start freed first (the thread may
// free its item, and with it its Thread, before fn returns).
template <typename T> void *thread_main(void *data) {
  ThreadStart<T> start = *static_cast<ThreadStart<T> *>(data);
  delete static_cast<ThreadStart<T> *>(data);
  start.fn(start.item);
  return nullptr;
}

// Starts fn(item) on thread, with every signal blocked there (R's handlers
// must run on R's thread, and a write to a reader that has gone fails with
// EPIPE instead of raising SIGPIPE), named so that a debugger or /proc
// tells it from R's own threads: 0, or -EAGAIN.
template <typename T> int start_thread(Thread &thread, void (*fn)(T *), T *item, const char *name) {
  ThreadStart<T> *start = new (std::nothrow) ThreadStart<T>{fn, item};
  if (start == nullptr) return -EAGAIN;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const int failed = pthread_create(&thread.handle_, nullptr, thread_main<T>, start);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (failed != 0) {
    delete start;
    return -EAGAIN;
  }
  thread.started_ = true;
#if ZENDREL_LINUX
  pthread_setname_np(thread.native_handle(), name);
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
