// A few threads for work that splits into independent pieces.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/platform.h"

/// At most this many threads work at once, in any mode.
inline constexpr unsigned max_workers = 8;

/// Threads for counting and count mode written in order (measured:
/// bench/README.md).
inline constexpr unsigned count_workers = 4;
/// Threads for selection, which parse the index as well as look up, and for
/// indexing the lines it looks up (measured).
inline constexpr unsigned selection_workers = 8;

/// Tells the processor that this thread waits in a loop.
inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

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

/// Runs beside() on a thread of its own while here() runs on the calling
/// one, and returns once both are done; where no thread can be started,
/// beside() runs first. here() may throw, beside() must not.
template <typename beside_function, typename here_function>
void run_beside(const beside_function& beside, const here_function& here) {
  std::thread thread;
  try {
    thread = std::thread(std::cref(beside));
  } catch (...) {  // std::system_error, or std::bad_alloc for its state
    beside();
    return here();
  }
  try {
    here();
  } catch (...) {
    thread.join();
    throw;
  }
  thread.join();
}

/// Calls work_on(i) for every i below pieces, spread over the workers.
/// work_on returns 0, or what failed; no piece after a failed one is begun,
/// and the failure returned is the first piece's to fail, as the engine
/// tells it, whichever thread finds its own first.
template <typename function>
int for_each_piece(std::uint64_t pieces, const function& work_on,
                   unsigned workers = worker_count()) {
  std::atomic<std::uint64_t> next{0};
  std::mutex failed_mutex;
  std::atomic<std::uint64_t> failed_piece{UINT64_MAX};
  int failed = 0;  // guarded by failed_mutex
  run_workers(workers, [&] {
    for (std::uint64_t piece = next++; piece < pieces && piece < failed_piece; piece = next++) {
      if (const int why = work_on(piece); why != 0) {
        std::lock_guard lock(failed_mutex);
        if (piece < failed_piece) {
          failed_piece = piece;
          failed = why;
        }
      }
    }
  });
  return failed;
}
