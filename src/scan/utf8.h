// The length of a UTF-8 character, for the parts that cut text or show it.
#pragma once

#include <cstddef>
#include <string_view>

/// The bytes of the UTF-8 character text starts with, or 0 where none
/// starts: a byte of another encoding, an overlong form, or a surrogate.
/// text is not empty.
inline std::size_t utf8_character_size(std::string_view text) {
  const auto follows = [&](std::size_t at, unsigned low, unsigned high) {
    const unsigned byte = at < text.size() ? static_cast<unsigned char>(text[at]) : 0u;
    return byte >= low && byte <= high;
  };
  const auto first = static_cast<unsigned char>(text[0]);
  if (first < 0x80) return 1;
  // C0 and C1 start only overlong forms, F5 and above nothing.
  if (first < 0xc2 || first > 0xf4) return 0;
  const std::size_t size = first < 0xe0 ? 2 : first < 0xf0 ? 3 : 4;
  // After E0 and F0 a smaller second byte would be an overlong form; after
  // ED a larger one a surrogate, after F4 one past U+10FFFF.
  const unsigned low = first == 0xe0 ? 0xa0 : first == 0xf0 ? 0x90 : 0x80;
  const unsigned high = first == 0xed ? 0x9f : first == 0xf4 ? 0x8f : 0xbf;
  if (!follows(1, low, high)) return 0;
  for (std::size_t at = 2; at < size; ++at)
    if (!follows(at, 0x80, 0xbf)) return 0;
  return size;
}
