#ifndef ZENDREL_DRAIN_H
#define ZENDREL_DRAIN_H

// Drain threads for live echo, free of R: each reads the read end of a new
// pipe and writes every chunk it reads to each of its sinks (the stream
// the output would have gone to, and a file that keeps it). The writer
// never waits on anyone but the thread. A thread never touches R; it runs
// until the pipe reaches end of file (every writer, background children
// included, has closed it), then ends by itself.

namespace zendrel {
namespace drain {

struct Started {
  int id;       // the drain, for settle()
  int write_fd; // the pipe's write end (close-on-exec), for a stream
  int error;    // 0, or the error number of a failed call (nothing is left)
};

// Takes over the `count` descriptors in sinks, at most 4 (closed by the
// thread when it ends, or here on failure).
Started start(const int *sinks, int count);

// Waits at most timeout_ms until everything written to the pipe before the
// call has reached the sinks, or the pipe is at end of file. False on
// timeout or an unknown id.
bool settle(int id, int timeout_ms);

// Threads not yet ended (ended ones are joined on the way).
int running();

// Stops every thread at once, dropping what it has not read, and joins
// them: for unloading the library.
void stop_all();

} // namespace drain
} // namespace zendrel

#endif
