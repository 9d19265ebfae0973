// A piece's records, gathered in memory before they reach the topic file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "plan/sizes.h"
#include "platform/platform.h"

/// A growing buffer with space for fixed-size over-writes past what it
/// counts, and references to bytes that are written from where they lie.
/// Growing throws std::bad_alloc.
class record_buffer {
 public:
  /// Bytes past any space() that may be written and then not counted, so
  /// hot paths can copy short fields with fixed-size moves.
  static constexpr std::size_t overrun = 64;

  /// Space for wanted bytes, plus overrun.
  char* space(std::size_t wanted) {
    if (capacity_ - used_ < wanted + overrun) grow(wanted);
    return bytes_.get() + used_;
  }
  /// Counts bytes placed at the last space().
  void advance(std::size_t size) { used_ += size; }
  void append(const char* bytes, std::size_t size) {
    std::memcpy(space(size), bytes, size);
    used_ += size;
  }
  /// Adds size bytes that must stay where they are until the buffer is
  /// written, which then takes them from there.
  void refer(const char* bytes, std::size_t size) {
    referred_.push_back({used_, {bytes, size}});
    referred_size_ += size;
  }

  /// The buffer's bytes in order, referred ones among them, as spans.
  void as_spans(std::vector<platform::byte_span>& spans) const {
    spans.clear();
    std::size_t done = 0;
    for (const referred& bytes : referred_) {
      if (bytes.at > done) spans.push_back({bytes_.get() + done, bytes.at - done});
      spans.push_back(bytes.span);
      done = bytes.at;
    }
    if (used_ > done) spans.push_back({bytes_.get() + done, used_ - done});
  }
  bool refers() const { return !referred_.empty(); }
  /// Whether the last record ends without a line end (a last line without
  /// a line feed): another record after it starts with one.
  bool ends_open() const { return ends_open_; }
  void end_open(bool open) { ends_open_ = open; }
  /// Where in the topic the records start, where their piece knows it
  /// before its turn (count mode, whose records' sizes follow from the
  /// file); unplaced where only the turn decides.
  static constexpr std::uint64_t unplaced = UINT64_MAX;
  void place_at(std::uint64_t offset) { place_ = offset; }
  std::uint64_t place() const { return place_; }

  const char* data() const { return bytes_.get(); }
  /// The buffer's own bytes.
  std::size_t size() const { return used_; }
  /// Those and the bytes it refers to: what writing it writes. 64-bit even
  /// where memory is not: a long line referred to many times.
  std::uint64_t written_size() const { return used_ + referred_size_; }
  void clear() {
    ends_open_ = false;
    place_ = unplaced;
    used_ = 0;
    referred_.clear();
    referred_size_ = 0;
  }

 private:
  struct referred {
    std::size_t at;  // where in the buffer's own bytes they stand
    platform::byte_span span;
  };

  void grow(std::size_t wanted) {
    const std::size_t capacity =
        std::max(capacity_ * 2, used_ + wanted + overrun + least_record_growth);
    std::unique_ptr<char[]> larger(new char[capacity]);
    if (used_ > 0) std::memcpy(larger.get(), bytes_.get(), used_);
    bytes_ = std::move(larger);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::vector<referred> referred_;
  std::uint64_t referred_size_ = 0;
  bool ends_open_ = false;
  std::uint64_t place_ = unplaced;
};
