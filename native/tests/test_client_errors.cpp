/*
 * Checks what the raising helpers hand to R: the layout of the message, the explanation of a
 * system error, the cut of long text and the fact that control does not come back. Each raise
 * happens inside run(), which turns the R error into an Outcome. Where the message alone does not
 * tell enough, a test reads last_raise(), after reset_raises() has cleared what an earlier raise
 * left.
 */
#include <errno.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "client/errors.h"
#include "harness.h"

using harness::run;

namespace {

// A named function, because the macro puts the name of the enclosing function into the message.
SEXP raise_from_here() { R_THROW_ERROR("raised at %d", 7); }

TEST(ErrorHelpers, PlainLayout) {
  harness::reset_raises();
  const auto out = run([] () -> SEXP {
    r_throw_error("some_func", "some_file.cpp", 42, "Bad %s number %d", "fd", 3);
  });
  ASSERT_TRUE(out.raised);
  EXPECT_EQ(out.message, "Bad fd number 3 @some_file.cpp:42 (some_func)");
  // The format is checked apart from the message, to show that the caller's text is passed as a
  // value and not merged into the format.
  EXPECT_EQ(harness::last_raise().format, "%s @%s:%d (%s)");
  EXPECT_EQ(harness::last_raise().calls, 1);
}

TEST(ErrorHelpers, SystemLayoutExplainsTheNumberWithStrerror) {
  harness::reset_raises();
  const auto out = run([] () -> SEXP {
    // The null explanation is what selects strerror; a later test passes its own text instead.
    r_throw_system_error("f", "a.cpp", 3, ENOENT, nullptr, "Cannot open `%s`", "x");
  });
  ASSERT_TRUE(out.raised);
  EXPECT_EQ(out.message, std::string("Cannot open `x` (system error 2, ") +
                             strerror(ENOENT) + ") @a.cpp:3 (f)");
  EXPECT_EQ(harness::last_raise().format,
            "%s (system error %d, %s) @%s:%d (%s)");
}

TEST(ErrorHelpers, TheExplanationIsOfTheCodePassedNotOfErrno) {
  // A caller that cleaned up after the failing call passes the number it
  // saved; errno by then holds another.
  const auto out = run([] () -> SEXP {
    errno = EACCES;
    r_throw_system_error("f", "a.cpp", 3, ENOENT, nullptr, "Failed");
  });
  ASSERT_TRUE(out.raised);
  EXPECT_EQ(out.message, std::string("Failed (system error 2, ") + strerror(ENOENT) +
                             ") @a.cpp:3 (f)");
}

TEST(ErrorHelpers, SystemLayoutUsesAGivenExplanation) {
  const auto out = run([] () -> SEXP {
    r_throw_system_error("f", "a.cpp", 3, 99, "custom reason", "Failed");
  });
  EXPECT_EQ(out.message, "Failed (system error 99, custom reason) @a.cpp:3 (f)");
}

TEST(ErrorHelpers, PercentInAValueIsShownUnchanged) {
  const char *path = "/tmp/100%s%d%n";
  for (bool system : {false, true}) {
    const auto out = run([&]() -> SEXP {
      if (system) {
        r_throw_system_error("f", "a.cpp", 1, EACCES, nullptr, "file `%s`", path);
      }
      r_throw_error("f", "a.cpp", 1, "file `%s`", path);
    });
    ASSERT_TRUE(out.raised);
    // rfind from position 0 tests for a prefix, leaving out the location and, in the system
    // layout, the explanation.
    EXPECT_EQ(out.message.rfind("file `/tmp/100%s%d%n` ", 0), 0u) << out.message;
  }
}

TEST(ErrorHelpers, TextIsCutTo4095Bytes) {
  struct Case {
    size_t length;
    size_t kept;
  };
  // Lengths on both sides of the limit: 4095 is kept whole, while 4096 loses one byte.
  for (const Case c : {Case{4094, 4094}, Case{4095, 4095}, Case{4096, 4095},
                       Case{10000, 4095}}) {
    const std::string text(c.length, 'x');
    for (bool system : {false, true}) {
      harness::reset_raises();
      run([&]() -> SEXP {
        // Does not return, so the plain raise below runs only when `system` is false.
        if (system) r_throw_system_error("f", "a.cpp", 1, EIO, nullptr, "%s", text.c_str());
        r_throw_error("f", "a.cpp", 1, "%s", text.c_str());
      });
      // Looks at the first value given to Rf_error, since the whole message also holds the
      // location.
      EXPECT_EQ(harness::last_raise().text.size(), c.kept) << c.length;
      EXPECT_EQ(harness::last_raise().text, std::string(c.kept, 'x'));
    }
  }
}

TEST(ErrorHelpers, NothingAfterARaiseRuns) {
  // Static, so the lambda can set it without a capture.
  static bool after = false;
  harness::reset_raises();
  const auto out = run([] () -> SEXP {
    r_throw_error("f", "a.cpp", 1, "stop");
    after = true;
    return R_NilValue;
  });
  EXPECT_TRUE(out.raised);
  EXPECT_FALSE(after);
  EXPECT_EQ(harness::last_raise().calls, 1);
}

TEST(ErrorHelpers, MacroNamesTheBareSourceFileAndFunction) {
  // __FILE__ holds the directory the build used; the message must not.
  EXPECT_NE(std::string(__FILE__).find('/'), std::string::npos);
  const auto out = run([] { return raise_from_here(); });
  ASSERT_TRUE(out.raised);
  EXPECT_NE(out.message.find("raised at 7 @test_client_errors.cpp:"), std::string::npos)
      << out.message;
  EXPECT_NE(out.message.find(" (raise_from_here)"), std::string::npos);
  EXPECT_EQ(out.message.find('/'), std::string::npos) << out.message;
}

} // namespace
