// Every routine must release the protections it takes, on every path that
// returns. (A raise unwinds R's protect stack itself.)

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

#include "client/client.h"

extern "C" {
extern int R_PPStackTop;  // R's protect stack depth; not API, tests only
}

namespace {

// Gives 0 when fn pops exactly what it pushed; a positive result is the number of entries it left
// behind.
int depth_change(const std::function<void()> &fn) {
  const int before = R_PPStackTop;
  fn();
  return R_PPStackTop - before;
}

TEST(Protection, BalancedOnEveryReturningPath) {
  SEXP texts = PROTECT(Rf_allocVector(VECSXP, 7));
  const char *samples[] = {"", "QUJD", "QQ==", "QQ==QUJD", "QU!D", "QUJ", "QUJDQ==="};
  // The protected list keeps each raw vector reachable, so the vectors need no protection of their
  // own while the next one is allocated.
  for (int k = 0; k < 7; ++k) SET_VECTOR_ELT(texts, k, harness::raw_vector(samples[k]));
  for (int k = 0; k < 7; ++k) {
    EXPECT_EQ(depth_change([&] { zendrel_base64_decode(VECTOR_ELT(texts, k)); }), 0) << samples[k];
    EXPECT_EQ(depth_change([&] { zendrel_base64_encode(VECTOR_ELT(texts, k)); }), 0) << samples[k];
  }
  EXPECT_EQ(depth_change([] { zendrel_disable_inheritance(); }), 0);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  SEXP fd = PROTECT(harness::int_scalar(p[1]));
  EXPECT_EQ(depth_change([&] { zendrel_write(fd, VECTOR_ELT(texts, 1)); }), 0);

  for (int drop : {0, 1}) {
    // The routine closes the descriptor it is given, so each round passes a duplicate and p[1]
    // stays open for the next.
    SEXP routine_fd = PROTECT(harness::int_scalar(dup(p[1])));
    SEXP drop_arg = PROTECT(harness::lgl_scalar(drop));
    SEXP result = R_NilValue;
    const int saved = dup(2);
    EXPECT_EQ(depth_change([&] { result = zendrel_set_stderr(routine_fd, drop_arg); }), 0);
    // Only without drop is the result a descriptor, a copy of the old stderr; with drop it is NULL
    // and holds no integer to close.
    if (!drop) close(INTEGER(result)[0]);
    dup2(saved, 2);
    close(saved);
    UNPROTECT(2);
  }
  char templ[] = "/tmp/zendrel-protect-XXXXXX";
  // This only reserves a name: the routine takes a path and opens the file itself.
  const int tmp = mkstemp(templ);
  close(tmp);
  SEXP path = PROTECT(harness::str_scalar(templ));
  const int saved = dup(2);
  SEXP copy = R_NilValue;
  EXPECT_EQ(depth_change([&] { copy = zendrel_set_stderr_to_file(path); }), 0);
  close(INTEGER(copy)[0]);
  dup2(saved, 2);
  close(saved);
  unlink(templ);
  close(p[0]);
  close(p[1]);
  // Pops texts, fd and path; the loop has already popped its own pair in each round.
  UNPROTECT(3);
}

} // namespace
