// The ranges of mapped files whose faults end the run with a message: the
// table both platform implementations keep, and their fault handlers read.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace platform::mapping_guards {

/// Only what a fault handler may touch: lock-free atomics and a text made
/// before the range is guarded.
struct guarded_range {
  std::atomic<std::uintptr_t> start{0};
  std::atomic<std::uintptr_t> end{0};
  char message[4096];
  std::atomic<std::size_t> message_size{0};
  std::atomic<int> exit_status{0};
};

/// The signature file's mapping and the topic file's.
inline guarded_range guarded[2];
inline std::atomic<bool> fault_reported{false};

/// Takes a free range for [start, start + size), with the message told
/// and the exit status the process ends with when it faults.
inline void add(const void* start, std::size_t size, std::string_view message, int exit_status) {
  for (guarded_range& range : guarded) {
    if (range.end.load() != 0) continue;
    const std::size_t kept = std::min(message.size(), sizeof range.message);
    std::memcpy(range.message, message.data(), kept);
    range.message_size = kept;
    range.exit_status = exit_status;
    const auto first = reinterpret_cast<std::uintptr_t>(start);
    range.start = first;
    range.end = first + size;
    return;
  }
}

inline void remove(const void* start) {
  for (guarded_range& range : guarded) {
    if (range.start.load() != reinterpret_cast<std::uintptr_t>(start)) continue;
    range.end = 0;
    range.start = 0;
  }
}

/// The guarded range that holds address, or null. Safe in a fault handler.
inline const guarded_range* holding(std::uintptr_t address) {
  for (const guarded_range& range : guarded)
    if (address >= range.start.load() && address < range.end.load()) return &range;
  return nullptr;
}

/// Whether this is the first fault to tell its message: any other thread
/// that faults meanwhile waits for the end of the process instead.
inline bool first_to_tell() { return !fault_reported.exchange(true); }

}  // namespace platform::mapping_guards
