#ifndef ZENDREL_GUARDED_H
#define ZENDREL_GUARDED_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

// Guard bytes after a buffer of exactly the room a kernel is given: any
// write past it is an assertion failure, whatever the heap looks like.
struct Guarded {
  explicit Guarded(size_t room) : room(room), bytes(room + guard, fill) {}
  uint8_t *data() { return bytes.data(); }
  bool intact() const {
    for (size_t k = room; k < bytes.size(); ++k) {
      if (bytes[k] != fill) return false;
    }
    return true;
  }
  std::string contents(size_t n) const { return std::string(bytes.begin(), bytes.begin() + n); }
  static constexpr size_t guard = 128;
  static constexpr uint8_t fill = 0xa5;
  size_t room;
  std::vector<uint8_t> bytes;
};

// Input that ends where a page the process may not read begins: a kernel
// that reads one byte past its input faults at once, in a plain build as
// under the sanitizers (the bytes after a std::string are there to read,
// and its capacity hides a short read past its size even from ASan).
class GuardedInput {
public:
  explicit GuardedInput(const std::string &text) : GuardedInput(text.data(), text.size()) {}
  GuardedInput(const void *bytes, size_t n) : size_(n) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    span_ = (n + page - 1) / page * page + page;
    void *base = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<uint8_t *>(base);
    if (mprotect(base_ + span_ - page, page, PROT_NONE) != 0) {
      munmap(base_, span_);
      throw std::runtime_error("mprotect failed");
    }
    start_ = base_ + span_ - page - n;
    if (n > 0) memcpy(start_, bytes, n);
  }
  GuardedInput(const GuardedInput &) = delete;
  GuardedInput &operator=(const GuardedInput &) = delete;
  ~GuardedInput() { munmap(base_, span_); }
  const uint8_t *data() const { return start_; }
  size_t size() const { return size_; }

private:
  uint8_t *base_ = nullptr;
  uint8_t *start_ = nullptr;
  size_t span_ = 0;
  size_t size_ = 0;
};

#endif
