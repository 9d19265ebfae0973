// Line feed search over byte buffers, sixteen bytes at a time.
//
// Every buffer these functions read must have scan_padding readable bytes
// past its logical end: the vector loads may look beyond it, and the bits
// they find there are masked off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cpu_ops.h"

/// Readable bytes every scanned buffer carries past its end.
inline constexpr std::size_t scan_padding = 64;

/// Bit i is set when p[i] is a line feed, for i in 0..15.
inline unsigned newline_bits16(const char* p) { return byte_mask16(p, '\n'); }

/// Bit i is set when p[i] is a line feed, for i in 0..63.
inline std::uint64_t newline_bits64(const char* p) {
  return static_cast<std::uint64_t>(newline_bits16(p)) |
         static_cast<std::uint64_t>(newline_bits16(p + 16)) << 16 |
         static_cast<std::uint64_t>(newline_bits16(p + 32)) << 32 |
         static_cast<std::uint64_t>(newline_bits16(p + 48)) << 48;
}

/// newline_bits64 of p, without the bits at or past end.
inline std::uint64_t newline_bits64(const char* p, const char* end) {
  const std::uint64_t bits = newline_bits64(p);
  const auto left = static_cast<std::size_t>(end - p);
  return left >= 64 ? bits : bits & ((std::uint64_t{1} << left) - 1);
}

/// The first line feed in [p, end), or end. Lines of a few hundred bytes,
/// the common case, are searched by vector compares; longer ones go on with
/// memchr. Four windows: chosen, not measured.
inline const char* find_newline(const char* p, const char* end) {
  for (int window = 0; window < 4 && p < end; ++window, p += 64) {
    const std::uint64_t bits = newline_bits64(p, end);
    if (bits != 0) return p + lowest_set_bit(bits);
  }
  if (p >= end) return end;
  const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
  return found != nullptr ? static_cast<const char*>(found) : end;
}

/// A line: where it starts, and its line feed, or the end of the buffer
/// for a last line without one.
struct line_bounds {
  const char* start;
  const char* newline;
};

/// The line lines after the one at p, with its line feed found from the
/// same loads where it is near: a short line is then read once. Both are
/// end when [p, end) holds fewer line feeds than that (a file that changed
/// under the tool).
inline line_bounds find_line(const char* p, const char* end, std::uint64_t lines) {
  if (lines == 0) return {p, find_newline(p, end)};
  for (; p < end; p += 64) {
    for (std::uint64_t bits = newline_bits64(p, end); bits != 0; bits &= bits - 1) {
      if (--lines != 0) continue;
      const char* start = p + lowest_set_bit(bits) + 1;
      bits &= bits - 1;
      return {start, bits != 0 ? p + lowest_set_bit(bits) : find_newline(p + 64, end)};
    }
  }
  return {end, end};
}

/// Number of line feeds in [p, p + size).
inline std::uint64_t count_newlines(const char* p, std::size_t size) {
  const std::size_t blocks = size / 16;
  std::uint64_t total = count_byte_blocks(p, blocks, '\n');
  p += blocks * 16;
  size -= blocks * 16;
  for (; size > 0; --size, ++p) total += static_cast<std::uint64_t>(*p == '\n');
  return total;
}
