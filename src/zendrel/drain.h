#ifndef ZENDREL_DRAIN_H
#define ZENDREL_DRAIN_H

// Drain threads, free of R: each reads the read end of a new pipe (a
// scope's streams point at its write end) and passes every chunk it reads
// on, first to the files that keep the output (a capture or a log), then
// to the echo sink, if any (the stream the output would have gone to). A
// pipe keeps every byte in order, whatever its writers do (a child that
// opens /dev/stdout anew, with O_TRUNC, still writes to the pipe). The files never wait for the echo: what the
// echo's reader has not taken yet waits in memory (up to a bound), so a
// slow or stalled reader can never cut the capture short nor hold the
// writer up. A thread never touches R; it runs until the pipe reaches end
// of file (every writer, background children included, has closed it) and
// the echo has been passed on, then ends by itself.

#include <stddef.h>

namespace zendrel {
namespace drain {

struct Started {
  int id;       // the drain, for settle()
  int write_fd; // the pipe's write end (close-on-exec, 3 or more), for a stream
  int error;    // 0, or -errno of a failed call (nothing is left)
  int shown_fd; // with shown_elsewhere: that pipe's write end, else -1
};

// Takes over the `count` file descriptors in files (at most 4) and echo
// (-1 for none): closed by the thread when it ends, or here on failure.
//
// With shown_elsewhere, a second pipe (shown_fd) takes a copy of output
// that its writer shows elsewhere itself and also writes to the drain's
// pipe, each piece to the second pipe first (R's own output, split by
// sinks to the place it went before the scope, to the second pipe and to
// the drain's pipe, in that order): the files get everything from the
// drain's pipe, as it comes, and the echo gets all but those pieces, so
// that nothing is shown twice. (A piece is known by its bytes: the echo
// leaves out, in order, bytes of the drain's pipe that match what the
// second pipe holds.)
Started start(const int *files, int count, int echo = -1, bool shown_elsewhere = false);

// Waits at most timeout_ms until everything written to the pipe before the
// call is in the files, for a reader of them while the scope goes on (a
// document's checkpoints): whether it is (false too for an unknown id, or
// once a file failed to take output). With echoed_too, until the echo has
// passed it on as well: before the process writes to the other stream
// itself (a message while only standard output is echoed), so that the
// console shows the two in the order they were written.
bool sync(int id, int timeout_ms, bool echoed_too = false);

// sync() for every drain whose scope is open (at most 16, the innermost
// first): before a scope opens, so that what the scopes around it took so
// far is in their files before this one writes to a file they share.
void sync_all(int timeout_ms);

struct Settled {
  bool complete;          // the files hold everything written before the call
                          // (false too once a file failed to take output)
  unsigned long long lost; // bytes the echo's reader did not take in time
  bool known;             // false for an unknown id
  bool held_elsewhere;    // everything was filed, but a writer other than
                          // this process's scope still holds the pipe (a
                          // background child): see relay()
  int echo_error;         // errno of an echo write that failed otherwise
                          // than for a reader that has gone (EIO, ENOSPC),
                          // after which the echo stopped; else 0
};

// Waits at most timeout_ms until everything written to the pipe before the
// call has reached the files (or the pipe is at end of file), then, within
// what is left of the time, until the echo has passed it on. What the echo
// has not passed on by then is dropped and counted in `lost`. Then, with
// no writer left (the caller has let go of its write ends), it waits for
// the end of the pipe; with one left, it says so (held_elsewhere) and
// returns at once.
Settled settle(int id, int timeout_ms);

// Lets go of a drain whose scope has ended: joined now if it has ended,
// else it goes on passing on what a background child writes and cleans up
// after itself when the child lets the pipe go; with drop_files, what comes
// from then on is only echoed (the files are a capture already read). The
// id is not used again.
void let_go(int id, bool drop_files);

// A thread for a pipe whose reader could not hand it to the relay (a
// collector's, collect.h): takes over read_fd, file and echo (-1 for
// none), passes what comes on to both until the writers let go (or this
// process ends), and cleans up after itself. 0, or -errno (all closed).
int adopt_pipe(int read_fd, int file, int echo);

// Stops one drain at once (what it has not read is dropped) and joins it.
void stop(int id);

// Whether this process itself holds a descriptor of the pipe's write end.
bool written_from_here(int id);

// Threads not yet ended (ended ones are joined on the way).
int running();

// Stops every thread at once, dropping what it has not read, and joins
// them: for unloading the library.
void stop_all();

// Hands a drain whose scope has ended, and whose pipe a background child
// still holds (held_elsewhere), to the relay (helper.h): what the thread
// has read stays in the files; what comes from now on goes to the relay,
// which passes it on as it is written to the files (but with drop_files:
// the files are a capture already taken) and the echo, or without either
// to `stream` (a descriptor the caller keeps; -1: nowhere, read and
// dropped), until the last writer closes the pipe, whether this process
// lives on or not. The id is not used again. Returns 0 (the relay has
// it), errno > 0 where the relay could not be started and the thread goes
// on instead (until the writers let go, or this process ends), or -errno
// where nothing could be kept.
int relay(int id, bool drop_files, int stream);

// Most bytes the echo may hold back for a slow reader; beyond it, echo
// output is dropped (and counted as lost) rather than holding anyone up.
constexpr size_t echo_backlog_limit = size_t{64} << 20;

} // namespace drain
} // namespace zendrel

#endif
