#ifndef ZENDREL_COLLECT_H
#define ZENDREL_COLLECT_H

// Collectors, free of R: a scope's pipe read into one file (a capture or a
// regular file) by one thread that serves every scope at once, for scopes
// without echo. A thread per scope would cost more than a small capture
// itself; the one thread is started once, woken through a pipe of its own
// when a collector is added, and only keeps each pipe from filling while
// its scope runs: at the scope's end this thread (R's) reads what is left
// itself, so the end waits for nobody.

namespace zendrel {
namespace collect {

struct Started {
  int id;       // the collector (negative), for the calls below
  int write_fd; // the pipe's write end (blocking, close-on-exec, 3 or more)
  int error;    // 0, or -errno of a failed call (nothing is left)
};

// Takes over `file` (closed when the collector ends, or here on failure).
Started start(int file);

// Reads what the pipe holds now into the file: for a reader of the file
// while the scope goes on. False for an unknown id or a file that failed.
bool sync(int id);

// sync() for every collector.
void sync_all();

struct Ended {
  bool known;          // false for an unknown id
  bool complete;       // the file took everything read (false once it failed)
  bool held_elsewhere; // a writer other than this process's scope still
                       // holds the pipe (a background child)
  int read_fd;         // with held_elsewhere: the pipe's read end, now the
                       // caller's (for the relay); else -1
  int file;            // with held_elsewhere: the file, now the caller's
};

// Ends a collector whose scope has let go of its write ends: what the
// pipe holds is read into the file, to the end of the pipe where no
// writer is left. The id is not used again.
Ended end(int id);

// Collectors not yet ended.
int count();

// Stops the thread (for unloading the library): the collectors left are
// ended by their scopes, which read what is left themselves.
void stop();

} // namespace collect
} // namespace zendrel

#endif
