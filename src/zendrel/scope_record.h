#ifndef ZENDREL_SCOPE_RECORD_H
#define ZENDREL_SCOPE_RECORD_H

#include <Rinternals.h>

#include "zendrel/seam.h"

// A scope's record: an integer vector (scope_new(); its fields in seam.h)
// that opening a scope (scope_open.cpp), putting it back
// (scope_close.cpp) and its driver (scope_run.cpp) fill and read in
// place. It names everything a scope holds, as soon as it holds it.

namespace zendrel {
namespace scope {

inline int *slot(SEXP record, seam::field::Code f) { return &INTEGER(record)[f]; }

// Notes a scope that is about to reroute a stream, among those whose
// streams are not back yet (scope_close.cpp: they are put back innermost
// first). Called before anything changes: it may raise.
void note_not_back(SEXP record);

} // namespace scope
} // namespace zendrel

#endif
