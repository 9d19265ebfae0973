/*
 * Turns the command's own errors into failure values for the caller to report, and builds the
 * count line inside its object.
 */
#include "messages/command_messages.h"

#include <algorithm>
#include <charconv>

#include "messages/file_messages.h"

failure unexpected_argument(std::string argument) {
  return failure{"unexpected argument", std::move(argument), "only three arguments are taken"};
}

count_line_text::count_line_text(std::uint64_t count) {
  static constexpr std::string_view counted = " sigs counted\n";
  // Holding back the 14 bytes of counted leaves 26 for at most 20 digits, so to_chars cannot run
  // out of room.
  char* end = std::to_chars(bytes_, bytes_ + sizeof bytes_ - counted.size(), count).ptr;
  end = std::copy(counted.begin(), counted.end(), end);
  size_ = static_cast<std::size_t>(end - bytes_);
}

failure count_line_unwritten(int error) {
  return cannot_write("standard error", "count line", error);
}
