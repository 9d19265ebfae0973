// The lines of the command itself: how it is used, and the count it tells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "messages/failure.h"

/// How the tool is called, its line feed included.
inline constexpr std::string_view usage_line =
    "usage: {input indices or -count} {input signatures} {output topicfile}\n";

/// The argument after the third, which the tool does not take.
failure unexpected_argument(std::string argument);

/// The count line, "<count> sigs counted\n", made without allocating.
class count_line_text {
 public:
  explicit count_line_text(std::uint64_t count);
  std::string_view text() const { return std::string_view(bytes_, size_); }

 private:
  /// The largest count's 20 digits and the words after it.
  char bytes_[40];
  std::size_t size_;
};

/// The count line could not be written to standard error.
failure count_line_unwritten(int error);
