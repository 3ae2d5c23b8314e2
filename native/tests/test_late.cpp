// Late output without R: a capture file that only this process holds is
// simply closed; one that a child still holds passes what the child writes
// after the capture on to the stream, in order and whole, until the child
// lets it go; then nothing is left behind.

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/platform.h"
#include "zendrel/late.h"

namespace late = zendrel::late;

// Passing late output on needs a second open file of the capture, which
// only Linux's /proc gives (late.cpp): elsewhere release() takes no thread.
#if ZENDREL_LINUX
#define NEEDS_LATE_OUTPUT()
#else
#define NEEDS_LATE_OUTPUT() GTEST_SKIP() << "no late output without /proc"
#endif

namespace {

int capture_file() {
  const int fd = memfd_create("zendrel-late-test", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_SETFL, O_APPEND), 0);
  EXPECT_EQ(late::mark(fd), 0);
  return fd;
}

int open_count() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) != -1;
  return n;
}

bool wait_until_none_running() {
  for (int k = 0; k < 300 && late::running() > 0; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return late::running() == 0;
}

// Everything the pipe's read end gets until end of file.
std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// A child holding fd (as a background child started in a capture holds
// its stream): it waits for a byte on `go`, then writes each piece with a
// pause between, and exits.
pid_t writer(int fd, int go, const char *first, const char *second) {
  const pid_t pid = fork();
  if (pid == 0) {
    char b;
    if (read(go, &b, 1) != 1) _exit(2);
    if (write(fd, first, strlen(first)) < 0) _exit(3);
    usleep(50000);
    if (write(fd, second, strlen(second)) < 0) _exit(3);
    _exit(0);
  }
  return pid;
}

} // namespace

TEST(Late, AFileNobodyElseHoldsIsClosedWithNoThread) {
  const int before = open_count();
  const int fd = capture_file();
  ASSERT_EQ(write(fd, "captured", 8), 8);
  EXPECT_FALSE(late::release(fd, 8, 1));
  EXPECT_EQ(late::running(), 0);
  EXPECT_EQ(open_count(), before);
}

TEST(Late, WhatAChildWritesAfterTheCaptureReachesTheStreamWhole) {
  NEEDS_LATE_OUTPUT();
  const int before = open_count();
  int out[2], go[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(go), 0);
  const int fd = capture_file();
  const pid_t child = writer(fd, go[0], "late one\n", "late two\n");
  close(go[0]);
  // Captured and read before the scope lets go: not passed on again.
  ASSERT_EQ(write(fd, "captured\n", 9), 9);
  ASSERT_TRUE(late::release(fd, 9, out[1]));
  close(out[1]);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  // The thread holds its own copy of the stream until the child has gone.
  EXPECT_EQ(read_all(out[0]), "late one\nlate two\n");
  close(out[0]);
  EXPECT_TRUE(wait_until_none_running());
  EXPECT_EQ(open_count(), before);
}

TEST(Late, WithNoStreamTheLateOutputIsDroppedAndTheThreadStillEnds) {
  NEEDS_LATE_OUTPUT();
  const int before = open_count();
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const int fd = capture_file();
  const pid_t child = writer(fd, go[0], "dropped\n", "dropped too\n");
  close(go[0]);
  ASSERT_TRUE(late::release(fd, 0, -1));
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(wait_until_none_running());
  EXPECT_EQ(open_count(), before);
}

TEST(Late, PassedOnOutputIsPunchedOutOfTheFile) {
  NEEDS_LATE_OUTPUT();
  int out[2], go[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(go), 0);
  const int fd = capture_file();
  // A view of the file that stays after release: its blocks tell what the
  // file holds.
  const int view = dup(fd);
  const std::string big(1 << 20, 'x');
  const pid_t child = fork();
  if (child == 0) {
    char b;
    if (read(go[0], &b, 1) != 1) _exit(2);
    if (write(fd, big.data(), big.size()) != static_cast<ssize_t>(big.size())) _exit(3);
    // Holds the file a while longer, after all was written.
    usleep(300000);
    _exit(0);
  }
  close(go[0]);
  ASSERT_TRUE(late::release(fd, 0, out[1]));
  close(out[1]);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  std::string got;
  char buf[65536];
  while (got.size() < big.size()) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, big);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  struct stat st;
  ASSERT_EQ(fstat(view, &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(big.size()));
  EXPECT_LT(st.st_blocks * 512, 128 * 1024);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  close(view);
  EXPECT_EQ(read_all(out[0]), "");
  close(out[0]);
  EXPECT_TRUE(wait_until_none_running());
}

TEST(Late, ChildrenSinceAMarkAreSeenWaitedForOrNot) {
  const int mark = late::children_mark();
  EXPECT_FALSE(late::children_since(mark));
  const pid_t waited = fork();
  if (waited == 0) _exit(0);
  ASSERT_EQ(waitpid(waited, nullptr, 0), waited);
  EXPECT_TRUE(late::children_since(mark));
  const int after = late::children_mark();
  EXPECT_FALSE(late::children_since(after));
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t running = fork();
  if (running == 0) {
    char b;
    _exit(read(go[0], &b, 1) == 1 ? 0 : 1);
  }
  EXPECT_TRUE(late::children_since(after));
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[0]);
  close(go[1]);
  ASSERT_EQ(waitpid(running, nullptr, 0), running);
}

TEST(Late, StopAllEndsThreadsWhoseChildStillHoldsTheFile) {
  NEEDS_LATE_OUTPUT();
  const int before = open_count();
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const int fd = capture_file();
  const pid_t child = fork();
  if (child == 0) {
    char b;
    _exit(read(go[0], &b, 1) == 1 ? 0 : 1);
  }
  close(go[0]);
  ASSERT_TRUE(late::release(fd, 0, -1));
  EXPECT_EQ(late::running(), 1);
  late::stop_all();
  EXPECT_EQ(late::running(), 0);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(open_count(), before);
}

#if !ZENDREL_LINUX
// Without late output, a file that a child still holds is only closed:
// nothing is left open and no thread is started.
TEST(Late, WithoutLateOutputAFileAChildHoldsIsOnlyClosed) {
  const int before = open_count();
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const int fd = capture_file();
  const pid_t child = fork();
  if (child == 0) {
    char b;
    _exit(read(go[0], &b, 1) == 1 ? 0 : 1);
  }
  close(go[0]);
  EXPECT_FALSE(late::release(fd, 0, 1));
  EXPECT_EQ(late::running(), 0);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(open_count(), before);
}
#endif
