#ifndef ZENDREL_TEST_FDS_H
#define ZENDREL_TEST_FDS_H

// Descriptor, read and wait helpers of every native test program, free of
// R: the drain tests, which link no R, use them as the R-embedding tests do
// (harness.h).

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "common/fd_helpers.h"

namespace harness {

// What descriptor fd refers to ("" where it cannot be told).
inline std::string target_of(int fd) {
  char link[64], buf[PATH_MAX + 1];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, buf, PATH_MAX);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Open descriptors of this process with what each refers to: what a test
// compares before and after to see that nothing was left open.
inline std::map<int, std::string> fd_table() {
  std::map<int, std::string> table;
  zendrel::each_open_fd([&](int fd) {
    table[fd] = target_of(fd);
    return true;
  });
  return table;
}

// Writes s whole to fd (a pipe may take it in pieces).
inline void put(int fd, const std::string &s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t w = write(fd, s.data() + done, s.size() - done);
    ASSERT_GT(w, 0) << strerror(errno);
    done += static_cast<size_t>(w);
  }
}

// Everything a file holds, from its start, whatever the descriptor's
// position.
inline std::string contents(int fd) {
  std::string s;
  char buf[65536];
  off_t at = 0;
  ssize_t n;
  while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
    s.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return s;
}

// Everything the file at path holds ("" where it cannot be opened).
inline std::string read_file(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

// Everything fd gives until its end (or `limit_ms` without a byte).
inline std::string read_to_end(int fd, int limit_ms = 10000) {
  std::string s;
  char buf[65536];
  for (;;) {
    pollfd in{fd, POLLIN, 0};
    if (poll(&in, 1, limit_ms) <= 0) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

} // namespace harness

#endif
