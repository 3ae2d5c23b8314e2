#ifndef ZENDREL_HELPER_H
#define ZENDREL_HELPER_H

// The relay: a small program of the package (zendrel-relay, installed
// beside this library) that passes on what background children write to a
// capture's pipe once the capture has ended, until the last of them closes
// the pipe. It is a process of its own, so it goes on whether R ends by
// quit(), an error or a signal, and it holds only what it relays.

namespace zendrel {

// Starts the relay with `from` (a pipe's read end) as its standard input
// and the n descriptors of `to` (at most 2; none: what comes is read and
// dropped, so that its writers are not killed by SIGPIPE) as its
// descriptors 1 and 2; nothing else of this process reaches it. The
// descriptors stay open here, for the caller to close. 0, or -errno (the
// relay program missing, no process to be had).
int spawn_relay(int from, const int *to, int n);

// Where the relay program is (beside this library), or "" if unknown.
const char *relay_path();

} // namespace zendrel

#endif
