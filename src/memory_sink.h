// Records gathered in memory before they are written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

/// A growing buffer with room for fixed-size over-writes past what it
/// counts. Growing throws std::bad_alloc.
class memory_sink {
 public:
  /// Bytes past any room() that may be written and then not counted, so hot
  /// paths can copy short fields with fixed-size moves.
  static constexpr std::size_t overrun = 64;

  /// Space for wanted bytes, plus overrun.
  char* room(std::size_t wanted) {
    if (capacity_ - used_ < wanted + overrun) grow(wanted);
    return bytes_.get() + used_;
  }
  /// Counts bytes placed at the last room().
  void advance(std::size_t size) { used_ += size; }
  void append(const char* bytes, std::size_t size) {
    std::memcpy(room(size), bytes, size);
    used_ += size;
  }

  const char* data() const { return bytes_.get(); }
  std::size_t size() const { return used_; }
  void clear() { used_ = 0; }

 private:
  void grow(std::size_t wanted) {
    const std::size_t capacity =
        std::max(capacity_ * 2, used_ + wanted + overrun + std::size_t{64} * 1024);
    std::unique_ptr<char[]> larger(new char[capacity]);
    if (used_ > 0) std::memcpy(larger.get(), bytes_.get(), used_);
    bytes_ = std::move(larger);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};
