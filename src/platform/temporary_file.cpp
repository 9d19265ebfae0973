#include "platform/temporary_file.h"

namespace {

temporary_file_error system_error(temporary_file_error::action failed_to,
                                  platform::error_code error) {
  return {failed_to, error};
}

}  // namespace

temporary_file_result temporary_file::append(const char* bytes, std::size_t size) {
  if (!file_.is_open()) {
    if (const platform::error_code error = platform::open_temporary_file(folder_, file_))
      return system_error(temporary_file_error::open, error);
  }
  if (size > 0 && !platform::write_fully(file_, bytes, size))
    return system_error(temporary_file_error::write, platform::last_error());
  size_ += size;
  if (size_ - written_back_ >= write_back_step_) {
    platform::write_back(file_, written_back_, size_);
    written_back_ = size_;
  }
  return std::nullopt;
}

temporary_file_result temporary_file::read(char* buffer, std::size_t size,
                                           std::uint64_t offset) const {
  const std::int64_t got = platform::read_at(file_, buffer, size, offset);
  if (got < 0) return system_error(temporary_file_error::read, platform::last_error());
  if (static_cast<std::size_t>(got) < size) return temporary_file_error::held_less();
  return std::nullopt;
}

temporary_file_result temporary_file::empty() {
  size_ = 0;
  written_back_ = 0;
  if (!file_.is_open()) return std::nullopt;
  platform::error_code error = platform::empty_file(file_);
  if (error == 0) error = platform::rewind(file_);
  if (error != 0) return system_error(temporary_file_error::write, error);
  return std::nullopt;
}
