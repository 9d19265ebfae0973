// The checked writer behind the topic file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "failure.h"
#include "file_io.h"
#include "memory_sink.h"

/// Writes gathered records to the topic file. One thread writes at a time;
/// after the first failure every write fails.
class topic_output {
 public:
  topic_output(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  bool write(const char* bytes, std::size_t size);
  /// Writes the sink's bytes and those it refers to. Growing the list of
  /// spans throws std::bad_alloc.
  bool write(const memory_sink& records);

  /// The first write failure, as a message.
  failure write_failure() const;
  const std::string& path() const { return path_; }
  /// The system's error number of the first write failure, or 0.
  int error_number() const { return error_number_; }

 private:
  int fd_;
  std::string path_;
  int error_number_ = 0;
  std::vector<byte_span> spans_;
};
