// Descriptor helpers shared by both libraries (fd_helpers.h).

#include "fd_helpers.h"

#include <unistd.h>

namespace zendrel {

int mark_close_on_exec(int fd) {
  int flags;
  do {
    flags = fcntl(fd, F_GETFD);
  } while (flags == -1 && errno == EINTR);
  if (flags == -1) return errno;
  if (flags & FD_CLOEXEC) return 0;
  int rc;
  // Repeated with the same value: the flags are not read again.
  do {
    rc = fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  } while (rc == -1 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

int above_std(int fd) {
  if (fd == -1 || fd >= lowest_private_fd) return fd;
  const int moved = private_copy(fd);
  const int err = errno;
  close(fd);
  errno = err;
  return moved;
}

} // namespace zendrel
