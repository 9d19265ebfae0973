#include "index_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <new>

#include "file_io.h"

index_reader::index_reader(int fd, std::string path, std::size_t block_size)
    : fd_(fd),
      path_(std::move(path)),
      block_size_(block_size),
      buffer_(new (std::nothrow) char[block_size]) {
  struct stat status {};
  streaming_ = fstat(fd, &status) == 0 && !S_ISREG(status.st_mode);
  if (!buffer_) {
    error_number_ = ENOMEM;
    at_end_ = true;
  }
}

bool index_reader::refill() {
  if (at_end_) return false;
  const ssize_t got = streaming_ ? read_some(fd_, buffer_.get(), block_size_)
                                 : read_fully(fd_, buffer_.get(), block_size_);
  if (got <= 0) {
    if (got < 0) error_number_ = errno;
    at_end_ = true;
    return false;
  }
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
    if (long_digits_.size() < shown_digits)
      long_digits_.push_back(static_cast<char>(c));
    else if (long_digits_.size() == shown_digits)
      long_digits_ += "...";
    ++position_;
    c = peek();
  }
  too_large_ = true;
  return error_number_ != 0 ? item::failed : item::too_large;
}

std::string index_reader::text() const {
  if (too_large_) return negative_ ? "-" + long_digits_ : long_digits_;
  const std::string digits = std::to_string(magnitude_);
  return negative_ && magnitude_ != 0 ? "-" + digits : digits;
}

failure index_reader::read_failure() const {
  if (error_number_ == ENOMEM) return out_of_memory("index file", path_);
  return system_failure("cannot read index file", path_, error_number_);
}
