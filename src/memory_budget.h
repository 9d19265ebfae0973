// How much a run may hold in memory, decided once from what the system
// reports before anything is held.
#pragma once

#include <cstdint>

#include "platform.h"

/// Room kept for the workers' pieces in flight, beside what the run holds:
/// count mode peaks at 12.7 MiB with 100-byte lines and 15.6 MiB with 6-byte
/// ones (bench/README.md); four times the larger, rounded.
inline constexpr std::uint64_t piece_margin = std::uint64_t{64} * 1024 * 1024;

/// Address space the threads' stacks take, beside what the run holds: the
/// workers, the index reader and the main thread each reserve 1 MiB on
/// Linux (set at start) and Windows' default of up to 2 MiB.
inline constexpr std::uint64_t stack_room = std::uint64_t{10} * 2 * 1024 * 1024;

/// The bytes the run may hold: the least of physical memory, the container's
/// limit and the address space left under its limits (less stack_room),
/// less piece_margin; 0 where that leaves nothing. platform::no_limit where
/// nothing bounds it.
std::uint64_t memory_budget(const platform::memory_facts& facts);

/// The most bytes of a signature file that selection holds, with its line
/// starts (up to a quarter of its size), within budget. A larger file is
/// read once from start to end instead.
inline std::uint64_t selection_hold_limit(std::uint64_t budget) {
  return budget == platform::no_limit ? budget : budget / 5 * 4;
}
