// Line feed search over byte buffers, sixteen bytes at a time.
//
// Every buffer these functions read must have scan_padding readable bytes
// past its logical end: the vector loads may look beyond it, and the bits
// they find there are masked off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

/// Readable bytes every scanned buffer carries past its end.
inline constexpr std::size_t scan_padding = 64;

#if defined(__SSE2__)
/// Bit i is set when p[i] is a line feed, for i in 0..15.
inline unsigned newline_bits16(const char* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))));
}
#else
inline unsigned newline_bits16(const char* p) {
  unsigned bits = 0;
  for (unsigned i = 0; i < 16; ++i) bits |= static_cast<unsigned>(p[i] == '\n') << i;
  return bits;
}
#endif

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
/// memchr.
inline const char* find_newline(const char* p, const char* end) {
  for (int window = 0; window < 4 && p < end; ++window, p += 64) {
    const std::uint64_t bits = newline_bits64(p, end);
    if (bits != 0) return p + __builtin_ctzll(bits);
  }
  if (p >= end) return end;
  const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
  return found != nullptr ? static_cast<const char*>(found) : end;
}

/// The start of the line lines after the one at p, or end when [p, end)
/// holds fewer line feeds than that (a file that changed under the tool).
inline const char* skip_lines(const char* p, const char* end, std::uint64_t lines) {
  for (; p < end; p += 64) {
    for (std::uint64_t bits = newline_bits64(p, end); bits != 0; bits &= bits - 1) {
      if (--lines == 0) return p + __builtin_ctzll(bits) + 1;
    }
  }
  return end;
}

/// Number of line feeds in [p, p + size).
inline std::uint64_t count_newlines(const char* p, std::size_t size) {
  std::uint64_t total = 0;
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  // Byte counters overflow after 255 rounds; fold them into total before.
  while (size >= 16) {
    std::size_t rounds = size / 16 < 255 ? size / 16 : 255;
    size -= rounds * 16;
    __m128i counters = _mm_setzero_si128();
    for (; rounds > 0; --rounds, p += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(bytes, newline));
    }
    const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
    total += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; size > 0; --size, ++p) total += static_cast<std::uint64_t>(*p == '\n');
  return total;
}
