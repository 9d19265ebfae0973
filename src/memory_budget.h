// How much a run may hold in memory, decided once from what the system
// reports before anything is held.
#pragma once

#include <cstdint>

#include "platform.h"

/// Room kept for the workers' pieces in flight, beside what the run holds:
/// count mode peaks at 12.7 MiB with 100-byte lines and 15.6 MiB with 6-byte
/// ones (bench/README.md); four times the larger, rounded.
inline constexpr std::uint64_t piece_margin = std::uint64_t{64} * 1024 * 1024;

/// The bytes the run may hold: the least of physical memory, the container's
/// limit and the address space left under its limits, less piece_margin; 0
/// where that leaves nothing. platform::no_limit where nothing bounds it.
std::uint64_t memory_budget(const platform::memory_facts& facts);
