#ifndef ZENDREL_TEST_HARNESS_H
#define ZENDREL_TEST_HARNESS_H

// Test seams: the library's system calls are wrapped at link time
// (-Wl,--wrap=...), so a test can count them and make chosen calls fail,
// while the library's own code stays plain. Rf_error is wrapped too, to see
// exactly what each raise hands to R.

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <Rinternals.h>

#include "fds.h"

namespace harness {

enum class Call { write, dup, dup2, open, close, getfd, setfd };

struct Event {
  Call call;
  int fd;   // the descriptor the call acts on (dup2: the source)
  int arg;  // dup2: the target; setfd: the flags written; otherwise 0
};

constexpr int any_fd = -1;

// Forgets every planned fault, limit and recorded event.
void reset();
// The next `times` calls of `call` on `fd` fail with `err`, without reaching
// the system. `skip` matching calls go through first.
void fail(Call call, int err, int times = 1, int fd = any_fd, int skip = 0);
// Writes pass at most `max` bytes to the system.
void limit_write(size_t max);
// Flag reads (F_GETFD) report these bits as well as the real ones.
void add_getfd_bits(int bits);
const std::vector<Event> &events();
int count(Call call, int fd = any_fd);

// The real calls, for test set-up that must not be counted or faulted.
namespace real {
ssize_t write(int fd, const void *buf, size_t n);
int dup(int fd);
int dup2(int from, int to);
int close(int fd);
int fcntl(int fd, int cmd, int arg = 0);
} // namespace real

// What the last raise handed to Rf_error.
struct Raise {
  int calls = 0;            // Rf_error calls since reset_raises()
  std::string format;       // the format string
  std::string text;         // its first value: the caller's formatted text
  std::string message;      // the whole formatted message
};
void reset_raises();
const Raise &last_raise();

// Runs fn inside R's error handling. Returns the R error's message, or an
// empty string (and the value in *value) when fn returned.
struct Outcome {
  bool raised = false;
  std::string message;
  SEXP value = nullptr;
};
Outcome run(const std::function<SEXP()> &fn);

// fd_table() and target_of(): fds.h.
bool is_open(int fd);
bool close_on_exec(int fd);

// The contract's zendrel_write(fd, bytes), run as R runs a routine.
Outcome write_bytes(int fd, const std::string &bytes);

SEXP raw_vector(const std::string &bytes);
SEXP int_scalar(int v);
SEXP lgl_scalar(int v);
SEXP str_scalar(const std::string &s);
std::string raw_string(SEXP x);

} // namespace harness

#endif
