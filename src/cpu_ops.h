// The processor's bit and vector operations the scans are built on, in one
// place: compiler builtins, and SSE2 where the target has it.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

/// The index of the lowest set bit of bits, which is not 0.
inline unsigned lowest_set_bit(std::uint64_t bits) {
  return static_cast<unsigned>(__builtin_ctzll(bits));
}

/// Asks for the cache line at address before it is read.
inline void prefetch(const void* address) { __builtin_prefetch(address); }

/// Bit i is set when p[i] is byte, for i in 0..15.
inline unsigned byte_mask16(const char* p, char byte) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(byte))));
#else
  unsigned bits = 0;
  for (unsigned i = 0; i < 16; ++i) bits |= static_cast<unsigned>(p[i] == byte) << i;
  return bits;
#endif
}

/// Counts the bytes equal to byte in the first blocks * 16 bytes at p, and
/// returns the count; without SSE2 it counts nothing and returns 0 with
/// blocks set to 0, leaving the bytes to the caller.
inline std::uint64_t count_byte_blocks(const char* p, std::size_t& blocks, char byte) {
#if defined(__SSE2__)
  std::uint64_t total = 0;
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
  return total;
#else
  static_cast<void>(p);
  static_cast<void>(byte);
  blocks = 0;
  return 0;
#endif
}
