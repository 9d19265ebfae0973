// The checked writer behind the topic file.
#pragma once

#include <cstddef>
#include <string>

#include "failure.h"

/// Writes gathered records to the topic file. One thread writes at a time;
/// after the first failure every write fails.
class topic_output {
 public:
  topic_output(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  bool write(const char* bytes, std::size_t size);

  /// The first write failure, as a message.
  failure write_failure() const;

 private:
  int fd_;
  std::string path_;
  int error_number_ = 0;
};
