// The native tests run inside an embedded R, so that the library's routines
// can allocate R objects and raise R errors as they do in a package.

#include <stdlib.h>

#include <gtest/gtest.h>

#define R_INTERFACE_PTRS 1
#include <Rembedded.h>
#include <Rinterface.h>

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  setenv("R_HOME", ZENDREL_R_HOME, 0);
  char name[] = "zendrel-native-tests";
  char vanilla[] = "--vanilla";
  char silent[] = "--silent";
  char no_echo[] = "--no-echo";
  char *r_argv[] = {name, vanilla, silent, no_echo};
  R_SignalHandlers = 0;
  Rf_initEmbeddedR(4, r_argv);
  const int rc = RUN_ALL_TESTS();
  Rf_endEmbeddedR(0);
  return rc;
}
