// A few threads for work that splits into independent pieces, as many as
// the plan gives.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <new>

#include "plan/resource_plan.h"
#include "plan/threads.h"

/// Tells the processor that this thread waits in a loop.
inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

/// Memory running out on a thread of its own, told on the thread that
/// started it once that thread is joined, as if it had run out there.
class memory_run_out {
 public:
  /// work(), with std::bad_alloc kept rather than let out of the thread.
  template <typename function>
  void run(const function& work) noexcept {
    try {
      work();
    } catch (const std::bad_alloc&) {
      run_out_ = true;
    }
  }
  /// Throws std::bad_alloc where work ran out of memory on any thread.
  void tell() const {
    if (run_out_) throw std::bad_alloc();
  }

 private:
  std::atomic<bool> run_out_{false};
};

/// Runs work() on up to count threads, at most max_workers, and waits for
/// all of them; work shares out the pieces itself, so fewer threads only
/// take longer. Threads that cannot be started are done without; with none
/// at all, work runs on the calling thread. Memory running out in work on
/// any thread throws std::bad_alloc here once all are done.
template <typename function>
void run_workers(unsigned count, const function& work) {
  if (count <= 1) return work();
  memory_run_out run_out;
  const auto guarded = [&] { run_out.run(work); };
  {
    side_thread threads[max_workers];  // no allocation before the threads
    unsigned started = 0;
    while (started < count && started < max_workers && threads[started].start(std::cref(guarded)))
      ++started;
    if (started == 0) return work();
  }  // joined
  run_out.tell();
}

/// Runs beside() on a thread of its own while here() runs on the calling
/// one, and returns once both are done; where no thread can be started,
/// beside() runs first. Either may throw std::bad_alloc; here()'s wins.
template <typename beside_function, typename here_function>
void run_beside(const beside_function& beside, const here_function& here) {
  memory_run_out run_out;
  const auto guarded = [&] { run_out.run(beside); };
  {
    side_thread thread;
    if (!thread.start(std::cref(guarded))) {
      beside();
      return here();
    }
    here();  // if it throws, the thread is joined as it unwinds
  }          // joined
  run_out.tell();
}

/// Calls work_on(i) for every i below pieces, on workers threads.
/// work_on returns a result whose truth is a failure (an outcome, say) and
/// whose value-initialised form is none; no piece after a failed one is
/// begun, and the failure returned is the first piece's to fail, whichever
/// thread finds its own first.
template <typename function>
auto for_each_piece(std::uint64_t pieces, const function& work_on, unsigned workers) {
  using result = decltype(work_on(std::uint64_t{0}));
  std::atomic<std::uint64_t> next{0};
  first_failure<result> failed;
  run_workers(workers, [&] {
    for (std::uint64_t piece = next++; piece < pieces && !failed.before(piece); piece = next++) {
      if (result why = work_on(piece)) failed.keep(piece, std::move(why));
    }
  });
  return failed.take().value_or(result{});
}
