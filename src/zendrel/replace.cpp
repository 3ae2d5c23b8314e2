// Files that base64 and PEM write (R/base64_stream.R): a target is
// replaced whole or not at all. The bytes go to a new file beside it, in
// the same directory (so that rename(2) can put it in place in one step),
// which takes the target's permissions and owner, or those a new file
// gets. On Linux the new file has no name until it is complete (O_TMPFILE,
// linked in at the end), so that even a process killed in the middle
// leaves nothing behind; elsewhere, and on file systems without O_TMPFILE,
// it has a hidden name that the R code removes on any failure or
// interrupt. Each routine returns its value (NULL for none) or a failure
// (seam.h), and raises nothing.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd_helpers.h"
#include "common/platform.h"
#include "zendrel/routines.h"
#include "zendrel/seam.h"

namespace {

namespace seam = zendrel::seam;
namespace failure = zendrel::seam::failure;

const char *path_of(SEXP path) { return R_CHAR(STRING_ELT(path, 0)); }

int open_retrying(const char *path, int how, mode_t mode) {
  int fd;
  do {
    fd = open(path, how | O_CLOEXEC, mode);
  } while (fd == -1 && errno == EINTR);
  return fd;
}

#if ZENDREL_LINUX && defined(O_TMPFILE)
// A descriptor's entry in /proc, through which linkat() gives a file made
// with O_TMPFILE its name.
void proc_fd_path(int fd, char *buf, size_t n) { snprintf(buf, n, "/proc/self/fd/%d", fd); }
#endif

} // namespace

// What stands at path: 0 nothing, 1 a regular file, 2 a directory, 3
// something else (a device, a FIFO, a socket), which is written in place:
// it holds nothing to lose, and cannot be renamed over.
SEXP replace_kind(SEXP path) {
  struct stat st;
  if (stat(path_of(path), &st) != 0) return Rf_ScalarInteger(errno == ENOENT ? 0 : 3);
  return Rf_ScalarInteger(S_ISREG(st.st_mode) ? 1 : S_ISDIR(st.st_mode) ? 2 : 3);
}

// Opens the new file that is to replace `target`, in directory `dir`:
// unnamed where the system can (O_TMPFILE), else as `temp` (created, never
// an existing file). c(descriptor, named), or the failure.
SEXP replace_open(SEXP target, SEXP dir, SEXP temp) {
  struct stat st;
  const bool existed = stat(path_of(target), &st) == 0 && S_ISREG(st.st_mode);
  // A file that may not be written is not replaced either.
  if (existed && access(path_of(target), W_OK) != 0) {
    return seam::system_failure(failure::no_open, -errno);
  }
  int fd = -1, named = 1;
#if ZENDREL_LINUX && defined(O_TMPFILE)
  // Only where /proc is there to link the file in by.
  if (access("/proc/self/fd", X_OK) == 0) {
    fd = open_retrying(path_of(dir), O_TMPFILE | O_WRONLY, 0666);
    if (fd != -1) named = 0;
  }
#else
  (void)dir;
#endif
  if (fd == -1) fd = open_retrying(path_of(temp), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd == -1) return seam::system_failure(failure::no_open, -errno);
  fd = zendrel::above_std(fd);
  if (fd < 0) return seam::system_failure(failure::no_open, fd);
  if (existed) {
    // The owner first: changing it may clear set-id bits, which the mode
    // then puts back. Neither failing loses data (only a privileged
    // process can give a file to another owner).
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
    }
    if (fchmod(fd, st.st_mode & 07777) != 0) {
    }
  }
  SEXP result = Rf_allocVector(INTSXP, 2);
  INTEGER(result)[0] = fd;
  INTEGER(result)[1] = named;
  return result;
}

// Puts the complete new file in place of `target`: written out to the
// disk, named `temp` if it had no name, closed, renamed over the target.
// Closes fd whatever happens; on failure the target is as it was and
// `temp` is gone. NULL, or the failure.
SEXP replace_commit(SEXP fd_, SEXP named_, SEXP temp, SEXP target) {
  const int fd = Rf_asInteger(fd_);
  const bool named = Rf_asLogical(named_) == TRUE;
  int code = 0;
  // Replacing a file, a rename that the disk records before the data would
  // leave it empty after a crash; a new file has nothing to lose and is
  // not waited for.
  struct stat st;
  const bool replacing = stat(path_of(target), &st) == 0;
  while (replacing && fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // Devices and some file systems cannot sync; the data is still there.
    if (errno != EINVAL && errno != ENOTSUP) code = -errno;
    break;
  }
#if ZENDREL_LINUX && defined(O_TMPFILE)
  if (code == 0 && !named) {
    char proc[64];
    proc_fd_path(fd, proc, sizeof proc);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, path_of(temp), AT_SYMLINK_FOLLOW) != 0) code = -errno;
  }
  const bool linked = named || code == 0;
#else
  (void)named;
  const bool linked = true;
#endif
  // Never retried: the descriptor is gone even when close reports EINTR.
  if (close(fd) != 0 && code == 0 && errno != EINTR) code = -errno;
  if (code == 0 && rename(path_of(temp), path_of(target)) != 0) code = -errno;
  if (code != 0 && linked) unlink(path_of(temp));
  return code != 0 ? seam::system_failure(failure::no_write, code) : R_NilValue;
}

// Lets go of a new file that is not to replace its target: closed (fd -1:
// already closed) and, if it has a name, removed. NULL.
SEXP replace_discard(SEXP fd_, SEXP named_, SEXP temp) {
  const int fd = Rf_asInteger(fd_);
  if (fd >= 0) close(fd);
  if (Rf_asLogical(named_) != FALSE) unlink(path_of(temp));
  return R_NilValue;
}

// Renames a complete file over its target, with the target's permissions
// (a file that one of R's connections wrote): NULL, or the failure.
SEXP replace_rename(SEXP temp, SEXP target) {
  struct stat st;
  if (stat(path_of(target), &st) == 0 && S_ISREG(st.st_mode)) {
    if (chown(path_of(temp), st.st_uid, st.st_gid) != 0) {
    }
    if (chmod(path_of(temp), st.st_mode & 07777) != 0) {
    }
  }
  if (rename(path_of(temp), path_of(target)) != 0) {
    const int code = -errno;
    unlink(path_of(temp));
    return seam::system_failure(failure::no_write, code);
  }
  return R_NilValue;
}

// Whether two paths name one file (device and inode, so that hard links,
// symlinks and other spellings are seen): TRUE, FALSE, or NA when either
// does not exist.
SEXP same_path(SEXP a, SEXP b) {
  struct stat sa, sb;
  if (stat(path_of(a), &sa) != 0 || stat(path_of(b), &sb) != 0) return Rf_ScalarLogical(NA_LOGICAL);
  return Rf_ScalarLogical(zendrel::same_file(sa, sb));
}
