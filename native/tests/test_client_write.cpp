/*
 * Checks the routine that writes a raw vector to a descriptor: one write call, the system's own
 * count as the result, 0 when the descriptor would block, and an R error for the other failures
 * tried here. Each test writes into a fresh pipe from the fixture through write_bytes and reads
 * the other end where the bytes matter. The harness counts write calls, which is how the tests see
 * that nothing is retried.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

#include "client/client.h"

using harness::Call;
using harness::run;

namespace {

class Write : public ::testing::Test {
protected:
  int pipe_fds[2] = {-1, -1};
  void SetUp() override {
    ASSERT_EQ(pipe(pipe_fds), 0);
    harness::reset();
  }
  void TearDown() override {
    harness::reset();
    for (int fd : pipe_fds) harness::real::close(fd);
  }
  int reader() const { return pipe_fds[0]; }
  int writer() const { return pipe_fds[1]; }
  void make_non_blocking() {
    // Adds to the flags already set instead of replacing them. The reading end is separate and
    // stays blocking.
    const int flags = fcntl(writer(), F_GETFL);
    ASSERT_EQ(fcntl(writer(), F_SETFL, flags | O_NONBLOCK), 0);
  }
  // Fills the pipe until the system takes no more.
  void fill() {
    // Nobody reads meanwhile, so a blocking writer would hang in the loop once the pipe is full.
    make_non_blocking();
    const std::string chunk(65536, 'f');
    while (harness::real::write(writer(), chunk.data(), chunk.size()) > 0) {
    }
    // Shows that the loop ended because the pipe is full and not through some other error.
    ASSERT_EQ(errno, EAGAIN);
  }
};

using harness::write_bytes;

// ASSERT cannot be used in a function that returns a value. The -1 is never a valid count, so the
// caller's own check fails as well.
int result_of(const harness::Outcome &out) {
  EXPECT_FALSE(out.raised) << out.message;
  return out.raised ? -1 : INTEGER(out.value)[0];
}

TEST_F(Write, WritesAllBytesWithOneCall) {
  const auto out = write_bytes(writer(), "hello");
  EXPECT_EQ(result_of(out), 5);
  EXPECT_EQ(harness::count(Call::write), 1);
  char buf[8] = {0};
  EXPECT_EQ(read(reader(), buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
}

TEST_F(Write, EmptyVectorStillMakesOneCall) {
  EXPECT_EQ(result_of(write_bytes(writer(), "")), 0);
  EXPECT_EQ(harness::count(Call::write), 1);
}

TEST_F(Write, FullNonBlockingPipeGivesZero) {
  fill();
  EXPECT_EQ(result_of(write_bytes(writer(), "more")), 0);
  EXPECT_EQ(harness::count(Call::write), 1);
}

TEST_F(Write, InjectedEagainGivesZero) {
  harness::fail(Call::write, EAGAIN);
  EXPECT_EQ(result_of(write_bytes(writer(), "x")), 0);
}

TEST_F(Write, PartialWriteReturnsTheSmallerCount) {
  // A full non-blocking pipe with one page freed takes part of a larger write.
  fill();
  char page[4096];
  ASSERT_EQ(read(reader(), page, sizeof page), 4096);
  // The write is far larger than the freed page, and larger than what a pipe must take whole or
  // not at all, so a part of it is accepted.
  const int n = result_of(write_bytes(writer(), std::string(100000, 'p')));
  EXPECT_GT(n, 0);
  EXPECT_LT(n, 100000);
  EXPECT_EQ(harness::count(Call::write), 1);
}

TEST_F(Write, ShortCountFromTheSystemIsPassedOn) {
  harness::limit_write(3);
  EXPECT_EQ(result_of(write_bytes(writer(), "abcdef")), 3);
  char buf[8] = {0};
  EXPECT_EQ(read(reader(), buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");
}

TEST_F(Write, FailuresRaiseWithTheExactLayout) {
  struct Case {
    const char *name;
    int fd;      // -2: the pipe's writer
    int inject;  // error to inject, 0 for none
    int err;     // error number in the message
  };
  // Duplicating and closing at once yields a number that was valid a moment ago and is now free.
  const int closed = dup(writer());
  harness::real::close(closed);
  for (const Case c : {Case{"closed descriptor", closed, 0, EBADF},
                       Case{"missing descriptor", NA_INTEGER, 0, EBADF},
                       Case{"interrupted", -2, EINTR, EINTR},
                       Case{"broken pipe", -2, EPIPE, EPIPE},
                       Case{"no space", -2, ENOSPC, ENOSPC}}) {
    SCOPED_TRACE(c.name);
    // Clears the count as well, so the single write checked below belongs to this case alone.
    harness::reset();
    const int fd = c.fd == -2 ? writer() : c.fd;
    // With 0 the error comes from the system itself: neither the freed number nor NA_INTEGER,
    // which is negative, names an open descriptor.
    if (c.inject) harness::fail(Call::write, c.inject);
    const auto out = write_bytes(fd, "abc");
    ASSERT_TRUE(out.raised);
    const std::regex layout("Cannot write to fd \\(system error " +
                            std::to_string(c.err) + ", " + strerror(c.err) +
                            "\\) @client\\.cpp:[0-9]+ \\(zendrel_write\\)");
    EXPECT_TRUE(std::regex_match(out.message, layout)) << out.message;
    // Not retried, whatever the error.
    EXPECT_EQ(harness::count(Call::write), 1);
  }
}

} // namespace
