#ifndef ZENDREL_REGISTRATION_H
#define ZENDREL_REGISTRATION_H

// Registration, the same for both libraries. CALLDEF is one row of a
// library's .Call table, through void (*)(void), the type that stands for
// any function, so that the cast to R's generic DL_FUNC says what it means
// without a warning.

#include <R_ext/Rdynload.h>

#define CALLDEF(name, n)                                                      \
  {                                                                            \
    #name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&name)), \
        n                                                                      \
  }

// Registers a library's .Call table, then confines R to it: no lookup of
// unregistered names, calls by registered symbol only.
inline void register_call_routines(DllInfo *dll, const R_CallMethodDef *table) {
  R_registerRoutines(dll, nullptr, table, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}

#endif
