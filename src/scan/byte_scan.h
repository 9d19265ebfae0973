// Line feed search over byte buffers, sixteen bytes at a time.
//
// Every buffer these functions read must have scan_padding readable bytes
// past its logical end: the vector loads may look beyond it, and the bits
// they find there are masked off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "scan/cpu_ops.h"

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
/// under the tool). The loads are of aligned 64-byte blocks, none before
/// begin, the start of the buffer: a short line then costs one cache line
/// where an unaligned load would touch two.
inline line_bounds find_line(const char* begin, const char* p, const char* end,
                             std::uint64_t lines) {
  const auto into_block = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p) & 63);
  const char* block = static_cast<std::size_t>(p - begin) >= into_block ? p - into_block : p;
  std::uint64_t bits = newline_bits64(block, end);
  if (block < p) bits &= ~std::uint64_t{0} << into_block;
  const char* start = p;
  for (;;) {
    for (; bits != 0; bits &= bits - 1) {
      if (lines == 0) return {start, block + lowest_set_bit(bits)};
      if (--lines == 0) start = block + lowest_set_bit(bits) + 1;
    }
    block += 64;
    if (block >= end) return lines == 0 ? line_bounds{start, end} : line_bounds{end, end};
    if (lines == 0) return {start, find_newline(block, end)};
    bits = newline_bits64(block, end);
  }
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
