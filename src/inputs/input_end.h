// Where an input ends, read as the system's text mode reads it: at its last
// byte, or where Windows ends a file, at its first Ctrl-Z. Signatures and
// index alike are cut here and nowhere else.
#pragma once

#include <cstddef>
#include <cstring>

#include "platform/platform.h"

/// The bytes of [bytes, bytes + size) that come before the input's end: all
/// of them, or those before a Ctrl-Z where text mode ends a file there.
inline std::size_t bytes_before_end(const char* bytes, std::size_t size) {
  if (!platform::text_mode_line_ends || size == 0) return size;
  const void* found = std::memchr(bytes, platform::end_of_file_byte, size);
  return found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes)
                          : size;
}

/// Whether a character decoded from the input (a UTF-16 unit of an index)
/// ends it, as its byte does.
inline bool ends_input(unsigned character) {
  return platform::text_mode_line_ends &&
         character == static_cast<unsigned char>(platform::end_of_file_byte);
}
