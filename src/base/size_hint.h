#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace orvi::base {

// The size of the last large text of one kind (a route's reply, the
// assistant's prompt), so that the next one is written into a buffer
// reserved whole: a buffer grown by doubling holds up to three times the
// text at its peak (the old and the new one while it moves). Only a hint: a
// text that outgrows it grows as before. Thread-safe.
class SizeHint {
 public:
  // An empty buffer with room for the last text and a little more (a board
  // that grew a little since fits, and so does a closing newline).
  std::string Buffer() const {
    std::string buffer;
    if (const std::size_t last = last_.load(std::memory_order_relaxed); last > 0) {
      buffer.reserve(last + last / 16 + 4096);
    }
    return buffer;
  }
  // Remembers the size of a text just written.
  void Keep(std::size_t size) { last_.store(size, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> last_{0};
};

}  // namespace orvi::base
