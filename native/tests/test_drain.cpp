// Drain threads without R: everything written reaches every sink, a writer
// is never held up by the drain, settle waits for what was written before
// it, a writer that outlives the scope keeps its output flowing, and no
// descriptor or thread is left behind.

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform.h"
#include "fds.h"
#include "zendrel/drain.h"

namespace drain = zendrel::drain;

namespace {

using harness::read_file;
using harness::put;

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

TEST(Drain, EverythingReachesEverySinkAndNothingIsLeftBehind) {
  const auto before = harness::fd_table();
  Files files;
  for (int round = 0; round < 200; ++round) {
    int sinks[2] = {files.create("a"), files.create("b")};
    const drain::Started s = drain::start(sinks, 2);
    ASSERT_EQ(s.error, 0);
    std::string sent;
    for (int k = 0; k < 50; ++k) sent += "line " + std::to_string(round) + "." + std::to_string(k) + "\n";
    put(s.write_fd, sent);
    close(s.write_fd);
    EXPECT_TRUE(drain::settle(s.id, 10000).complete);
    EXPECT_EQ(drain::running(), 0);
    EXPECT_EQ(files.contents("a"), sent);
    EXPECT_EQ(files.contents("b"), sent);
  }
  EXPECT_EQ(harness::fd_table(), before);
}

TEST(Drain, AHundredMegabytesGoThroughWithoutHoldingTheWriterUp) {
  Files files;
  int sinks[1] = {files.create("big")};
  const drain::Started s = drain::start(sinks, 1);
  ASSERT_EQ(s.error, 0);
  const std::string block(1 << 20, 'x');
  for (int k = 0; k < 100; ++k) put(s.write_fd, block);
  close(s.write_fd);
  EXPECT_TRUE(drain::settle(s.id, 30000).complete);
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
  put(s.write_fd, "before\n");
  close(s.write_fd);
  EXPECT_TRUE(drain::settle(s.id, 10000).complete);
  EXPECT_EQ(files.contents("late"), "before\n");
  EXPECT_EQ(drain::running(), 1);
  put(other, "after\n");
  close(other);
  for (int k = 0; k < 1000 && drain::running() > 0; ++k) usleep(1000);
  EXPECT_EQ(drain::running(), 0);
  EXPECT_EQ(files.contents("late"), "before\nafter\n");
}

// A drain let go of while a writer (a background child) still holds the
// pipe goes on echoing, and when the writer lets go it cleans up after
// itself: its thread and descriptors are gone without anyone joining it
// (harness::fd_table() joins nothing, unlike running()). With drop_files, what
// comes after it was let go reaches only the echo.
TEST(Drain, ALetGoDrainCleansUpAfterItselfWhenTheLastWriterLeaves) {
  const auto before = harness::fd_table();
  Files files;
  for (bool drop : {false, true}) {
    int echo[2];
    ASSERT_EQ(pipe(echo), 0);
    int sinks[1] = {files.create(drop ? "dropped" : "kept")};
    const drain::Started s = drain::start(sinks, 1, echo[1]);
    ASSERT_EQ(s.error, 0);
    const int other = dup(s.write_fd);
    put(s.write_fd, "before\n");
    close(s.write_fd);
    EXPECT_TRUE(drain::settle(s.id, 10000).complete);
    drain::let_go(s.id, drop);
    put(other, "after\n");
    close(other);
    // The echo gets both lines, then end of file once the thread is gone.
    std::string echoed;
    char buf[256];
    ssize_t n;
    while ((n = read(echo[0], buf, sizeof buf)) > 0) echoed.append(buf, static_cast<size_t>(n));
    close(echo[0]);
    EXPECT_EQ(echoed, "before\nafter\n");
    EXPECT_EQ(files.contents(drop ? "dropped" : "kept"), drop ? "before\n" : "before\nafter\n");
    for (int k = 0; k < 2000 && harness::fd_table() != before; ++k) usleep(1000);
    EXPECT_EQ(harness::fd_table(), before) << "drop_files " << drop;
  }
  EXPECT_EQ(drain::running(), 0);
}

// Output its writer shows elsewhere itself comes to a second pipe first,
// then to the drain's: the file gets everything in the order it came, the
// echo all but that output, whatever the pieces' sizes (one larger than a
// pipe's buffer included).
TEST(Drain, OutputShownElsewhereIsFiledButNotEchoed) {
  const auto before = harness::fd_table();
  Files files;
  const std::string big_shown(200000, 'r');
  const std::vector<std::pair<bool, std::string>> pieces = {
      {true, "processing a\n"}, {false, "tool a\n"}, {true, "processing b\n"},
      {false, "tool b\n"},      {true, big_shown},     {false, "processing c\n"},
      {true, "x"},               {false, "x"}};
  int echo[2];
  ASSERT_EQ(pipe(echo), 0);
  int sinks[1] = {files.create("all")};
  const drain::Started s = drain::start(sinks, 1, echo[1], true);
  ASSERT_EQ(s.error, 0);
  ASSERT_GE(s.shown_fd, 3);
  std::string echoed;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(echo[0], buf, sizeof buf)) > 0) echoed.append(buf, static_cast<size_t>(n));
  });
  std::string all, not_shown;
  for (const auto &piece : pieces) {
    if (piece.first) put(s.shown_fd, piece.second);
    put(s.write_fd, piece.second);
    all += piece.second;
    if (!piece.first) not_shown += piece.second;
  }
  close(s.shown_fd);
  close(s.write_fd);
  const drain::Settled settled = drain::settle(s.id, 10000);
  EXPECT_TRUE(settled.complete);
  EXPECT_EQ(settled.lost, 0u);
  reader.join();
  close(echo[0]);
  EXPECT_EQ(files.contents("all"), all);
  EXPECT_EQ(echoed, not_shown);
  EXPECT_EQ(harness::fd_table(), before);
}

TEST(Drain, AnEchoReaderThatHasGoneRaisesNoSignalAndTheFileGoesOn) {
  int reader[2];
  ASSERT_EQ(pipe(reader), 0);
  close(reader[0]);
  Files files;
  int sinks[1] = {files.create("kept")};
  const drain::Started s = drain::start(sinks, 1, reader[1]);
  ASSERT_EQ(s.error, 0);
  put(s.write_fd, "still here\n");
  close(s.write_fd);
  const drain::Settled settled = drain::settle(s.id, 10000);
  EXPECT_TRUE(settled.complete);
  // A reader that has gone wanted no more: nothing is counted as lost.
  EXPECT_EQ(settled.lost, 0u);
  EXPECT_EQ(files.contents("kept"), "still here\n");
  // SIGPIPE, had it been raised on the thread, would have ended the test
  // program (its default action).
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(Drain, StopAllEndsThreadsThatWaitForOutput) {
  const auto before = harness::fd_table();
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
  EXPECT_EQ(harness::fd_table(), before);
}

TEST(Drain, SettleOfAnUnknownDrainKnowsNothing) {
  const drain::Settled s = drain::settle(-5, 10);
  EXPECT_FALSE(s.known);
  EXPECT_FALSE(s.complete);
}

// The threads of this process (their /proc/self/task entries).
std::set<std::string> tasks() {
  std::set<std::string> ids;
  DIR *dir = opendir("/proc/self/task");
  struct dirent *e;
  while ((e = readdir(dir)) != nullptr) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') ids.insert(e->d_name);
  }
  closedir(dir);
  return ids;
}

// The names and signal masks of the threads started since `before` was
// taken. Found by number, not by name: a portable build leaves its threads
// unnamed.
std::vector<std::pair<std::string, std::string>> threads_since(const std::set<std::string> &before) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const std::string &id : tasks()) {
    if (before.count(id) != 0) continue;
    const std::string task = "/proc/self/task/" + id;
    const std::string status = read_file(task + "/status");
    const size_t at = status.find("SigBlk:");
    if (at == std::string::npos) continue;
    found.emplace_back(read_file(task + "/comm"),
                       status.substr(at + 7, status.find('\n', at) - at - 7));
  }
  return found;
}

TEST(Drain, TheThreadRunsWithSignalsBlocked) {
  // A thread started and joined first, so that threads a runtime starts
  // with the process's first thread of its own (ThreadSanitizer's) are
  // there before the count.
  std::thread([] {}).join();
  int sinks[1] = {open("/dev/null", O_WRONLY | O_CLOEXEC)};
  const std::set<std::string> before = tasks();
  const drain::Started s = drain::start(sinks, 1);
  ASSERT_EQ(s.error, 0);
  const auto started = threads_since(before);
  close(s.write_fd);
  EXPECT_TRUE(drain::settle(s.id, 10000).complete);
  EXPECT_EQ(drain::running(), 0);
  ASSERT_EQ(started.size(), 1u);
#if ZENDREL_LINUX
  EXPECT_EQ(started[0].first, "zendrel-drain\n");
#endif
  const unsigned long long blocked = std::stoull(started[0].second, nullptr, 16);
  for (int sig : {SIGINT, SIGPIPE, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1}) {
    EXPECT_TRUE(blocked & (1ull << (sig - 1))) << "signal " << sig << " reaches the drain thread";
  }
}

// An echo whose reader never reads: the file still gets everything at
// once, settle says how much the echo could not pass on, and the writer is
// never held up.
TEST(Drain, AStalledEchoCostsTheFileNothing) {
  const auto before = harness::fd_table();
  Files files;
  int echo[2];
  ASSERT_EQ(pipe2(echo, O_CLOEXEC), 0);
  int sinks[1] = {files.create("kept")};
  const drain::Started s = drain::start(sinks, 1, echo[1]);
  ASSERT_EQ(s.error, 0);
  const std::string block(300000, 'e');
  put(s.write_fd, block);
  close(s.write_fd);
  const drain::Settled settled = drain::settle(s.id, 500);
  EXPECT_TRUE(settled.complete);
  EXPECT_EQ(files.contents("kept"), block);
  // What the pipe took before it filled up reached the echo; the rest was
  // counted as lost, not silently dropped.
  int queued = 0;
  ASSERT_EQ(ioctl(echo[0], FIONREAD, &queued), 0);
  EXPECT_EQ(settled.lost + static_cast<unsigned long long>(queued), block.size());
  EXPECT_GT(settled.lost, 0u);
  close(echo[0]);
  for (int k = 0; k < 1000 && drain::running() > 0; ++k) usleep(1000);
  EXPECT_EQ(drain::running(), 0);
  EXPECT_EQ(harness::fd_table(), before);
}

TEST(Drain, StopAllEndsThreadsThatWaitToEcho) {
  const auto before = harness::fd_table();
  int echo[2];
  ASSERT_EQ(pipe2(echo, O_CLOEXEC), 0);
  int sinks[1] = {open("/dev/null", O_WRONLY | O_CLOEXEC)};
  const drain::Started s = drain::start(sinks, 1, echo[1]);
  ASSERT_EQ(s.error, 0);
  put(s.write_fd, std::string(300000, 'e'));
  // The thread now waits for the echo's reader, which never comes.
  EXPECT_EQ(drain::running(), 1);
  drain::stop_all();
  EXPECT_EQ(drain::running(), 0);
  close(s.write_fd);
  close(echo[0]);
  EXPECT_EQ(harness::fd_table(), before);
}

// A file that stops taking output (a full disk) is never a silent loss.
TEST(Drain, AFileThatFailsMakesTheSettleIncomplete) {
  int sinks[1] = {open("/dev/full", O_WRONLY | O_CLOEXEC)};
  ASSERT_NE(sinks[0], -1);
  const drain::Started s = drain::start(sinks, 1);
  ASSERT_EQ(s.error, 0);
  put(s.write_fd, "lost\n");
  close(s.write_fd);
  const drain::Settled settled = drain::settle(s.id, 10000);
  EXPECT_TRUE(settled.known);
  EXPECT_FALSE(settled.complete);
  EXPECT_EQ(drain::running(), 0);
}

// A copy of the write end held by this process is seen; a drain whose
// writers are all elsewhere is not.
TEST(Drain, KnowsWhetherThisProcessStillWritesToIt) {
  int sinks[1] = {open("/dev/null", O_WRONLY | O_CLOEXEC)};
  const drain::Started s = drain::start(sinks, 1);
  ASSERT_EQ(s.error, 0);
  EXPECT_TRUE(drain::written_from_here(s.id));
  close(s.write_fd);
  drain::settle(s.id, 10000);
  EXPECT_FALSE(drain::written_from_here(s.id));
  EXPECT_EQ(drain::running(), 0);
}

} // namespace
