/*
 * Sits between the code under test and the system calls it makes, and runs R routines so that
 * their errors come back as values. Calls to write, dup, dup2, open, close and fcntl arrive at the
 * `__wrap_` functions, which pass through intercept() to be logged and perhaps failed before the
 * `__real_` call is made. The fault plan, log, write limit and extra flag bits are shared by a
 * whole test program, so a test calls reset() before planning its own. The record of raises is
 * separate and is cleared by reset_raises().
 */
#include "harness.h"

#include "client/client.h"
#include "common/fd_helpers.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

extern "C" {
ssize_t __real_write(int fd, const void *buf, size_t n);
int __real_dup(int fd);
int __real_dup2(int from, int to);
int __real_open(const char *path, int flags, ...);
int __real_close(int fd);
int __real_fcntl(int fd, int cmd, ...);
int __real_fcntl64(int fd, int cmd, ...);
[[noreturn]] void __real_Rf_error(const char *format, ...);
}

namespace harness {
namespace {

struct Fault {
  Call call;
  int err;
  int times;
  int fd;
  int skip;
};

std::vector<Fault> faults;
std::vector<Event> log_;
size_t write_limit = SIZE_MAX;
int getfd_bits = 0;
Raise raise_;

// Records the call and returns the planned error for it, or 0.
int intercept(Call call, int fd, int arg) {
  // Logged before any fault is looked up, so failed calls count too: with two EINTR failures
  // planned for a read that is then retried, count() gives 3.
  log_.push_back({call, fd, arg});
  for (Fault &f : faults) {
    // A used-up fault stays in the list and is passed over, so a later fault for the same call can
    // take its turn.
    if (f.call != call || f.times == 0) continue;
    if (f.fd != any_fd && f.fd != fd) continue;
    // A skipped call uses up one `skip` but no `times`, and the search goes on, so another planned
    // fault may still fail this same call.
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    --f.times;
    return f.err;
  }
  return 0;
}

} // namespace

void reset() {
  faults.clear();
  log_.clear();
  write_limit = SIZE_MAX;
  getfd_bits = 0;
}

void fail(Call call, int err, int times, int fd, int skip) {
  faults.push_back({call, err, times, fd, skip});
}

void limit_write(size_t max) { write_limit = max; }

void add_getfd_bits(int bits) { getfd_bits = bits; }

const std::vector<Event> &events() { return log_; }

int count(Call call, int fd) {
  return static_cast<int>(std::count_if(log_.begin(), log_.end(), [&](const Event &e) {
    return e.call == call && (fd == any_fd || e.fd == fd);
  }));
}

namespace real {
ssize_t write(int fd, const void *buf, size_t n) { return __real_write(fd, buf, n); }
int dup(int fd) { return __real_dup(fd); }
int dup2(int from, int to) { return __real_dup2(from, to); }
int close(int fd) { return __real_close(fd); }
int fcntl(int fd, int cmd, int arg) { return __real_fcntl(fd, cmd, arg); }
} // namespace real

void reset_raises() { raise_ = Raise{}; }
const Raise &last_raise() { return raise_; }

namespace {
const std::function<SEXP()> *running = nullptr;

// The callback given to R is a plain function pointer that cannot carry a closure, so the function
// to run is reached through `running`.
SEXP run_body(void *) { return (*running)(); }

// Runs when fn raises: asks R for the condition's message and copies it into the std::string
// behind `data`, so the text outlives the R objects.
SEXP on_error(SEXP condition, void *data) {
  SEXP call = PROTECT(Rf_lang2(Rf_install("conditionMessage"), condition));
  SEXP msg = PROTECT(Rf_eval(call, R_GlobalEnv));
  *static_cast<std::string *>(data) = R_CHAR(STRING_ELT(msg, 0));
  UNPROTECT(2);
  return R_NilValue;
}
} // namespace

Outcome write_bytes(int fd, const std::string &bytes) {
  return run([&] {
    // Protected because allocating the descriptor's vector next may start a garbage collection.
    SEXP data = PROTECT(raw_vector(bytes));
    SEXP target = PROTECT(int_scalar(fd));
    SEXP result = zendrel_write(target, data);
    UNPROTECT(2);
    return result;
  });
}

Outcome run(const std::function<SEXP()> &fn) {
  Outcome out;
  std::string message;
  running = &fn;
  // A long message must reach the handler whole.
  SEXP opt = PROTECT(Rf_lang2(Rf_install("options"), R_NilValue));
  SET_TAG(CDR(opt), Rf_install("warning.length"));
  // 8170 is the largest value R accepts for this option; at the default, R would cut longer
  // messages.
  SETCADR(opt, Rf_ScalarInteger(8170));
  Rf_eval(opt, R_GlobalEnv);
  UNPROTECT(1);
  // A marker that only on_error() replaces, so an error whose message is empty still counts as
  // raised.
  message = "\x01";
  SEXP value = R_tryCatchError(run_body, nullptr, on_error, &message);
  running = nullptr;
  if (message != "\x01") {
    out.raised = true;
    out.message = message;
  } else {
    // The value is handed back unprotected: read or protect it before the next R allocation.
    out.value = value;
  }
  return out;
}

// Asks the system directly, so checking a descriptor neither adds an event nor uses up a planned
// fault.
bool is_open(int fd) { return __real_fcntl(fd, F_GETFD) != -1; }

bool close_on_exec(int fd) {
  const int flags = __real_fcntl(fd, F_GETFD);
  return flags != -1 && (flags & FD_CLOEXEC);
}

SEXP raw_vector(const std::string &bytes) {
  SEXP x = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(bytes.size()));
  if (!bytes.empty()) memcpy(RAW(x), bytes.data(), bytes.size());
  return x;
}
SEXP int_scalar(int v) { return Rf_ScalarInteger(v); }
SEXP lgl_scalar(int v) { return Rf_ScalarLogical(v); }
SEXP str_scalar(const std::string &s) { return Rf_mkString(s.c_str()); }
std::string raw_string(SEXP x) {
  return std::string(reinterpret_cast<const char *>(RAW(x)),
                     static_cast<size_t>(XLENGTH(x)));
}

} // namespace harness

using harness::Call;

extern "C" {

ssize_t __wrap_write(int fd, const void *buf, size_t n) {
  if (int err = harness::intercept(Call::write, fd, 0)) {
    errno = err;
    return -1;
  }
  // Above the limit this is a short write: with a limit of 3, a 10-byte write returns at most 3
  // and the caller must send the rest.
  return __real_write(fd, buf, std::min(n, harness::write_limit));
}

int __wrap_dup(int fd) {
  if (int err = harness::intercept(Call::dup, fd, 0)) {
    errno = err;
    return -1;
  }
  return __real_dup(fd);
}

int __wrap_dup2(int from, int to) {
  // Faults match on the source descriptor; the target is only recorded, as the event's arg.
  if (int err = harness::intercept(Call::dup2, from, to)) {
    errno = err;
    return -1;
  }
  return __real_dup2(from, to);
}

int __wrap_open(const char *path, int flags, ...) {
  mode_t mode = 0;
  // The caller passes a mode only along with O_CREAT, so it is read only then.
  if (flags & O_CREAT) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  // No descriptor exists yet, so the event carries -1 and the flags; a fault on open has to be
  // planned with any_fd.
  if (int err = harness::intercept(Call::open, -1, flags)) {
    errno = err;
    return -1;
  }
  return __real_open(path, flags, mode);
}

int __wrap_close(int fd) {
  if (int err = harness::intercept(Call::close, fd, 0)) {
    errno = err;
    return -1;
  }
  return __real_close(fd);
}

static int wrapped_fcntl(int fd, int cmd, int arg) {
  const Call call = cmd == F_GETFD ? Call::getfd : Call::setfd;
  // Other commands, such as F_DUPFD, go straight to the system, unlogged and never failed.
  if (cmd == F_GETFD || cmd == F_SETFD) {
    if (int err = harness::intercept(call, fd, cmd == F_SETFD ? arg : 0)) {
      errno = err;
      return -1;
    }
  }
  const int rc = __real_fcntl(fd, cmd, arg);
  // A failed read stays -1. With real flags 0 and extra bits 0x100 the caller sees 0x100, and
  // should write back 0x101 to add FD_CLOEXEC.
  return cmd == F_GETFD && rc != -1 ? rc | harness::getfd_bits : rc;
}

int __wrap_fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  const int arg = va_arg(args, int);
  va_end(args);
  return wrapped_fcntl(fd, cmd, arg);
}

// Where file offsets are built as 64-bit, fcntl calls may be bound to this name, so both names
// share one path.
int __wrap_fcntl64(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  const int arg = va_arg(args, int);
  va_end(args);
  return wrapped_fcntl(fd, cmd, arg);
}

// Static, not on the stack: Rf_error does not return, so nothing here may
// need a destructor when it jumps.
static char raised_message[16384];

[[noreturn]] void __wrap_Rf_error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  const char *first = va_arg(args, const char *);
  va_end(args);
  harness::raise_.calls += 1;
  harness::raise_.format = format;
  harness::raise_.text = first;
  // The list is started afresh because the first value was already taken from it above.
  va_start(args, format);
  vsnprintf(raised_message, sizeof raised_message, format, args);
  va_end(args);
  harness::raise_.message = raised_message;
  // The finished text goes through "%s" so that a percent sign in it is not read as a format
  // again.
  __real_Rf_error("%s", raised_message);
}
}
