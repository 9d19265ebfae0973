// The processor's bit and vector operations the scans are built on, in one
// place: compiler builtins, SSE2 where the target has it, and eight bytes
// at a time in a 64-bit register everywhere else (aarch64 and s390x among
// them).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(TOPIC_BUILDER_PORTABLE_SCAN)
#define TOPIC_BUILDER_SSE2_SCAN 1
#include <emmintrin.h>
#endif

/// The index of the lowest set bit of bits, which is not 0.
inline unsigned lowest_set_bit(std::uint64_t bits) {
  return static_cast<unsigned>(__builtin_ctzll(bits));
}

/// Asks for the cache line at address before it is read.
inline void prefetch(const void* address) { __builtin_prefetch(address); }

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "bytes are loaded in one of the two byte orders");

/// The eight bytes at p as a word whose lowest byte is p[0]: a plain load
/// where the target is little-endian, a byte-reversing one (one instruction
/// on s390x) where it is big-endian.
inline std::uint64_t load_lowest_first(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

/// Stores word at p, its lowest byte at p[0], on either byte order.
inline void store_lowest_first(char* p, std::uint64_t word) {
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  std::memcpy(p, &word, sizeof word);
}

#if !defined(TOPIC_BUILDER_SSE2_SCAN)
/// The high bit of each of the eight bytes at p that equals byte, and no
/// other bit, p[i]'s in byte i: exact, with no borrow from one byte into
/// the next.
inline std::uint64_t byte_high_bits8(const char* p, char byte) {
  static constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7fu;
  const std::uint64_t word = load_lowest_first(p);
  const std::uint64_t differs = word ^ (0x0101010101010101u * static_cast<unsigned char>(byte));
  return ~(((differs & low7) + low7) | differs | low7);
}

/// Bit i set for each byte i (0..7) whose high bit is set in high_bits.
inline unsigned gather_high_bits8(std::uint64_t high_bits) {
  // Byte k's bit moves to bit 56 + k; the multiplier's partial products
  // never meet, so no carry disturbs them.
  return static_cast<unsigned>(((high_bits >> 7) * 0x0102040810204080u) >> 56);
}
#endif

/// Bit i is set when p[i] is byte, for i in 0..15.
inline unsigned byte_mask16(const char* p, char byte) {
#if defined(TOPIC_BUILDER_SSE2_SCAN)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(byte))));
#else
  return gather_high_bits8(byte_high_bits8(p, byte)) |
         gather_high_bits8(byte_high_bits8(p + 8, byte)) << 8;
#endif
}

/// Counts the bytes equal to byte in the first blocks * 16 bytes at p.
inline std::uint64_t count_byte_blocks(const char* p, std::size_t blocks, char byte) {
  std::uint64_t total = 0;
#if defined(TOPIC_BUILDER_SSE2_SCAN)
  const __m128i wanted = _mm_set1_epi8(byte);
  for (std::size_t left = blocks; left > 0;) {
    // Byte counters overflow after 255 rounds; fold them into total before.
    std::size_t rounds = left < 255 ? left : 255;
    left -= rounds;
    __m128i counters = _mm_setzero_si128();
    for (; rounds > 0; --rounds, p += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(bytes, wanted));
    }
    // Two 64-bit sums, read through memory: the 32-bit targets have no
    // move of a 64-bit lane to a register.
    alignas(16) std::uint64_t sums[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(sums), _mm_sad_epu8(counters, _mm_setzero_si128()));
    total += sums[0] + sums[1];
  }
#else
  for (; blocks > 0; --blocks, p += 16) {
    total += static_cast<std::uint64_t>(__builtin_popcountll(byte_high_bits8(p, byte)) +
                                        __builtin_popcountll(byte_high_bits8(p + 8, byte)));
  }
#endif
  return total;
}
