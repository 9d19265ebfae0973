// A fast hash of bytes read, to tell whether a file read twice gave the
// same bytes both times. Not for adversaries: a change made by chance, or
// by another program writing in place, changes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

/// Adds size bytes at bytes to hash; no bytes leave it as it is. Four lanes
/// of multiply and rotate over 8-byte words, so that the multiplies
/// overlap: several GB/s on one core.
inline std::uint64_t add_to_hash(std::uint64_t hash, const char* bytes, std::size_t size) {
  if (size == 0) return hash;
  constexpr std::uint64_t prime = 0x9E3779B97F4A7C15u;
  const auto mix = [](std::uint64_t lane, std::uint64_t word) {
    lane ^= word;
    lane *= prime;
    return lane << 31 | lane >> 33;
  };
  std::uint64_t lanes[4] = {hash, hash ^ 1, hash ^ 2, hash ^ 3};
  std::size_t at = 0;
  for (; at + 32 <= size; at += 32) {
    std::uint64_t words[4];
    std::memcpy(words, bytes + at, 32);
    for (int lane = 0; lane < 4; ++lane) lanes[lane] = mix(lanes[lane], words[lane]);
  }
  for (; at + 8 <= size; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + at, 8);
    lanes[0] = mix(lanes[0], word);
  }
  std::uint64_t tail = size;  // the length, and the last bytes
  for (std::size_t shift = 8; at < size; ++at, shift += 8)
    tail ^= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at])) << (shift % 64);
  lanes[1] = mix(lanes[1], tail);
  return mix(mix(mix(lanes[0], lanes[1]), lanes[2]), lanes[3]);
}
