// Drain threads without R: everything written reaches every sink, a writer
// is never held up by the drain, settle waits for what was written before
// it, a writer that outlives the scope keeps its output flowing, and no
// descriptor or thread is left behind.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "drain.h"

namespace drain = zendrel::drain;

namespace {

std::map<int, std::string> open_fds() {
  std::map<int, std::string> fds;
  for (int fd = 0; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) continue;
    char link[64], target[256];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    fds[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
  }
  return fds;
}

std::string read_file(const std::string &path) {
  std::string s;
  const int fd = open(path.c_str(), O_RDONLY);
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

struct Files {
  std::string dir;
  Files() {
    char templ[] = "/tmp/zendrel-drain-XXXXXX";
    dir = mkdtemp(templ);
  }
  ~Files() {
    const std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
  }
  int create(const std::string &name) const {
    return open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  std::string contents(const std::string &name) const { return read_file(dir + "/" + name); }
};

void write_all(int fd, const std::string &s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t w = write(fd, s.data() + done, s.size() - done);
    ASSERT_GT(w, 0);
    done += static_cast<size_t>(w);
  }
}

TEST(Drain, EverythingReachesEverySinkAndNothingIsLeftBehind) {
  const auto before = open_fds();
  Files files;
  for (int round = 0; round < 200; ++round) {
    int sinks[2] = {files.create("a"), files.create("b")};
    const drain::Started s = drain::start(sinks, 2);
    ASSERT_EQ(s.error, 0);
    std::string sent;
    for (int k = 0; k < 50; ++k) sent += "line " + std::to_string(round) + "." + std::to_string(k) + "\n";
    write_all(s.write_fd, sent);
    close(s.write_fd);
    EXPECT_TRUE(drain::settle(s.id, 10000));
    EXPECT_EQ(drain::running(), 0);
    EXPECT_EQ(files.contents("a"), sent);
    EXPECT_EQ(files.contents("b"), sent);
  }
  EXPECT_EQ(open_fds(), before);
}

TEST(Drain, AHundredMegabytesGoThroughWithoutHoldingTheWriterUp) {
  Files files;
  int sinks[1] = {files.create("big")};
  const drain::Started s = drain::start(sinks, 1);
  ASSERT_EQ(s.error, 0);
  const std::string block(1 << 20, 'x');
  for (int k = 0; k < 100; ++k) write_all(s.write_fd, block);
  close(s.write_fd);
  EXPECT_TRUE(drain::settle(s.id, 30000));
  EXPECT_EQ(files.contents("big").size(), 100u << 20);
}

TEST(Drain, SettleWaitsForWhatWasWrittenBeforeItWhileAWriterLivesOn) {
  // A second writer (a background child, in use) still holds the pipe:
  // settle returns once what was written before it has been passed on,
  // and later output still arrives.
  Files files;
  int sinks[1] = {files.create("late")};
  const drain::Started s = drain::start(sinks, 1);
  ASSERT_EQ(s.error, 0);
  const int other = dup(s.write_fd);
  write_all(s.write_fd, "before\n");
  close(s.write_fd);
  EXPECT_TRUE(drain::settle(s.id, 10000));
  EXPECT_EQ(files.contents("late"), "before\n");
  EXPECT_EQ(drain::running(), 1);
  write_all(other, "after\n");
  close(other);
  for (int k = 0; k < 1000 && drain::running() > 0; ++k) usleep(1000);
  EXPECT_EQ(drain::running(), 0);
  EXPECT_EQ(files.contents("late"), "before\nafter\n");
}

TEST(Drain, AReaderThatHasGoneRaisesNoSignalAndTheOtherSinksGoOn) {
  int reader[2];
  ASSERT_EQ(pipe(reader), 0);
  close(reader[0]);
  Files files;
  int sinks[2] = {reader[1], files.create("kept")};
  const drain::Started s = drain::start(sinks, 2);
  ASSERT_EQ(s.error, 0);
  write_all(s.write_fd, "still here\n");
  close(s.write_fd);
  EXPECT_TRUE(drain::settle(s.id, 10000));
  EXPECT_EQ(files.contents("kept"), "still here\n");
  // SIGPIPE, had it been raised on the thread, would have ended the test
  // program (its default action).
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(Drain, StopAllEndsThreadsThatWaitForOutput) {
  const auto before = open_fds();
  std::vector<int> writers;
  for (int k = 0; k < 5; ++k) {
    int sinks[1] = {open("/dev/null", O_WRONLY | O_CLOEXEC)};
    const drain::Started s = drain::start(sinks, 1);
    ASSERT_EQ(s.error, 0);
    writers.push_back(s.write_fd);
  }
  EXPECT_EQ(drain::running(), 5);
  drain::stop_all();
  EXPECT_EQ(drain::running(), 0);
  for (int w : writers) close(w);
  EXPECT_EQ(open_fds(), before);
}

TEST(Drain, SettleOfAnUnknownDrainIsFalse) { EXPECT_FALSE(drain::settle(-5, 10)); }

} // namespace
