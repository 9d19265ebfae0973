// The checked writer behind the topic file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "failure.h"
#include "memory_sink.h"
#include "platform.h"

/// Writes gathered records to the topic file. One thread writes at a time;
/// after the first failure every write fails.
class topic_output {
 public:
  topic_output(const platform::file& topic, std::string path)
      : topic_(topic), path_(std::move(path)) {}

  bool write(const char* bytes, std::size_t size);
  /// Writes the sink's bytes and those it refers to. Growing the list of
  /// spans throws std::bad_alloc.
  bool write(const memory_sink& records);

  /// The first write failure, as a message.
  failure write_failure() const { return write_failure(error_); }
  /// A failure with error to write the topic, as a message.
  failure write_failure(platform::error_code error) const;
  const std::string& path() const { return path_; }
  const platform::file& file() const { return topic_; }
  /// Takes error as the first write failure, when the file was written some
  /// other way.
  void record_failure(platform::error_code error) {
    if (error_ == 0) error_ = error;
  }
  /// The system's error of the first write failure, or 0.
  platform::error_code error() const { return error_; }

 private:
  const platform::file& topic_;
  std::string path_;
  platform::error_code error_ = 0;
  std::vector<platform::byte_span> spans_;
};
