// A temporary file the run writes and reads back by offset: a stream's copy,
// or the runs of a sort. Its errors say what it failed to do, and why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"

/// What a temporary file failed to do, and why: the system's error, or none
/// where it held less than was written to it.
struct temporary_file_error {
  enum action { open, write, read };
  action failed_to = read;
  std::optional<platform::error_code> system_error;

  /// A read of bytes the file never held: fewer than were written to it.
  static temporary_file_error held_less() { return {read, std::nullopt}; }
};

/// Empty on success.
using temporary_file_result = std::optional<temporary_file_error>;

class temporary_file {
 public:
  /// Written back every write_back_step bytes appended, where the memory
  /// the run is charged for holds written pages until then (no_limit:
  /// left to the system).
  explicit temporary_file(std::uint64_t write_back_step = platform::no_limit)
      : written_back_(write_back_step) {}
  temporary_file(temporary_file&& other) noexcept;
  temporary_file& operator=(temporary_file&& other) noexcept;
  ~temporary_file();

  /// The most all temporary files may hold at once (no_limit: what the
  /// folder takes); an append past it fails as a full folder would. Set
  /// once, before any file is written.
  static void hold_at_most(std::uint64_t bytes);

  /// Appends the bytes, opening the file at the first write.
  temporary_file_result append(const char* bytes, std::size_t size);
  /// Reads size bytes at offset; fewer than that is an error too.
  temporary_file_result read(char* buffer, std::size_t size, std::uint64_t offset) const;
  /// Empties the file, to be written again from its start.
  temporary_file_result empty();

  bool is_open() const { return file_.is_open(); }
  const platform::file& file() const { return file_; }
  /// The folder it is in, once opened.
  const std::string& folder() const { return folder_; }
  /// The bytes appended.
  std::uint64_t size() const { return size_; }

 private:
  platform::file file_;
  std::string folder_;
  std::uint64_t size_ = 0;
  platform::write_back_steps written_back_;
};
