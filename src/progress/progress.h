// What a long run is doing, for a progress line on a terminal: the pieces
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
#include "platform/platform.h"

namespace progress {

/// What the run is doing, as the progress line tells it.
enum class activity { none, reading_signatures, sorting_index, sorting_records, writing_topic };

/// The activity now and its bytes: counters any thread bumps, a piece at a
/// time (never a line at a time), and the progress line reads.
struct counters {
  std::atomic<activity> now{activity::none};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};
  /// When now began.
  std::atomic<std::chrono::steady_clock::time_point> began{};
  /// The index's bytes taken so far, of its size (0: not shown), and since
  /// when a read of it waits for input (the epoch: it does not).
  std::atomic<std::uint64_t> index_taken{0};
  std::atomic<std::uint64_t> index_size{0};
  std::atomic<std::chrono::steady_clock::time_point> index_waited{};
};

inline counters counted;

/// Starts the activity now, of total bytes, 0 where they are not known.
void begin(activity now, std::uint64_t total = 0);

/// Shows, from now on, the share taken of the index's size bytes.
void show_index_share(std::uint64_t size);
/// Ends the activity now: a step that is done is not drawn again.
void end_step();

/// Counts bytes done in the activity now.
inline void add(std::uint64_t bytes) { counted.done.fetch_add(bytes, std::memory_order_relaxed); }
/// Counts bytes of the index taken.
inline void add_index(std::uint64_t bytes) {
  counted.index_taken.fetch_add(bytes, std::memory_order_relaxed);
}
/// Tells that reading the index waits for input, or no longer does.
inline void wait_for_index(bool waiting) {
  counted.index_waited.store(
      waiting ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point(),
      std::memory_order_relaxed);
}

/// What the progress line shows.
struct line_state {
  activity now = activity::none;
  std::uint64_t done = 0;   // bytes
  std::uint64_t total = 0;  // bytes; 0: not known
  double rate = -1;         // bytes a second; negative: not known
  int index_share = -1;     // percent of the index taken; negative: not shown
  bool waiting = false;     // for the index, which gives nothing
};

/// The progress line's text for state, at most columns wide: empty for
/// none, the activity alone where it counts no bytes. Where the whole line
/// is wider, words go first (the tool's name, the words after the figures,
/// the activity), then every figure but the rate. Writes into text, which
/// holds size bytes, and returns what it wrote.
std::string_view line_text(const line_state& state, std::size_t columns, char* text,
                           std::size_t size);

/// Whether a run shows its progress line: where standard error is a
/// terminal, unless the user reads the records there, or types the
/// signatures or the index (null in count mode) there.
bool line_wanted(const platform::file& topic, const platform::file& signatures,
                 const platform::file* index);

/// Once shown, draws what counted says as the progress line on standard
/// error from a thread of its own, from about a second on, a few times a
/// second, until it ends.
class line {
 public:
  line() = default;
  line(const line&) = delete;
  line& operator=(const line&) = delete;
  ~line() { end(); }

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
