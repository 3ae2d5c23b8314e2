// Descriptor helpers shared by both libraries (fd_helpers.h).

#include "common/fd_helpers.h"

#include "common/platform.h"

#include <unistd.h>

namespace zendrel {

// Makes, moves, reads and writes descriptors, turning a failed system call into a negative error
// number. pipe_cloexec builds on the others: where pipe2 is not used it flags each end through
// mark_close_on_exec, then passes both through above_std. read_full and write_all stand apart and
// loop over partial transfers.
int mark_close_on_exec(int fd) {
  const int flags = descriptor_flags(fd);
  if (flags < 0) return flags;
  if (flags & FD_CLOEXEC) return 0;
  int rc;
  // Repeated with the same value: the flags are not read again.
  do {
    rc = fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  } while (rc == -1 && errno == EINTR);
  return rc == 0 ? 0 : -errno;
}

int above_std(int fd) {
  if (fd < 0 || fd >= lowest_private_fd) return fd;
  const int moved = private_copy(fd);
  // Closing may change errno, but moved already holds the copy's result or error.
  close(fd);
  return moved;
}

int pipe_cloexec(int fds[2], bool nonblocking) {
  int ends[2];
#if ZENDREL_LINUX
  if (pipe2(ends, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)) != 0) return -errno;
#else
  if (pipe(ends) != 0) return -errno;
  for (const int end : ends) {
    int rc = mark_close_on_exec(end);
    if (rc == 0 && nonblocking) {
      const int flags = fcntl(end, F_GETFL);
      rc = flags == -1 || fcntl(end, F_SETFL, flags | O_NONBLOCK) == -1 ? -errno : 0;
    }
    if (rc != 0) {
      close(ends[0]);
      close(ends[1]);
      return rc;
    }
  }
#endif
  // Made on 0-2 only when R started with a standard stream closed.
  ends[0] = above_std(ends[0]);
  // With ends 0 and 1, say, 0 is copied to 3 and closed, then 1 to 4.
  ends[1] = above_std(ends[1]);
  if (ends[0] < 0 || ends[1] < 0) {
    // A negative end was already closed by above_std, so only the other is left to close.
    const int err = ends[0] < 0 ? ends[0] : ends[1];
    if (ends[0] >= 0) close(ends[0]);
    if (ends[1] >= 0) close(ends[1]);
    return err;
  }
  fds[0] = ends[0];
  fds[1] = ends[1];
  return 0;
}

// A count below n means the input ended; an error discards the count of bytes already read into
// buf.
ssize_t read_full(int fd, uint8_t *buf, size_t n, off_t at) {
  size_t have = 0;
  while (have < n) {
    const ssize_t got = at < 0 ? read(fd, buf + have, n - have)
                               : pread(fd, buf + have, n - have, at + static_cast<off_t>(have));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    have += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(have);
}

// On an error, part of buf may already have been written.
int write_all(int fd, const uint8_t *buf, size_t n) {
  while (n > 0) {
    const ssize_t put = write(fd, buf, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // A write that takes nothing would never end the loop.
    if (put == 0) return -EIO;
    buf += put;
    n -= static_cast<size_t>(put);
  }
  return 0;
}

} // namespace zendrel
