// The buffered, checked writer behind the topic file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "failure.h"

class topic_output {
 public:
  /// Bytes gathered before one write(2). Measured with bench/run: larger
  /// buffers stop paying off once writes cost less than filling them.
  static constexpr std::size_t buffer_size = 256 * 1024;
  /// Bytes past any room() that may be written and then not counted, so hot
  /// paths can copy short fields with fixed-size moves.
  static constexpr std::size_t overrun = 64;

  topic_output(int fd, std::string path);

  /// Space for at least wanted bytes (wanted <= buffer_size), plus overrun;
  /// nullptr once a write has failed.
  char* room(std::size_t wanted) {
    if (buffer_size - used_ < wanted && !flush()) return nullptr;
    return buffer_.get() + used_;
  }
  /// Counts bytes placed at the last room().
  void advance(std::size_t size) { used_ += size; }

  /// Appends any number of bytes; false once a write has failed.
  bool append(const char* bytes, std::size_t size);

  /// Writes out what is gathered; false once a write has failed.
  bool flush();

  /// The first write failure, as a message.
  failure write_failure() const;

 private:
  int fd_;
  std::string path_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  int error_number_ = 0;
};
