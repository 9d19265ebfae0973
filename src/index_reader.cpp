/*
 * Supplies index bytes from a file, one block at a time through a single reused buffer, or from a
 * range already in memory. Either way position_ moves towards end_, and refill() points both at
 * the next block. A failed read ends the input like a true end does, so error_ tells the two
 * apart.
 */
#include "index_reader.h"

#include <new>

index_reader::index_reader(const platform::file& index, std::string path, std::size_t block_size)
    : index_(&index), path_(std::move(path)), block_size_(block_size) {
  platform::file_status status;
  streaming_ =
      platform::status_of(index, status) == 0 && status.kind != platform::file_kind::regular;
}

// Starting at the end keeps refill() from ever reaching the null index_.
index_reader::index_reader(const char* begin, const char* end, std::string path)
    : index_(nullptr),
      path_(std::move(path)),
      block_size_(0),
      position_(begin),
      end_(end),
      at_end_(true) {}

bool index_reader::refill() {
  if (at_end_) return false;
  // Made at the first read: selection reads a file of its own accord.
  if (!buffer_) buffer_.reset(new (std::nothrow) char[block_size_]);
  if (!buffer_) {
    error_ = platform::out_of_memory_error();
    at_end_ = true;
    return false;
  }
  const std::int64_t got = streaming_ ? platform::read_some(*index_, buffer_.get(), block_size_)
                                      : platform::read_fully(*index_, buffer_.get(), block_size_);
  if (got <= 0) {
    if (got < 0) error_ = platform::last_error();
    at_end_ = true;
    return false;
  }
  // The new block overwrites the last one, so pointers into that are stale.
  position_ = buffer_.get();
  end_ = position_ + got;
  return true;
}

index_reader::item index_reader::read_too_large(std::uint64_t leading) {
  // Keep enough of the digits to name the number in a message.
  static constexpr std::size_t shown_digits = 40;
  long_digits_ = std::to_string(leading);
  int c = peek();
  while (is_digit(c)) {
    // A 20-digit leading takes 20 more digits; the next one appends the dots, making the size 43,
    // so later digits match neither branch and are only consumed.
    if (long_digits_.size() < shown_digits)
      long_digits_.push_back(static_cast<char>(c));
    else if (long_digits_.size() == shown_digits)
      long_digits_ += "...";
    ++position_;
    c = peek();
  }
  too_large_ = true;
  // A failed read also ends the digits, so the number may be cut short.
  return error_ != 0 ? item::failed : item::too_large;
}

std::string index_reader::text() const {
  if (too_large_) return negative_ ? "-" + long_digits_ : long_digits_;
  const std::string digits = std::to_string(magnitude_);
  // Minus zero is told as 0.
  return negative_ && magnitude_ != 0 ? "-" + digits : digits;
}

failure index_reader::read_failure_for(platform::error_code error) const {
  if (error == platform::out_of_memory_error()) return out_of_memory("index file", path_);
  return system_failure("cannot read index file", path_, error);
}
