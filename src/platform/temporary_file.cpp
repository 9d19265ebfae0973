#include "platform/temporary_file.h"

outcome temporary_file::append(const char* bytes, std::size_t size) {
  if (!file_.is_open()) {
    if (const platform::error_code error = platform::open_temporary_file(folder_, file_))
      return failed_to("open", error);
  }
  if (size > 0 && !platform::write_fully(file_, bytes, size))
    return failed_to("write", platform::last_error());
  size_ += size;
  return std::nullopt;
}

outcome temporary_file::read(char* buffer, std::size_t size, std::uint64_t offset) const {
  const std::int64_t got = platform::read_at(file_, buffer, size, offset);
  if (got < 0) return failed_to("read", platform::last_error());
  if (static_cast<std::size_t>(got) < size) return failed_to("read", 0);
  return std::nullopt;
}

outcome temporary_file::empty() {
  size_ = 0;
  if (!file_.is_open()) return std::nullopt;
  platform::error_code error = platform::empty_file(file_);
  if (error == 0) error = platform::rewind(file_);
  if (error != 0) return failed_to("write", error);
  return std::nullopt;
}

failure temporary_file::failed_to(const char* doing, platform::error_code error) const {
  std::string what = std::string("cannot ") + doing + " temporary file";
  if (error == 0) return failure{std::move(what), folder_, "it holds less than was written to it"};
  return system_failure(std::move(what), folder_, error);
}
