// A few threads for work that splits into independent pieces.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform.h"

/// At most this many threads work at once, in any mode.
inline constexpr unsigned max_workers = 8;

/// Threads for counting, indexing and count mode. Measured on 15 cores with
/// the bench/run data (medians of 5, in ms, for 1, 2, 4 and 8 workers):
/// count mode 277 205 204 252.
inline constexpr unsigned count_workers = 4;

/// Threads for selection, which parse the index as well as look up.
/// Measured with the bench/run data, 6-byte lines (5 runs each, tmpfs, 15
/// cores): 270 ms with 4 workers, 200 with 8, 200 with 12; 100-byte lines
/// the same with 4 or 8. Counting and indexing a held file stay at
/// count_workers: eight threads faulting in a mapping of several GiB at once
/// stalled the Windows build under Wine.
inline constexpr unsigned selection_workers = 8;

/// Threads for count mode writing a regular file through memory, several
/// chunks at once: it pays only with this many. Measured on 15 cores,
/// putting 288 MiB into a tmpfs file in 288 KiB pieces: writes in order
/// 135 ms; through memory 330 ms on one thread, 120 on four, 90 on eight,
/// 85 on twelve.
inline constexpr unsigned through_memory_workers = 8;

/// Selection writes through memory only where the signature file's lines
/// are this long on average: its pieces' records then take long to write,
/// and short ones take their places too often. Measured with the bench/run
/// sizes (20 runs each, in order against through memory, in ms): 6-byte
/// lines 114 and 153, 20-byte 143 and 153, 40-byte 192 and 201, 100-byte
/// 310 and 223.
inline constexpr std::uint64_t through_memory_line_length = 64;

/// Threads worth starting: the processors this process may run on, at most
/// most.
inline unsigned worker_count(unsigned most = count_workers) {
  const unsigned processors = platform::usable_processors();
  return processors < most ? processors : most;
}

/// Runs work() on up to count threads and waits for all of them; work shares
/// out the pieces itself, so fewer threads only take longer. Threads that
/// cannot be started (no memory, a process limit) are done without; with
/// none at all, work runs on the calling thread. work must not throw.
template <typename function>
void run_workers(unsigned count, const function& work) {
  if (count <= 1) return work();
  std::thread threads[max_workers];  // no allocation before the threads
  unsigned started = 0;
  for (; started < count && started < max_workers; ++started) {
    try {
      threads[started] = std::thread(std::cref(work));
    } catch (...) {  // std::system_error, or std::bad_alloc for its state
      break;
    }
  }
  if (started == 0) work();
  for (unsigned i = 0; i < started; ++i) threads[i].join();
}

/// Calls work_on(i) for every i below pieces, spread over the workers.
template <typename function>
void for_each_piece(std::uint64_t pieces, const function& work_on,
                    unsigned workers = worker_count()) {
  std::atomic<std::uint64_t> next{0};
  run_workers(workers, [&] {
    for (std::uint64_t piece = next++; piece < pieces; piece = next++) work_on(piece);
  });
}
