#ifndef ZENDREL_HELPER_H
#define ZENDREL_HELPER_H

// A helper process, free of R, that carries on work of this process after
// it has exited (a drain or late output that a background child still
// writes to).

namespace zendrel {

// Forks: true in the helper, false here (also when the fork fails). The
// helper is alone (no other thread), holds only the n descriptors in keep
// (-1 entries skipped), and has every signal at its default and none
// blocked, but SIGPIPE (a write to a reader that has gone fails instead),
// SIGINT and SIGQUIT ignored, as a shell's background job has them. It
// ends with end_helper().
bool helper_process(const int *keep, int n);

// Ends the helper, and only the helper, at once: as a forked child must
// end, with nothing of the process it was forked from run again (no exit
// handler, no stdio buffer written out twice). Never called in R.
[[noreturn]] void end_helper();

} // namespace zendrel

#endif
