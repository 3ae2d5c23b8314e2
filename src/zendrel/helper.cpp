// The relay's start (helper.h).

#include "zendrel/helper.h"

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zendrel {
namespace {

char path[4096] = "";

// The relay sits beside the library that holds this code: found from the
// library's own path, so that no R code has to say where it is installed
// (the test programs, which compile this code in, have it beside them).
void find_path() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(&find_path), &info) == 0 || info.dli_fname == nullptr) return;
  const char *slash = strrchr(info.dli_fname, '/');
  const size_t dir = slash == nullptr ? 0 : static_cast<size_t>(slash - info.dli_fname + 1);
  static const char name[] = "zendrel-relay";
  if (dir + sizeof name > sizeof path) return;
  memcpy(path, info.dli_fname, dir);
  memcpy(path + dir, name, sizeof name);
}

} // namespace

const char *relay_path() {
  // Found once (a function-local static: initialised once, whichever
  // thread asks first; no std::call_once, whose template code would be
  // exported).
  static const bool found = (find_path(), true);
  (void)found;
  return path;
}

int spawn_relay(int from, const int *to, int n) {
  const char *program = relay_path();
  if (program[0] == '\0') return -ENOENT;
  if (n < 0 || n > 2) return -EINVAL;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int err = posix_spawn_file_actions_init(&actions);
  if (err != 0) return -err;
  err = posix_spawnattr_init(&attr);
  if (err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -err;
  }
  // The sources are the package's own descriptors (3 or more, close-on-exec):
  // copied into place, they are the only ones the relay gets, but for
  // what R holds without the mark, which the relay closes first thing.
  err = posix_spawn_file_actions_adddup2(&actions, from, 0);
  for (int k = 0; k < n && err == 0; ++k) err = posix_spawn_file_actions_adddup2(&actions, to[k], k + 1);
  // Every signal at its default and none blocked (R's handlers and the
  // threads' masks stay here); the relay then ignores what a background
  // job ignores.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &all);
  if (err == 0) err = posix_spawnattr_setsigmask(&attr, &none);
  if (err == 0) err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char count[2] = {static_cast<char>('0' + n), '\0'};
  char name[] = "zendrel-relay";
  char *argv[] = {name, count, nullptr};
  char *envp[] = {nullptr};
  pid_t pid = 0;
  if (err == 0) err = posix_spawn(&pid, program, &actions, &attr, argv, envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return -err;
  // The first process ends at once, leaving the relay to the system.
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(pid, &status, 0)) == -1 && errno == EINTR) {
  }
  // Reaped by the system already (SIGCHLD ignored): nothing to tell.
  if (waited == -1) return 0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -EAGAIN;
}

} // namespace zendrel
