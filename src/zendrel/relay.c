/* zendrel-relay: passes on what background children write to a capture's
 * pipe after the capture has ended, to where the capture was given, until
 * the last of them closes the pipe. R starts it (zendrel/helper.cpp) with
 * exactly the descriptors it needs: the pipe's read end as standard input
 * and one or two destinations as descriptors 1 and 2 (the number of them
 * is its one argument). It holds nothing of R's memory, and outlives R
 * however R ends.
 *
 * It reads as a background job's process would take its signals: an
 * interrupt or a hang-up meant for the terminal's job leaves it (and the
 * children it serves, which ignore them too, or die and close the pipe)
 * alone; SIGTERM ends it. A destination whose reader has gone, or that
 * fails, is let go, and the relay keeps reading, so that its writers never
 * see SIGPIPE: they wrote to a pipe that someone reads, as without the
 * capture they would have written to a stream that was there. */

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__linux__) && !defined(ZENDREL_PORTABLE)
#include <sys/syscall.h>
#endif

enum { chunk_size = 1 << 16, max_outputs = 2 };

/* Every descriptor from `first` on closed: what R's process held that the
 * spawn did not leave behind (close-on-exec marks them all, but a
 * descriptor opened by other code without the mark would otherwise stay). */
static void close_from(int first) {
#if defined(__linux__) && !defined(ZENDREL_PORTABLE) && defined(SYS_close_range)
  if (syscall(SYS_close_range, (unsigned)first, ~0U, 0) == 0) return;
#endif
  struct rlimit rl;
  long last = 1024;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) last = (long)rl.rlim_cur;
  if (last > 65536) last = 65536;
  for (long fd = first; fd < last; ++fd) close((int)fd);
}

/* Writes all n bytes to fd, waiting for room where fd does not block (a
 * stream shared with a writer that made it non-blocking): 0, or -1 with
 * errno set. */
static int write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= (size_t)w;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd out = {fd, POLLOUT, 0};
      if (poll(&out, 1, -1) < 0 && errno != EINTR) return -1;
      continue;
    }
    if (w == 0) errno = EIO;
    return -1;
  }
  return 0;
}

int main(int argc, char **argv) {
  int outputs = argc > 1 ? atoi(argv[1]) : 0;
  if (outputs < 0 || outputs > max_outputs) outputs = 0;
  close_from(outputs + 1);
  struct sigaction ignored;
  ignored.sa_handler = SIG_IGN;
  ignored.sa_flags = 0;
  sigemptyset(&ignored.sa_mask);
  const int quiet[] = {SIGPIPE, SIGHUP, SIGINT, SIGQUIT};
  for (size_t k = 0; k < sizeof quiet / sizeof quiet[0]; ++k) sigaction(quiet[k], &ignored, NULL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, NULL);
  /* Nobody's child: R, which started it, waits for this first process
   * only, at once (an exit status other than 0: no relay), and the relay itself is left to the system to reap, so
   * that it never lingers as R's zombie nor turns up in a wait of R's. */
  const pid_t relay = fork();
  if (relay != 0) _exit(relay > 0 ? 0 : 2);

  int open_out[max_outputs + 1] = {0, 0, 0};
  for (int fd = 1; fd <= outputs; ++fd) open_out[fd] = 1;
  static char chunk[chunk_size];
  for (;;) {
    const ssize_t got = read(0, chunk, sizeof chunk);
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        struct pollfd in = {0, POLLIN, 0};
        poll(&in, 1, -1);
        continue;
      }
      return 1;
    }
    for (int fd = 1; fd <= outputs; ++fd) {
      if (open_out[fd] && write_all(fd, chunk, (size_t)got) != 0) {
        close(fd);
        open_out[fd] = 0;
      }
    }
  }
}
