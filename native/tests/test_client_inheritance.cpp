#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

#include "client/client.h"
#include "common/fd_helpers.h"

using harness::Call;

namespace {

constexpr int parking = 900;

struct Observed {
  std::set<int> marked;                 // open descriptors carrying FD_CLOEXEC
  std::set<int> open;
  std::vector<harness::Event> events;   // fcntl calls the sweep made
  SEXP result = nullptr;
};

// Runs the sweep on an exact descriptor table: every descriptor the test
// process holds is parked at a high number (far above any gap the walk could
// cross), the table is made of /dev/null at the given numbers, the sweep
// runs, what it did is recorded, and the process's own descriptors are put
// back with their flags. Nothing is asserted while the table is in place,
// since standard output may be missing then.
class Sweep : public ::testing::Test {
protected:
  Observed run_sweep(const std::vector<int> &layout,
                     const std::vector<int> &marked_before = {},
                     const std::function<void()> &plan = [] {},
                     int sweeps = 1) {
    fflush(stdout);
    fflush(stderr);
    const auto mine = harness::fd_table();
    std::vector<std::pair<int, int>> parked;  // original, parked copy
    std::vector<int> flags;
    for (const auto &entry : mine) {
      const int fd = entry.first;
      if (fd >= parking) continue;
      flags.push_back(harness::real::fcntl(fd, F_GETFD));
      parked.emplace_back(fd, harness::real::fcntl(fd, F_DUPFD, parking));
      harness::real::close(fd);
    }
    int null_fd = open("/dev/null", O_RDWR);
    for (int fd : layout) {
      if (fd != null_fd) harness::real::dup2(null_fd, fd);
    }
    if (std::find(layout.begin(), layout.end(), null_fd) == layout.end()) {
      harness::real::close(null_fd);
    }
    for (int fd : marked_before) harness::real::fcntl(fd, F_SETFD, FD_CLOEXEC);

    Observed seen;
    for (int k = 0; k < sweeps; ++k) {
      harness::reset();
      plan();
      seen.result = zendrel_disable_inheritance();
    }
    seen.events = harness::events();
    harness::reset();
    for (int fd = 0; fd < parking; ++fd) {
      const int f = harness::real::fcntl(fd, F_GETFD);
      if (f == -1) continue;
      seen.open.insert(fd);
      if (f & FD_CLOEXEC) seen.marked.insert(fd);
    }

    for (int fd : layout) harness::real::close(fd);
    for (size_t k = 0; k < parked.size(); ++k) {
      harness::real::dup2(parked[k].second, parked[k].first);
      harness::real::fcntl(parked[k].first, F_SETFD, flags[k]);
      harness::real::close(parked[k].second);
    }
    return seen;
  }
};

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int fd = from; fd <= to; ++fd) v.push_back(fd);
  return v;
}

std::vector<int> concat(std::vector<int> a, const std::vector<int> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

int reads(const Observed &seen, int fd = harness::any_fd) {
  int n = 0;
  for (const auto &e : seen.events) n += e.call == Call::getfd && (fd == -1 || e.fd == fd);
  return n;
}

int sets(const Observed &seen, int fd = harness::any_fd) {
  int n = 0;
  for (const auto &e : seen.events) n += e.call == Call::setfd && (fd == -1 || e.fd == fd);
  return n;
}

int last_read(const Observed &seen) {
  int last = -1;
  for (const auto &e : seen.events) if (e.call == Call::getfd) last = e.fd;
  return last;
}

TEST_F(Sweep, LayoutsDecideHowFarTheWalkGoes) {
  struct Case {
    const char *name;
    std::vector<int> layout;
    std::vector<int> unmarked;  // open descriptors the walk must not reach
    int end;                    // the number at which the walk stops
  };
  const Case cases[] = {
      {"0-2 and 20", {0, 1, 2, 20}, {20}, 16},
      {"0-2 and 10", {0, 1, 2, 10}, {}, 16},
      {"0-40", range(0, 40), {}, 41},
      {"gap below 16", {0, 1, 2, 16, 17}, {}, 18},
      {"exactly 0-15", range(0, 15), {}, 16},
      {"nothing open", {}, {}, 16},
      {"gap above 16", concat(range(0, 2), {16, 17, 19, 30}), {19, 30}, 18},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Observed seen = run_sweep(c.layout);
    EXPECT_EQ(seen.result, R_NilValue);
    EXPECT_EQ(seen.open, std::set<int>(c.layout.begin(), c.layout.end()));
    std::set<int> expected(c.layout.begin(), c.layout.end());
    for (int fd : c.unmarked) expected.erase(fd);
    EXPECT_EQ(seen.marked, expected);
    // Every number up to the end is read once; each open one is set once.
    EXPECT_EQ(reads(seen), c.end + 1);
    EXPECT_EQ(last_read(seen), c.end);
    EXPECT_EQ(sets(seen), static_cast<int>(expected.size()));
  }
}

TEST_F(Sweep, AlreadyMarkedDescriptorIsLeftAlone) {
  const Observed seen = run_sweep({0, 1, 2, 5}, {5});
  EXPECT_EQ(seen.marked, (std::set<int>{0, 1, 2, 5}));
  EXPECT_EQ(sets(seen, 5), 0);
  EXPECT_EQ(reads(seen, 5), 1);
}

TEST_F(Sweep, WritesTheFlagsReadWithCloseOnExecAdded) {
  const Observed seen = run_sweep({0, 1, 2});
  EXPECT_EQ(sets(seen), 3);
  for (const auto &e : seen.events) {
    if (e.call == Call::setfd) {
      EXPECT_EQ(e.arg, FD_CLOEXEC);
    }
  }
  // Other bits that the read returns are written back as they were.
  const Observed other = run_sweep({0, 1, 2}, {}, [] { harness::add_getfd_bits(0x100); });
  EXPECT_EQ(sets(other), 3);
  for (const auto &e : other.events) {
    if (e.call == Call::setfd) {
      EXPECT_EQ(e.arg, 0x100 | FD_CLOEXEC);
    }
  }
}

TEST_F(Sweep, InterruptedReadIsRetriedOnTheSameDescriptor) {
  const Observed seen = run_sweep({0, 1, 2}, {}, [] { harness::fail(Call::getfd, EINTR, 2, 1); });
  EXPECT_EQ(reads(seen, 1), 3);
  EXPECT_EQ(sets(seen, 1), 1);
  EXPECT_EQ(seen.marked, (std::set<int>{0, 1, 2}));
}

TEST_F(Sweep, InterruptedSetIsRetriedWithoutReadingAgain) {
  const Observed seen = run_sweep({0, 1, 2}, {}, [] { harness::fail(Call::setfd, EINTR, 2, 2); });
  EXPECT_EQ(reads(seen, 2), 1);
  EXPECT_EQ(sets(seen, 2), 3);
  for (const auto &e : seen.events) {
    if (e.call == Call::setfd && e.fd == 2) {
      EXPECT_EQ(e.arg, FD_CLOEXEC);
    }
  }
  EXPECT_EQ(seen.marked, (std::set<int>{0, 1, 2}));
}

TEST_F(Sweep, FailedSetBelow16IsSkippedAndTheWalkGoesOn) {
  const Observed seen = run_sweep({0, 1, 2, 5, 6}, {}, [] { harness::fail(Call::setfd, EPERM, 1, 5); });
  EXPECT_EQ(seen.marked, (std::set<int>{0, 1, 2, 6}));
  EXPECT_EQ(last_read(seen), 16);
}

TEST_F(Sweep, FailedReadBelow16IsSkippedToo) {
  const Observed seen = run_sweep({0, 1, 2, 3}, {}, [] { harness::fail(Call::getfd, EIO, 1, 2); });
  EXPECT_EQ(seen.marked, (std::set<int>{0, 1, 3}));
  EXPECT_EQ(last_read(seen), 16);
}

TEST_F(Sweep, FailedSetFrom16OnEndsTheWalk) {
  const Observed seen =
      run_sweep(concat(range(0, 2), {16, 17, 18}), {}, [] { harness::fail(Call::setfd, EPERM, 1, 17); });
  EXPECT_EQ(seen.marked, (std::set<int>{0, 1, 2, 16}));
  EXPECT_EQ(last_read(seen), 17);
}

TEST_F(Sweep, SecondSweepChangesNothing) {
  // The events recorded are the second sweep's.
  const std::vector<int> layout = {0, 1, 2, 7, 16};
  const Observed seen = run_sweep(layout, {}, [] {}, 2);
  EXPECT_EQ(last_read(seen), 17);
  EXPECT_EQ(sets(seen), 0);
  EXPECT_EQ(seen.marked, std::set<int>(layout.begin(), layout.end()));
}

// ---- the walk over the open descriptors ------------------------------------
//
// The package's own sweep (and the helpers that close or look for
// descriptors) walk the open descriptors as the system lists them, or by
// number up to the limit where no listing names them: every road must
// visit exactly the open ones, above gaps and far up too.

std::set<int> open_below(int limit) {
  std::set<int> open;
  for (int fd = 0; fd < limit; ++fd) {
    if (harness::is_open(fd)) open.insert(fd);
  }
  return open;
}

TEST(DescriptorWalk, EveryRoadVisitsExactlyTheOpenDescriptors) {
  const int limit = zendrel::descriptor_limit();
  ASSERT_GT(limit, 701);
  // Gaps below and one far above the rest, as a long session leaves them.
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  std::vector<int> made;
  for (int fd : {60, 61, 63, 700}) {
    if (harness::is_open(fd)) continue;
    ASSERT_EQ(harness::real::dup2(null_fd, fd), fd);
    made.push_back(fd);
  }
  const std::set<int> expected = open_below(limit);
  const auto collect = [](std::set<int> &into) {
    return [&into](int fd) {
      into.insert(fd);
      return true;
    };
  };
  std::set<int> proc, dev, walked, chosen;
  EXPECT_TRUE(zendrel::detail::each_listed_fd("/proc/self/fd", collect(proc)));
  EXPECT_TRUE(zendrel::detail::each_listed_fd("/dev/fd", collect(dev)));
  zendrel::each_fd_below_limit(collect(walked));
  EXPECT_TRUE(zendrel::each_open_fd(collect(chosen)));
  for (int fd : made) harness::real::close(fd);
  harness::real::close(null_fd);
  EXPECT_EQ(proc, expected);
  EXPECT_EQ(dev, expected);
  EXPECT_EQ(walked, expected);
  EXPECT_EQ(chosen, expected);
  EXPECT_EQ(expected.count(700), 1u);
}

TEST(DescriptorWalk, AListingThatDoesNotNameItsOwnDescriptorIsNotUsed) {
  // As FreeBSD's /dev/fd without fdescfs: entries 0-2 whatever is open.
  char dir[] = "/tmp/zendrel-fixed-fd-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  for (const char *name : {"0", "1", "2"}) {
    const int fd = open((std::string(dir) + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    harness::real::close(fd);
  }
  int visits = 0;
  EXPECT_FALSE(zendrel::detail::each_listed_fd(dir, [&](int) {
    ++visits;
    return true;
  }));
  EXPECT_EQ(visits, 0);
  EXPECT_FALSE(zendrel::detail::each_listed_fd("/nonexistent-zendrel", [&](int) {
    ++visits;
    return true;
  }));
  EXPECT_EQ(visits, 0);
  for (const char *name : {"0", "1", "2"}) unlink((std::string(dir) + "/" + name).c_str());
  rmdir(dir);
}

TEST(DescriptorWalk, EveryRoadStopsWhenTheVisitSaysSo) {
  int visits = 0;
  const auto first_only = [&](int) {
    ++visits;
    return false;
  };
  EXPECT_TRUE(zendrel::detail::each_listed_fd("/dev/fd", first_only));
  EXPECT_EQ(visits, 1);
  visits = 0;
  zendrel::each_fd_below_limit(first_only);
  EXPECT_EQ(visits, 1);
  visits = 0;
  EXPECT_TRUE(zendrel::each_open_fd(first_only));
  EXPECT_EQ(visits, 1);
}

} // namespace
