// Collectors and the relay without R: a scope's pipe keeps every byte in
// order whatever its writers open; at the scope's end what the pipe holds
// is read at once; a writer that lives on (a background child) is served
// by the relay, a process of its own holding only the pipe and its
// destination, which passes everything on to the last byte, keeps reading
// when its own reader has gone, and is nobody's child.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"
#include "zendrel/collect.h"
#include "zendrel/helper.h"

namespace collect = zendrel::collect;

namespace {

// An anonymous file (as a capture's), and what it holds.
int capture_file() {
  char templ[] = "/tmp/zendrel-relay-XXXXXX";
  const int fd = mkostemp(templ, O_CLOEXEC | O_APPEND);
  unlink(templ);
  return fd;
}

using harness::contents;
using harness::put;
using harness::read_to_end;

// The relay reading the pipe that `writer` (a write end) writes to: its
// pid, or -1.
pid_t relay_of(int writer) {
  struct stat pipe_st;
  if (fstat(writer, &pipe_st) != 0) return -1;
  DIR *proc = opendir("/proc");
  pid_t found = -1;
  while (struct dirent *e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    struct stat st;
    const std::string in = std::string("/proc/") + e->d_name + "/fd/0";
    if (stat(in.c_str(), &st) == 0 && st.st_dev == pipe_st.st_dev && st.st_ino == pipe_st.st_ino &&
        atoi(e->d_name) != getpid()) {
      found = atoi(e->d_name);
      break;
    }
  }
  closedir(proc);
  return found;
}

std::vector<int> fds_of(pid_t pid) {
  std::vector<int> fds;
  DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return fds;
  while (struct dirent *e = readdir(dir)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') fds.push_back(atoi(e->d_name));
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Ended (a zombie until whoever adopted it reaps it counts as ended).
bool gone(pid_t pid) {
  for (int k = 0; k < 500; ++k) {
    FILE *stat = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (stat == nullptr) return true;
    char state = '?';
    const int got = fscanf(stat, "%*d (%*[^)]) %c", &state);
    fclose(stat);
    if (got == 1 && (state == 'Z' || state == 'X')) return true;
    usleep(10000);
  }
  return false;
}

// The collector's thread ends by itself when idle; each test that may
// start it joins it, as the library's unload does, so that none outlives
// its test.
class Collect : public ::testing::Test {
protected:
  void TearDown() override { collect::stop(); }
};
// A relay between two pipes of the test's: it writes to in_, and reads from
// out_ what the relay passes on; pid_ is the relay's.
class Relay : public Collect {
protected:
  void start() {
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(zendrel::spawn_relay(in[0], &out[1], 1), 0);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    pid_ = relay_of(in_);
    ASSERT_GT(pid_, 0);
  }
  int in_ = -1, out_ = -1;
  pid_t pid_ = -1;
};

} // namespace

TEST_F(Collect, EveryByteInOrderWhateverTheWritersOpen) {
  const int file = capture_file();
  const int copy = fcntl(file, F_DUPFD_CLOEXEC, 3);
  const collect::Started s = collect::start(copy);
  ASSERT_EQ(s.error, 0);
  put(s.write_fd, "a\n");
  // As `echo b > /dev/stdout` opens it: anew, truncating.
  const std::string path = "/proc/self/fd/" + std::to_string(s.write_fd);
  const int reopened = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(reopened, 0);
  put(reopened, "b\n");
  close(reopened);
  put(s.write_fd, "c\n");
  close(s.write_fd);
  const collect::Ended e = collect::end(s.id);
  EXPECT_TRUE(e.known);
  EXPECT_TRUE(e.complete);
  EXPECT_FALSE(e.held_elsewhere);
  EXPECT_EQ(contents(file), "a\nb\nc\n");
  EXPECT_EQ(collect::count(), 0);
  close(file);
}

TEST_F(Collect, MoreThanAPipeHoldsGoesThroughAndSyncTakesWhatWasWritten) {
  const int file = capture_file();
  const collect::Started s = collect::start(fcntl(file, F_DUPFD_CLOEXEC, 3));
  ASSERT_EQ(s.error, 0);
  const std::string block(1 << 20, 'x');
  for (int k = 0; k < 8; ++k) put(s.write_fd, block);
  EXPECT_TRUE(collect::sync(s.id));
  EXPECT_EQ(contents(file).size(), 8u << 20);
  close(s.write_fd);
  EXPECT_TRUE(collect::end(s.id).complete);
  EXPECT_FALSE(collect::sync(s.id));
  close(file);
}

// A background child that outlives the scope: end() takes what the pipe
// held, and the relay passes on the rest, as it is written, to its last
// byte, holding nothing but the pipe and the destination; it ends when
// the writer closes the pipe and is left to the system to reap.
TEST_F(Relay, PassesOnWhatALateWriterWritesToItsLastByte) {
  const int file = capture_file();
  const collect::Started s = collect::start(fcntl(file, F_DUPFD_CLOEXEC, 3));
  ASSERT_EQ(s.error, 0);
  const int child = fcntl(s.write_fd, F_DUPFD_CLOEXEC, 3);
  put(s.write_fd, "captured\n");
  close(s.write_fd);
  const collect::Ended e = collect::end(s.id);
  ASSERT_TRUE(e.held_elsewhere);
  EXPECT_EQ(contents(file), "captured\n");
  close(e.file);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(zendrel::spawn_relay(e.read_fd, &out[1], 1), 0);
  close(e.read_fd);
  close(out[1]);
  const pid_t relay = relay_of(child);
  ASSERT_GT(relay, 0);
  EXPECT_EQ(fds_of(relay), (std::vector<int>{0, 1}));
  // Passed on as it is written, not when the writer ends.
  put(child, "first\n");
  char got[6];
  pollfd in{out[0], POLLIN, 0};
  ASSERT_EQ(poll(&in, 1, 5000), 1);
  ASSERT_EQ(read(out[0], got, sizeof got), 6);
  EXPECT_EQ(std::string(got, 6), "first\n");
  std::string sent(3 << 20, 'y');
  sent += "the last line\n";
  std::string received;
  // The writer in a thread of its own: the reader reads meanwhile.
  pid_t writer = fork();
  if (writer == 0) {
    size_t done = 0;
    while (done < sent.size()) {
      const ssize_t w = write(child, sent.data() + done, sent.size() - done);
      if (w <= 0) _exit(1);
      done += static_cast<size_t>(w);
    }
    _exit(0);
  }
  close(child);
  received = read_to_end(out[0]);
  int status = 0;
  waitpid(writer, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
  EXPECT_TRUE(gone(relay));
  // Not this process's child: no zombie to reap, none in a wait.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  close(out[0]);
  close(file);
}

// The relay's own reader leaves (a pipeline's `head`): the relay keeps
// reading, so that the writer is neither blocked nor killed by SIGPIPE.
TEST_F(Relay, KeepsReadingWhenItsReaderHasGone) {
  ASSERT_NO_FATAL_FAILURE(start());
  close(out_);
  const std::string line(100000, 'z');
  for (int k = 0; k < 20; ++k) put(in_, line);
  close(in_);
  EXPECT_TRUE(gone(pid_));
}

// Signals of a terminal's job (an interrupt, a hang-up) leave the relay
// alone, as they leave a background job; SIGTERM ends it.
TEST_F(Relay, IgnoresWhatABackgroundJobIgnores) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE}) kill(pid_, sig);
  put(in_, "still here\n");
  EXPECT_EQ(read_to_end(out_, 1000), "still here\n");
  kill(pid_, SIGTERM);
  EXPECT_TRUE(gone(pid_));
  close(in_);
  close(out_);
}
