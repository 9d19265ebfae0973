/*
 * Stores appended bytes in a file opened on the first append, and reads them back by offset. All
 * instances share one atomic total, checked against a common limit. An append reserves its bytes
 * there before writing; a failed write, emptying, move assignment or destruction gives them back.
 * The limit must be set before any append, since nothing is counted without one.
 */
#include "platform/temporary_file.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace {

// What the temporary files hold together, against the most they may.
std::atomic<std::uint64_t> held_by_all{0};
std::uint64_t most_held = platform::no_limit;

bool room_for(std::uint64_t size) {
  if (most_held == platform::no_limit) return true;
  std::uint64_t held = held_by_all.load();
  do {
    // The min keeps the subtraction from wrapping. With a limit of 100 and 70 held, 30 more fit
    // and 31 are refused. A failed exchange reloads held, so the check runs again on the fresh
    // total.
    if (size > most_held - std::min(held, most_held)) return false;
  } while (!held_by_all.compare_exchange_weak(held, held + size));
  return true;
}

void let_go(std::uint64_t size) {
  if (most_held != platform::no_limit) held_by_all -= size;
}

temporary_file_error system_error(temporary_file_error::action failed_to,
                                  platform::error_code error) {
  return {failed_to, error};
}

}  // namespace

void temporary_file::hold_at_most(std::uint64_t bytes) { most_held = bytes; }

// The source's size drops to 0, so its destructor gives back nothing and the bytes stay counted
// once.
temporary_file::temporary_file(temporary_file&& other) noexcept
    : file_(std::move(other.file_)),
      folder_(std::move(other.folder_)),
      size_(std::exchange(other.size_, 0)),
      written_back_(other.written_back_) {
  other.written_back_.restart();
}

temporary_file& temporary_file::operator=(temporary_file&& other) noexcept {
  if (this != &other) {
    // Must come before size_ is overwritten, or the replaced file's bytes would stay counted.
    let_go(size_);
    file_ = std::move(other.file_);
    folder_ = std::move(other.folder_);
    size_ = std::exchange(other.size_, 0);
    written_back_ = other.written_back_;
    other.written_back_.restart();
  }
  return *this;
}

temporary_file::~temporary_file() { let_go(size_); }

temporary_file_result temporary_file::append(const char* bytes, std::size_t size) {
  if (!file_.is_open()) {
    if (const platform::error_code error = platform::open_temporary_file(folder_, file_))
      return system_error(temporary_file_error::open, error);
  }
  if (!room_for(size)) return system_error(temporary_file_error::write, platform::no_room_error());
  if (size > 0 && !platform::write_fully(file_, bytes, size)) {
    let_go(size);
    return system_error(temporary_file_error::write, platform::last_error());
  }
  size_ += size;
  written_back_.written_to(file_, size_);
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
  let_go(size_);
  size_ = 0;
  written_back_.restart();
  if (!file_.is_open()) return std::nullopt;
  platform::error_code error = platform::empty_file(file_);
  // Appends pass no offset, so the position must return to the start too.
  if (error == 0) error = platform::rewind(file_);
  if (error != 0) return system_error(temporary_file_error::write, error);
  return std::nullopt;
}
