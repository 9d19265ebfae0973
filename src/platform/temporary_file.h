// A temporary file the run writes and reads back by offset: a stream's copy,
// or the runs of a sort. Its failures take one form, naming its folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "messages/failure.h"
#include "platform/platform.h"

class temporary_file {
 public:
  /// Appends the bytes, opening the file at the first write.
  outcome append(const char* bytes, std::size_t size);
  /// Reads size bytes at offset; fewer than that is a failure too.
  outcome read(char* buffer, std::size_t size, std::uint64_t offset) const;
  /// Empties the file, to be written again from its start.
  outcome empty();

  bool is_open() const { return file_.is_open(); }
  const platform::file& file() const { return file_; }
  /// The bytes appended.
  std::uint64_t size() const { return size_; }

  /// A failure to do (open, write, read) the file, with the system's
  /// error, or 0 where it held less than was written to it.
  failure failed_to(const char* doing, platform::error_code error) const;

 private:
  platform::file file_;
  std::string folder_;
  std::uint64_t size_ = 0;
};
