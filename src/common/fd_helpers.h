#ifndef ZENDREL_FD_HELPERS_H
#define ZENDREL_FD_HELPERS_H

// Descriptor helpers shared by both libraries, free of R (each library
// links its own copy of fd_helpers.o). Every helper that can fail says so
// as libuv's do: a negative error number (-errno), never -1 with errno.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "common/platform.h"

namespace zendrel {

// Copies and files the package holds for itself never sit on 0-2 (where
// they could be taken for a standard stream) and never reach children.
constexpr int lowest_private_fd = 3;

// fcntl(fd, F_GETFD), read again while interrupted: the descriptor's
// flags, or -errno.
inline int descriptor_flags(int fd) {
  int flags;
  do {
    flags = fcntl(fd, F_GETFD);
  } while (flags == -1 && errno == EINTR);
  return flags == -1 ? -errno : flags;
}

// The bits of a descriptor's status (descriptor_status; the R code reads
// this list by name): the access mode under `access` (O_RDONLY, O_WRONLY
// or O_RDWR, as Linux and macOS number them), then flags.
#define ZENDREL_FD_STATUS(X)                                                   \
  X(access, 3)                                                                 \
  X(read_only, 0)                                                              \
  X(write_only, 1)                                                             \
  X(read_write, 2)                                                             \
  X(close_on_exec, 4)                                                          \
  X(appends, 8)

namespace status {
#define ZENDREL_STATUS_ENUM(name, value) name = value,
enum Bits { ZENDREL_FD_STATUS(ZENDREL_STATUS_ENUM) };
#undef ZENDREL_STATUS_ENUM
static_assert(O_ACCMODE == access && O_RDONLY == read_only && O_WRONLY == write_only &&
                  O_RDWR == read_write,
              "the access mode is passed on as the system numbers it");
} // namespace status

// fd's status (see ZENDREL_FD_STATUS), or -errno (-EBADF: not open).
inline int descriptor_status(int fd) {
  const int fdflags = descriptor_flags(fd);
  if (fdflags < 0) return fdflags;
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return -errno;
  return (flags & O_ACCMODE) | ((fdflags & FD_CLOEXEC) ? status::close_on_exec : 0) |
         ((flags & O_APPEND) ? status::appends : 0);
}

inline bool fd_writable(int st) {
  return st >= 0 && ((st & status::access) == status::write_only ||
                     (st & status::access) == status::read_write);
}

// Marks fd close-on-exec: the flags read (the read repeated while
// interrupted), FD_CLOEXEC added, nothing set if it is there already.
// Returns 0, or -errno of the failed call.
int mark_close_on_exec(int fd);

// fd (open) itself if it is 3 or more, else a close-on-exec copy of it at
// 3 or more in its place (fd closed); -errno of the copy on failure (fd
// closed too). A negative fd (a failure already) is passed on as it is.
// Descriptors of the package's own never take a free standard slot.
int above_std(int fd);

// Whether two files' status names the same file (device and inode).
inline bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A close-on-exec copy of fd, 3 or more; -errno on failure.
inline int private_copy(int fd) {
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, lowest_private_fd);
  return copy == -1 ? -errno : copy;
}

namespace detail {

// Calls visit(fd) for each descriptor that the directory at `path` lists
// (the listing's own left out), until visit returns false. False, with
// nothing visited, where the directory cannot be read or does not list the
// open descriptors: a listing that does not name its own descriptor is a
// fixed set of entries (FreeBSD's /dev/fd without fdescfs names 0-2,
// whatever is open), not the process's table.
template <typename Visit> bool each_listed_fd(const char *path, Visit visit) {
  DIR *dir = opendir(path);
  if (dir == nullptr) return false;
  const int own = dirfd(dir);
  bool lists_own = false;
  struct dirent *entry;
  while (!lists_own && (entry = readdir(dir)) != nullptr) {
    lists_own = entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && atoi(entry->d_name) == own;
  }
  if (!lists_own) {
    closedir(dir);
    return false;
  }
  rewinddir(dir);
  while ((entry = readdir(dir)) != nullptr) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = atoi(entry->d_name);
    if (fd != own && !visit(fd)) break;
  }
  closedir(dir);
  return true;
}

} // namespace detail

// The number below which every descriptor of the process lies: its limit
// on open descriptors (a descriptor opened before the limit was lowered
// can lie above it, and is missed), at most 1 << 20 (Linux's default most;
// also where the system sets no limit).
inline int descriptor_limit() {
  constexpr int unbounded = 1 << 20;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    return limit.rlim_cur < static_cast<rlim_t>(unbounded) ? static_cast<int>(limit.rlim_cur)
                                                            : unbounded;
  }
  const long open_max = sysconf(_SC_OPEN_MAX);
  return open_max > 0 && open_max < unbounded ? static_cast<int>(open_max) : unbounded;
}

// Calls visit(fd) for each descriptor below descriptor_limit() that is
// open (its flags can be read), until visit returns false. One call per
// number: slower than a listing where the limit is high, but it needs
// nothing from the system but fcntl.
template <typename Visit> void each_fd_below_limit(Visit visit) {
  const int limit = descriptor_limit();
  for (int fd = 0; fd < limit; ++fd) {
    if (descriptor_flags(fd) != -EBADF && !visit(fd)) return;
  }
}

// Calls visit(fd) for each descriptor open in this process, until visit
// returns false: as the system lists them (/proc/self/fd on Linux, else
// /dev/fd, which macOS and FreeBSD with fdescfs fill from the table), or
// else every open one below the limit on descriptors. Always true: every
// system has a way.
template <typename Visit> bool each_open_fd(Visit visit) {
#if ZENDREL_LINUX
  if (detail::each_listed_fd("/proc/self/fd", visit)) return true;
#endif
  if (detail::each_listed_fd("/dev/fd", visit)) return true;
  each_fd_below_limit(visit);
  return true;
}

// A pipe whose two ends are close-on-exec and at 3 or more (and
// non-blocking too if asked): 0, or -errno with nothing left open. Where
// pipe2 is missing, the flags are set after the pipe is made; another
// thread's fork and exec in between could take the ends with it, which the
// package's own threads never do.
int pipe_cloexec(int fds[2], bool nonblocking = false);

// Reads until buf holds n bytes or the input ends (retried while
// interrupted), from the file position or, with at 0 or more, from offset
// at (pread, which leaves the position alone): the bytes read, or -errno.
ssize_t read_full(int fd, uint8_t *buf, size_t n, off_t at = -1);

// Writes all n bytes (retried while interrupted or short): 0, or -errno.
int write_all(int fd, const uint8_t *buf, size_t n);

} // namespace zendrel

#endif
