// Helper processes (helper.h).

#include "zendrel/helper.h"

#include "common/fd_helpers.h"
#include "common/platform.h"

#include <signal.h>
#if ZENDREL_LINUX
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include <initializer_list>

namespace zendrel {

bool helper_process(const int *keep, int n) {
#if !ZENDREL_LINUX
  // Elsewhere there is no way to end the helper as it must end (see
  // end_helper()): the work ends with this process.
  (void)keep;
  (void)n;
  return false;
#else
  if (fork() != 0) return false;
  struct sigaction as_default = {};
  as_default.sa_handler = SIG_DFL;
  sigemptyset(&as_default.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &as_default, nullptr);
  }
  struct sigaction ignored = as_default;
  ignored.sa_handler = SIG_IGN;
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT}) sigaction(sig, &ignored, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  each_open_fd([&](int fd) {
    bool kept = false;
    for (int k = 0; k < n && !kept; ++k) kept = keep[k] == fd;
    if (!kept) close(fd);
    return true;
  });
  return true;
#endif
}

void end_helper() {
  // The system call itself: the helper is a fork of R at its exit, and the
  // C library's exit paths would run R's exit handlers a second time.
#if ZENDREL_LINUX
  for (;;) syscall(SYS_exit_group, 0);
#else
  for (;;) pause();
#endif
}

} // namespace zendrel
