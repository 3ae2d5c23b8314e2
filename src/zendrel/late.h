#ifndef ZENDREL_LATE_H
#define ZENDREL_LATE_H

// Late output, free of R: what a background child started inside a
// capture writes to the capture file after the capture has been read and
// let go of. The file is one open file that the child shares (its standard
// streams were pointed at it); nothing in this process sees the child's
// writes, so when a scope lets go of the file, it asks whether anyone else
// still holds that open file. A shared lock, taken on it when it is made,
// is held for as long as any descriptor of it is open, in any process;
// another open of the same file (through /proc) tries an exclusive lock,
// which it gets only once every holder has closed it. Where someone does
// still hold it, a thread passes on what comes after the capture to the
// stream the output would have gone to without the scope, and punches out
// of the file what it passed on, so that the file never takes more memory
// than what is still to pass on.

#include <sys/types.h>

namespace zendrel {
namespace late {

// Marks a capture file, just made, so that release() can tell whether
// another process holds it: 0, or -errno (then release() cannot tell, and
// the file is only closed).
int mark(int fd);

// A mark of the children this process has waited for (their resource use,
// folded into 31 bits), for children_since().
int children_mark();

// Whether a process made by this one since `mark` was taken could still
// hold a file it was given: a child not waited for yet (alive or not), or
// children waited for since (and what they left running); or children
// that the system reaps by itself, which leave no trace. Where none could,
// nobody but this process holds a capture file made since, and release()
// need not ask (which costs a /proc lookup).
bool children_since(int mark);

// Lets go of capture file fd (this process no longer writes to it; fd is
// closed here). Where no other process holds it, that is all. Where one
// does, a thread passes on to `stream` (a copy of it is taken now; -1 for
// none: the output is dropped) what is written from byte `from` on, until
// the last holder lets the file go. Returns whether a thread took it.
bool release(int fd, off_t from, int stream);

// Threads passing on late output (each ends when the last holder of its
// file lets go).
int running();

// Stops every thread at once and joins them: for unloading the library.
void stop_all();

// For the process's exit: each file still held goes on in a helper process
// of its own (helper_process()), so that late output still reaches its
// stream after this process has gone.
void hand_over();

} // namespace late
} // namespace zendrel

#endif
