#include "topic_output.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "file_io.h"

topic_output::topic_output(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  for (std::size_t i = 0; i < buffer_count; ++i) {
    buffers_.emplace_back(new char[buffer_size + overrun]);
    free_.push_back(buffers_.back().get());
  }
  current_ = free_.back();
  free_.pop_back();
  try {
    writer_ = std::thread([this] { write_queued(); });
  } catch (const std::system_error&) {
    // Without a thread, hand_over() writes each buffer itself.
  }
}

topic_output::~topic_output() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void topic_output::write_queued() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    if (queued_.empty()) return;
    const filled next = queued_.front();
    queued_.pop_front();
    writing_ = true;
    const bool skip = error_number_ != 0;
    lock.unlock();
    const bool written = skip || write_fully(fd_, next.buffer, next.size);
    const int error_number = written ? 0 : errno;
    lock.lock();
    writing_ = false;
    if (error_number != 0) error_number_ = error_number;
    free_.push_back(next.buffer);
    changed_.notify_all();
  }
}

bool topic_output::write_now(const char* bytes, std::size_t size) {
  if (write_fully(fd_, bytes, size)) return true;
  const int error_number = errno;
  std::lock_guard lock(mutex_);
  error_number_ = error_number;
  return false;
}

bool topic_output::hand_over() {
  if (!writer_.joinable()) {
    if (used_ > 0 && (error_number_ != 0 || !write_now(current_, used_))) return false;
    used_ = 0;
    return error_number_ == 0;
  }
  std::unique_lock lock(mutex_);
  if (error_number_ != 0) return false;
  if (used_ > 0) {
    queued_.push_back({current_, used_});
    changed_.notify_all();
    changed_.wait(lock, [this] { return !free_.empty(); });
    current_ = free_.back();
    free_.pop_back();
    used_ = 0;
  }
  return error_number_ == 0;
}

bool topic_output::flush() {
  if (!hand_over()) return false;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queued_.empty() && !writing_; });
  return error_number_ == 0;
}

bool topic_output::write_through(const char* bytes, std::size_t size) {
  return flush() && write_now(bytes, size);
}

bool topic_output::append(const char* bytes, std::size_t size) {
  while (size > 0) {
    if (used_ == buffer_size && !hand_over()) return false;
    const std::size_t part = buffer_size - used_ < size ? buffer_size - used_ : size;
    std::memcpy(current_ + used_, bytes, part);
    used_ += part;
    bytes += part;
    size -= part;
  }
  return true;
}

failure topic_output::write_failure() const {
  std::lock_guard lock(mutex_);
  return system_failure("cannot write topic file", path_, error_number_);
}
