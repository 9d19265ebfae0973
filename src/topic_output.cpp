#include "topic_output.h"

#include <cerrno>
#include <cstring>

#include "file_io.h"

topic_output::topic_output(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), buffer_(new char[buffer_size + overrun]) {}

bool topic_output::flush() {
  if (error_number_ != 0) return false;
  if (used_ > 0 && !write_fully(fd_, buffer_.get(), used_)) {
    error_number_ = errno;
    return false;
  }
  used_ = 0;
  return true;
}

bool topic_output::append(const char* bytes, std::size_t size) {
  if (size <= buffer_size - used_) {
    std::memcpy(buffer_.get() + used_, bytes, size);
    used_ += size;
    return true;
  }
  if (!flush()) return false;
  if (size < buffer_size) {
    std::memcpy(buffer_.get(), bytes, size);
    used_ = size;
    return true;
  }
  // Too large to gather: write it straight from where it is.
  if (!write_fully(fd_, bytes, size)) {
    error_number_ = errno;
    return false;
  }
  return true;
}

failure topic_output::write_failure() const {
  return system_failure("cannot write topic file", path_, error_number_);
}
