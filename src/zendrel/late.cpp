// Late output of background children (late.h). Each file someone else
// still holds gets a thread of its own (rare: only a child that outlives
// its capture makes one), with a wake pipe to stop it. The registry
// is a plain linked list (threads.h).

#include "zendrel/late.h"

#include "common/fd_helpers.h"
#include "zendrel/helper.h"
#include "zendrel/threads.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <mutex>
#include <new>

namespace zendrel {
namespace late {
namespace {

constexpr size_t chunk_size = size_t{1} << 16;
// How long a thread waits before it looks again at the file's end and
// whether its last holder has gone: the shortest just after output, up to
// the longest while there is none.
constexpr int shortest_wait_ms = 5;
constexpr int longest_wait_ms = 100;

struct Late {
  Late *next = nullptr;
  int file = -1;   // a second open file of the capture: read, punched, locked
  int stream = -1; // where the output goes, or -1 (dropped)
  off_t from = 0;  // bytes before this are passed on
  off_t punched = 0;
  int wake[2] = {-1, -1};
  uint8_t *chunk = nullptr;
  bool listed = false; // under list_mutex: in the list (see finish())
  zendrel::Thread thread;
};

std::mutex list_mutex;
Late *list = nullptr;

// Passes on what the file holds beyond l->from, punching out each chunk
// once it is passed on.
void pass_on(Late *l) {
  uint8_t *chunk = l->chunk;
  struct stat st;
  if (fstat(l->file, &st) != 0) return;
  while (l->from < st.st_size) {
    const size_t want = static_cast<size_t>(st.st_size - l->from) < chunk_size
                            ? static_cast<size_t>(st.st_size - l->from)
                            : chunk_size;
    const ssize_t got = zendrel::read_full(l->file, chunk, want, l->from);
    if (got <= 0) break;
    // A stream that takes no more (its reader gone) is let go; what comes
    // is dropped, and still punched out.
    if (l->stream != -1 && zendrel::write_all(l->stream, chunk, static_cast<size_t>(got)) != 0) {
      close(l->stream);
      l->stream = -1;
    }
    l->from += got;
#if ZENDREL_LINUX
    if (fallocate(l->file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, l->punched,
                  l->from - l->punched) == 0) {
      l->punched = l->from;
    }
#endif
  }
}

// Whether every holder but l->file itself has let the file go.
bool let_go(const Late *l) { return flock(l->file, LOCK_EX | LOCK_NB) == 0; }

void finish(Late *l) {
  free(l->chunk);
  l->chunk = nullptr;
  close(l->file);
  if (l->stream != -1) close(l->stream);
  std::lock_guard<std::mutex> lock(list_mutex);
  // Taken by stop_all(), which joins this thread and frees l.
  if (!l->listed) return;
  for (Late **at = &list; *at != nullptr; at = &(*at)->next) {
    if (*at == l) {
      *at = l->next;
      break;
    }
  }
  l->thread.detach();
  close(l->wake[0]);
  close(l->wake[1]);
  delete l;
}

// The loop: passes on what is there and looks whether the holders have
// gone, until they have (and what they wrote last is passed on), or a wake
// byte comes: 's' to stop, 'h' to be handed over (true: everything left as
// it is). Nothing tells a thread that a file was written to (the system
// sends no file events for anonymous memory files), so it looks again
// soon after output, less often while there is none.
bool follow(Late *l) {
  int wait_ms = shortest_wait_ms;
  while (l->chunk != nullptr) {
    const off_t before = l->from;
    pass_on(l);
    if (let_go(l)) {
      pass_on(l);
      return false;
    }
    wait_ms = l->from != before ? shortest_wait_ms
                                : (wait_ms * 2 < longest_wait_ms ? wait_ms * 2 : longest_wait_ms);
    pollfd wake{l->wake[0], POLLIN, 0};
    if (poll(&wake, 1, wait_ms) < 0 && errno != EINTR) return false;
    if (wake.revents != 0) {
      char what = 's';
      return read(l->wake[0], &what, 1) == 1 && what == 'h';
    }
  }
  return false;
}

// The thread: the loop, then the end (but for a file handed over).
void run(Late *l) {
  l->chunk = static_cast<uint8_t *>(malloc(chunk_size));
  if (!follow(l)) finish(l);
}

// A second open file of fd's file (its own lock, its own position), or
// -1: then late output is not passed on. Only Linux's /proc opens a
// descriptor's file anew; macOS's /dev/fd/N is a copy of the same open
// file, whose lock would be this file's own.
int reopen(int fd) {
#if ZENDREL_LINUX
  char path[40];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const int other = zendrel::above_std(open(path, O_RDWR | O_CLOEXEC));
  return other < 0 ? -1 : other;
#else
  (void)fd;
  return -1;
#endif
}

} // namespace

int children_mark() {
  struct rusage ru;
  if (getrusage(RUSAGE_CHILDREN, &ru) != 0) return -1;
  // Every child waited for adds to these: it faults pages in (at least
  // the stack it writes to after fork, or the program it runs).
  const unsigned long long sum =
      static_cast<unsigned long long>(ru.ru_minflt) + static_cast<unsigned long long>(ru.ru_majflt) +
      static_cast<unsigned long long>(ru.ru_nvcsw) + static_cast<unsigned long long>(ru.ru_nivcsw) +
      static_cast<unsigned long long>(ru.ru_utime.tv_sec) * 1000000u +
      static_cast<unsigned long long>(ru.ru_utime.tv_usec) +
      static_cast<unsigned long long>(ru.ru_stime.tv_sec) * 1000000u +
      static_cast<unsigned long long>(ru.ru_stime.tv_usec);
  return static_cast<int>(sum & 0x7fffffffu);
}

bool children_since(int mark) {
  if (mark < 0 || children_mark() != mark) return true;
  siginfo_t info;
  info.si_pid = 0;
  // 0 while there is a child to wait for (none need have ended); ECHILD
  // where there is none.
  if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0) return true;
  struct sigaction chld;
  return sigaction(SIGCHLD, nullptr, &chld) != 0 || chld.sa_handler == SIG_IGN ||
         (chld.sa_flags & SA_NOCLDWAIT) != 0;
}

int mark(int fd) { return flock(fd, LOCK_SH | LOCK_NB) == 0 ? 0 : -errno; }

bool release(int fd, off_t from, int stream) {
  const int other = reopen(fd);
  close(fd);
  if (other < 0) return false;
  // Nobody else holds it (nearly always): it goes with this descriptor.
  if (flock(other, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
    close(other);
    return false;
  }
  Late *l = new (std::nothrow) Late;
  if (l == nullptr) {
    close(other);
    return false;
  }
  l->file = other;
  l->from = l->punched = from;
  l->stream = stream < 0 ? -1 : zendrel::private_copy(stream);
  if (l->stream < 0) l->stream = -1;
  std::lock_guard<std::mutex> lock(list_mutex);
  if (zendrel::pipe_cloexec(l->wake) != 0 || zendrel::start_thread(l->thread, run, l, "zendrel-late") != 0) {
    for (int fd_ : {l->file, l->stream, l->wake[0], l->wake[1]}) {
      if (fd_ >= 0) close(fd_);
    }
    delete l;
    return false;
  }
  l->listed = true;
  l->next = list;
  list = l;
  return true;
}

int running() {
  std::lock_guard<std::mutex> lock(list_mutex);
  int n = 0;
  for (Late *l = list; l != nullptr; l = l->next) ++n;
  return n;
}

namespace {

// Every thread stopped with the wake byte `what`, joined, then given to
// then(l, ended), and freed.
template <typename Then> void stop_each(char what, Then then) {
  zendrel::take_all(list_mutex, list, &Late::listed, [&](Late *l) {
    zendrel::wake_thread(l->wake[1], what);
    if (l->thread.joinable()) l->thread.join();
    // A thread that ended (finish()) has let its file go and freed its
    // chunk; one handed over holds both still.
    then(l, l->chunk == nullptr);
    close(l->wake[0]);
    close(l->wake[1]);
    delete l;
  });
}

} // namespace

void stop_all() {
  stop_each('s', [](Late *, bool) {});
}

void hand_over() {
  stop_each('h', [](Late *l, bool ended) {
    if (ended) return;
    // Both ends of the wake pipe: one with no writer would read as 's'.
    const int keep[] = {l->file, l->stream, l->wake[0], l->wake[1]};
    // The helper goes on where the thread stopped, then ends.
    if (zendrel::helper_process(keep, 4)) {
      follow(l);
      zendrel::end_helper();
    }
  });
}

} // namespace late
} // namespace zendrel
