// What a long run is doing, for a status line on a terminal: the pieces
// count the bytes they are through, and one thread of its own draws.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "plan/threads.h"

namespace progress {

enum class step { none, reading_signatures, sorting_index, sorting_records, writing_topic };

/// The step now and its bytes: counters any thread bumps, a piece at a time
/// (never a line at a time), and the status line reads.
struct counters {
  std::atomic<step> now{step::none};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};
  /// When now began.
  std::atomic<std::chrono::steady_clock::time_point> began{};
};

inline counters counted;

/// Starts step now, of total bytes, 0 where they are not known.
void begin(step now, std::uint64_t total = 0);

/// Counts bytes done in the step now.
inline void add(std::uint64_t bytes) { counted.done.fetch_add(bytes, std::memory_order_relaxed); }

/// The status line's text for a step with done of total bytes (0: not
/// known) at rate bytes a second (negative: not known); empty for no step,
/// the step alone where it counts no bytes. Writes into text, which holds
/// size bytes, and returns what it wrote.
std::string_view describe(step now, std::uint64_t done, std::uint64_t total, double rate,
                          char* text, std::size_t size);

/// Once shown, draws what counted says as a status line on standard error
/// from a thread of its own, from about a second on, a few times a
/// second, until it ends.
class status_line {
 public:
  status_line() = default;
  status_line(const status_line&) = delete;
  status_line& operator=(const status_line&) = delete;
  ~status_line() { end(); }

  /// Starts drawing; without a thread to draw, nothing is shown.
  void show();
  /// Stops drawing and erases the line. Allocates nothing.
  void end();

 private:
  void draw_until_ended();

  side_thread drawer_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool ending_ = false;  // guarded by mutex_
};

}  // namespace progress
