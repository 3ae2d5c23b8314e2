#ifndef ZENDREL_REGISTRATION_H
#define ZENDREL_REGISTRATION_H

// One row of a library's .Call table, for both libraries: through
// void (*)(void), the type that stands for any function, so that the cast
// to R's generic DL_FUNC says what it means without a warning.

#include <R_ext/Rdynload.h>

#define CALLDEF(name, n)                                                      \
  {                                                                            \
    #name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&name)), \
        n                                                                      \
  }

#endif
