/*
 * Points stdout and stderr at descriptors and files, then checks where the streams lead, which
 * descriptors stay open and how errors read. Calls go through set_stream and to_file, which hand
 * back an Outcome instead of letting an R error escape, and the tests compare the process's
 * descriptor table before and after. That table, the two streams and the harness's faults and
 * counts are shared by the whole process, so a test must undo what it changes. Faults are set
 * right before the call meant to fail, after the test's own descriptors are open.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

#include "client/client.h"

using harness::Call;
using harness::run;

namespace {

// Each test may point 1 and 2 anywhere; the fixture puts them back, so
// GoogleTest's own output is not lost. Expectations about the streams are
// checked after they are restored where a failure message could otherwise
// go astray.
class Reroute : public ::testing::Test {
protected:
  // Indexed by stream number, so slot 0 stays unused.
  int saved[3] = {-1, -1, -1};
  std::string dir;

  void SetUp() override {
    // Text still buffered would otherwise come out later, wherever the stream then points.
    fflush(stdout);
    fflush(stderr);
    // Numbers from 100 up leave the low ones free, which matters to tests that predict the next
    // descriptor.
    for (int s : {1, 2}) saved[s] = fcntl(s, F_DUPFD_CLOEXEC, 100);
    char templ[] = "/tmp/zendrel-reroute-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
    harness::reset();
  }
  void TearDown() override {
    // A test that stopped at a failed ASSERT may have left a fault set.
    harness::reset();
    for (int s : {1, 2}) {
      // dup2 does not carry the close-on-exec flag over, so the stream is inheritable again
      // although its saved copy is not.
      harness::real::dup2(saved[s], s);
      harness::real::close(saved[s]);
    }
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string path(const std::string &name) const { return dir + "/" + name; }
};

// On success the routine takes over fd and closes it, unless fd is the stream's own number; on
// failure fd stays with the caller. The value is a copy of the old stream when drop is 0,
// otherwise NULL. Any which other than 1 means stderr.
harness::Outcome set_stream(int which, int fd, int drop) {
  return run([=] {
    SEXP f = PROTECT(harness::int_scalar(fd));
    SEXP d = PROTECT(harness::lgl_scalar(drop));
    SEXP r = which == 1 ? zendrel_set_stdout(f, d) : zendrel_set_stderr(f, d);
    UNPROTECT(2);
    return r;
  });
}

// On success the value is a copy of the old stream, which the caller must close or give back
// through set_stream.
harness::Outcome to_file(int which, const std::string &path) {
  return run([=] {
    SEXP p = PROTECT(harness::str_scalar(path));
    SEXP r = which == 1 ? zendrel_set_stdout_to_file(p) : zendrel_set_stderr_to_file(p);
    UNPROTECT(1);
    return r;
  });
}

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A failed ASSERT here leaves only this helper; the calling test carries on.
void put(int fd, const std::string &s) {
  ASSERT_EQ(harness::real::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

// open and dup hand out the lowest free number, so this foretells what the next such call returns.
int lowest_free_from(int start) {
  int fd = start;
  while (harness::is_open(fd)) ++fd;
  return fd;
}

// Builds a pattern for the whole message. Characters special to a regex are escaped in text, so
// "f.log" becomes "f\.log" and a path matches only itself; the source line number is left open as
// digits.
std::string message_regex(const std::string &text, int err, const std::string &func) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
         " \\(system error " + std::to_string(err) + ", " + strerror(err) +
         "\\) @client\\.cpp:[0-9]+ \\(" + func + "\\)";
}

TEST_F(Reroute, KeepAndRestoreBothStreams) {
  for (int which : {1, 2}) {
    SCOPED_TRACE(which);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const std::string before = harness::target_of(which);
    const auto kept = set_stream(which, p[1], 0);
    ASSERT_FALSE(kept.raised) << kept.message;
    const int copy = INTEGER(kept.value)[0];
    put(which, "rerouted");
    const bool writer_closed = !harness::is_open(p[1]);
    const std::string copy_target = harness::target_of(copy);
    // Giving the copy back with drop restores the stream and uses the copy up, so one call undoes
    // the reroute.
    const auto back = set_stream(which, copy, 1);
    EXPECT_FALSE(back.raised);
    EXPECT_EQ(back.value, R_NilValue);
    EXPECT_TRUE(writer_closed);
    EXPECT_EQ(copy_target, before);
    EXPECT_FALSE(harness::is_open(copy));
    EXPECT_EQ(harness::target_of(which), before);
    char buf[16] = {0};
    // The pipe already holds the 8 bytes of "rerouted", so this read does not block.
    EXPECT_EQ(read(p[0], buf, sizeof buf), 8);
    EXPECT_STREQ(buf, "rerouted");
    close(p[0]);
  }
}

TEST_F(Reroute, DropLetsTheOldStreamGoAndMissingDropCountsAsTrue) {
  for (int drop : {1, NA_LOGICAL}) {
    const auto before = harness::fd_table();
    const int fd = open(path("f").c_str(), O_WRONLY | O_CREAT, 0600);
    const auto out = set_stream(1, fd, drop);
    const std::string now = harness::target_of(1);
    EXPECT_FALSE(out.raised);
    EXPECT_EQ(out.value, R_NilValue);
    EXPECT_EQ(now, path("f"));
    EXPECT_FALSE(harness::is_open(fd));
    // With nothing to keep, no copy of the old stream may be made, not even for a moment.
    EXPECT_EQ(harness::count(Call::dup), 0);
    // The old stream was let go, so only the fixture's copy can bring it back. Overwriting 1 also
    // closes the last descriptor on the file, which makes the tables equal again.
    harness::real::dup2(saved[1], 1);
    EXPECT_EQ(harness::fd_table(), before);
  }
}

TEST_F(Reroute, ToItsOwnNumberKeepsTheStreamOpen) {
  for (int which : {1, 2}) {
    const std::string before = harness::target_of(which);
    // The usual last step, closing the descriptor passed in, would here close the stream itself.
    const auto out = set_stream(which, which, 0);
    ASSERT_FALSE(out.raised) << out.message;
    const int copy = INTEGER(out.value)[0];
    EXPECT_TRUE(harness::is_open(which));
    EXPECT_EQ(harness::target_of(which), before);
    EXPECT_EQ(harness::target_of(copy), before);
    harness::real::close(copy);
    // With drop, nothing at all changes.
    const auto table = harness::fd_table();
    EXPECT_EQ(set_stream(which, which, 1).value, R_NilValue);
    EXPECT_EQ(harness::fd_table(), table);
  }
}

TEST_F(Reroute, RerouteMakesTheStreamInheritable) {
  // Sets the flag on the old stream, and the open below sets it on the new one, so a flag carried
  // over from either would show.
  fcntl(1, F_SETFD, FD_CLOEXEC);
  const int fd = open(path("f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const auto out = set_stream(1, fd, 0);
  ASSERT_FALSE(out.raised);
  const int copy = INTEGER(out.value)[0];
  EXPECT_FALSE(harness::close_on_exec(1));
  EXPECT_FALSE(harness::close_on_exec(copy));
  harness::real::close(copy);
}

TEST_F(Reroute, ToFileCreatesOrEmptiesAndHoldsOneDescriptor) {
  for (int which : {1, 2}) {
    SCOPED_TRACE(which);
    const std::string file = path("out" + std::to_string(which));
    {
      // The old text is longer than "new", so a file opened without being emptied would keep a
      // visible tail. The inner scope closes this stream before the free numbers are looked up.
      std::ofstream old(file);
      old << "old contents that must go";
    }
    // If 3 and 4 are free, the file is expected on 3 and the copy of the old stream on 4.
    const int first = lowest_free_from(3);
    const int second = lowest_free_from(first + 1);
    const auto out = to_file(which, file);
    ASSERT_FALSE(out.raised) << out.message;
    const int copy = INTEGER(out.value)[0];
    put(which, "new");
    // The file was opened first (taking the lowest free number), then the
    // copy took the next one; the file's own descriptor is gone.
    EXPECT_EQ(copy, second);
    EXPECT_FALSE(harness::is_open(first));
    int holders = 0;
    // The single holder must be the stream itself; a second would be a leaked descriptor.
    for (const auto &entry : harness::fd_table()) holders += entry.second == file;
    EXPECT_EQ(holders, 1);
    EXPECT_EQ(harness::target_of(which), file);
    const auto back = set_stream(which, copy, 1);
    EXPECT_FALSE(back.raised);
    EXPECT_EQ(slurp(file), "new");
  }
}

TEST_F(Reroute, ToFileModeFollowsTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // The file is asked for with 0644, and the umask can only take bits away: 0644 without 077
  // leaves 0600. The case with umask 0 tells 0644 from 0666, which would give the same result
  // under 022.
  for (const Case c : {Case{022, 0644}, Case{077, 0600}, Case{0, 0644}}) {
    // Each case needs a new file, since the mode is applied only on creation. The umask is printed
    // in decimal, so 022 gives "mode18".
    const std::string file = path("mode" + std::to_string(c.umask));
    const mode_t old = umask(c.umask);
    const auto out = to_file(1, file);
    // Put back before the ASSERT, which could otherwise leave the test with the umask changed.
    umask(old);
    ASSERT_FALSE(out.raised);
    set_stream(1, INTEGER(out.value)[0], 1);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << std::oct << c.umask;
  }
}

TEST_F(Reroute, ToFileOnAClosedStreamLeavesItOpenOnTheFile) {
  // Every number below 1 is open, so open() hands out 1 itself.
  harness::real::close(1);
  const std::string file = path("closed");
  // The file is opened on 1 and then rerouted to 1, the own-number case again. The copy is
  // therefore taken from the file, not from an older stream, which is why both targets are the
  // file.
  const auto out = to_file(1, file);
  const bool open_now = harness::is_open(1);
  const std::string target = harness::target_of(1);
  const int copy = out.raised ? -1 : INTEGER(out.value)[0];
  const std::string copy_target = harness::target_of(copy);
  put(1, "after");
  // Everything about stream 1 has been gathered by now; restoring it first lets failure messages
  // be seen.
  harness::real::dup2(saved[1], 1);
  ASSERT_FALSE(out.raised) << out.message;
  EXPECT_TRUE(open_now);
  EXPECT_EQ(target, file);
  EXPECT_EQ(copy_target, file);
  harness::real::close(copy);
  EXPECT_EQ(slurp(file), "after");
}

TEST_F(Reroute, AFileOnAClosedStreamsSlotIsNotCloseOnExec) {
  // The file lands on descriptor 1 itself; children must inherit it as
  // their standard output.
  harness::real::close(1);
  const auto out = to_file(1, path("slot"));
  // A closed descriptor has no flag to speak of, so being open is checked first.
  const bool inheritable = harness::is_open(1) && !harness::close_on_exec(1);
  const int copy = out.raised ? -1 : INTEGER(out.value)[0];
  harness::real::dup2(saved[1], 1);
  if (copy != -1) harness::real::close(copy);
  ASSERT_FALSE(out.raised) << out.message;
  EXPECT_TRUE(inheritable);
}

TEST_F(Reroute, TheMessageCarriesTheFailingCallsNumberWhenCleanUpFailsToo) {
  // dup2 fails with one error; the close calls that clean up after it fail
  // with another, which must not replace it in the message.
  struct Case {
    const char *name;
    bool file;
  };
  for (const Case &c : {Case{"reroute", false}, Case{"to-file", true}}) {
    SCOPED_TRACE(c.name);
    const int caller_fd = c.file ? -1 : open(path("caller").c_str(), O_WRONLY | O_CREAT, 0600);
    const auto before = harness::fd_table();
    harness::reset();
    // The two error numbers differ, so an errno overwritten during clean-up would show up as EIO
    // in the message.
    harness::fail(Call::dup2, EBUSY);
    harness::fail(Call::close, EIO, 2);
    const auto out = c.file ? to_file(1, path("f")) : set_stream(1, caller_fd, 0);
    harness::reset();
    ASSERT_TRUE(out.raised);
    // Both cases name zendrel_set_std, because the to-file routine reports a failed reroute from
    // there, not under its own name.
    EXPECT_TRUE(std::regex_match(out.message,
                                 std::regex(message_regex("Cannot reroute stdout", EBUSY,
                                                          "zendrel_set_std"))))
        << out.message;
    // The faulted closes did not reach the system: close what they left.
    for (const auto &entry : harness::fd_table()) {
      if (before.count(entry.first) == 0) harness::real::close(entry.first);
    }
    if (caller_fd != -1) harness::real::close(caller_fd);
  }
}

TEST_F(Reroute, FailuresRaiseTheRightMessageAndLeakNothing) {
  struct Case {
    const char *name;
    int which;
    bool file;            // a to-file call (else a reroute to a fresh descriptor)
    const char *dir;      // for a to-file call: "" or a missing directory
    Call call;            // the call that fails
    int err;
    const char *text;
    const char *func;
  };
  const Case cases[] = {
      {"dup", 1, false, "", Call::dup, EMFILE, "Cannot reroute stdout", "zendrel_set_std"},
      {"dup2", 1, false, "", Call::dup2, EINTR, "Cannot reroute stdout", "zendrel_set_std"},
      {"dup stderr", 2, false, "", Call::dup, EMFILE, "Cannot reroute stderr", "zendrel_set_std"},
      {"dup2 stderr", 2, false, "", Call::dup2, EBADF, "Cannot reroute stderr", "zendrel_set_std"},
      {"open", 1, true, "missing/", Call::open, ENOENT, "Cannot open new stdout file `PATH`",
       "zendrel_set_stdout_to_file"},
      {"open stderr", 2, true, "missing/", Call::open, ENOENT,
       "Cannot open new stderr file `PATH`", "zendrel_set_stderr_to_file"},
      {"open injected", 1, true, "", Call::open, EINTR, "Cannot open new stdout file `PATH`",
       "zendrel_set_stdout_to_file"},
      {"to-file dup", 1, true, "", Call::dup, EMFILE, "Cannot reroute stdout", "zendrel_set_std"},
      {"to-file dup2", 2, true, "", Call::dup2, EINTR, "Cannot reroute stderr", "zendrel_set_std"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The percent sign shows whether the path is ever used as a format string: "%s" must come out
    // in the message unchanged.
    const std::string file = path(std::string(c.dir) + "100%s.log");
    const int caller_fd = c.file ? -1 : open(path("caller").c_str(), O_WRONLY | O_CREAT, 0600);
    // Taken after the caller's descriptor is opened, so the comparison below also proves that a
    // failed call leaves it open.
    const auto before = harness::fd_table();
    const std::string stream_before = harness::target_of(c.which);
    harness::reset();
    // A missing directory fails for real; every other failure is injected.
    if (std::string(c.dir).empty()) harness::fail(c.call, c.err);
    const auto out = c.file ? to_file(c.which, file) : set_stream(c.which, caller_fd, 0);
    ASSERT_TRUE(out.raised);
    const std::string text = std::regex_replace(c.text, std::regex("PATH"), file);
    EXPECT_TRUE(std::regex_match(out.message, std::regex(message_regex(text, c.err, c.func))))
        << out.message;
    EXPECT_EQ(harness::fd_table(), before);
    EXPECT_EQ(harness::target_of(c.which), stream_before);
    if (!c.file) {
      EXPECT_TRUE(harness::is_open(caller_fd));
      harness::real::close(caller_fd);
    }
  }
}

// Each round makes two full reroute-and-restore cycles, one write and four failing calls, 40000
// failures in all. One descriptor leaked per round would add up to 10000, so even a rare leak
// shows in the final comparison or makes a later call fail.
TEST_F(Reroute, TensOfThousandsOfCyclesWritesAndFailuresLeaveTheTableAsItWas) {
  const auto before = harness::fd_table();
  const std::string file = path("cycle");
  int cycles = 0, failures = 0, writes = 0;
  for (int i = 0; i < 10000; ++i) {
    // Even rounds use stdout, odd rounds stderr.
    const int which = 1 + i % 2;
    const auto kept = to_file(which, file);
    ASSERT_FALSE(kept.raised);
    ASSERT_FALSE(set_stream(which, INTEGER(kept.value)[0], 1).raised);
    // Not closed here: the successful call below takes it over, unlike caller further down, whose
    // call fails.
    const int fd = open(file.c_str(), O_WRONLY);
    const auto copy = set_stream(which, fd, 0);
    ASSERT_FALSE(copy.raised);
    const auto wrote = harness::write_bytes(which, "x");
    ASSERT_FALSE(wrote.raised);
    ASSERT_FALSE(set_stream(which, INTEGER(copy.value)[0], 1).raised);
    cycles += 2;
    writes += 1;
    // A failing dup strikes before the stream is touched, a failing dup2 once the copy exists, so
    // both clean-up paths are run.
    harness::fail(i % 3 == 0 ? Call::dup : Call::dup2, EMFILE);
    ASSERT_TRUE(to_file(which, file).raised);
    // Fails at opening the file, so it needs no injected fault.
    ASSERT_TRUE(to_file(which, path("missing/x")).raised);
    const int caller = open(file.c_str(), O_WRONLY);
    harness::fail(Call::dup2, EINTR);
    ASSERT_TRUE(set_stream(which, caller, 0).raised);
    harness::real::close(caller);
    ASSERT_TRUE(harness::write_bytes(999, "x").raised);
    failures += 4;
    harness::reset();
  }
  EXPECT_EQ(harness::fd_table(), before);
  RecordProperty("cycles", cycles);
  RecordProperty("writes", writes);
  RecordProperty("failed_calls", failures);
}

} // namespace
