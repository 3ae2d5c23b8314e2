#ifndef ZENDREL_GUARDED_H
#define ZENDREL_GUARDED_H

#include <stddef.h>
#include <stdint.h>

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

#endif
