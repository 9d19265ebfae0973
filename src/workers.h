// A few threads for work that splits into independent pieces.
#pragma once

#include <sched.h>

#include <system_error>
#include <thread>
#include <vector>

/// Threads worth starting: the processors this process may run on, at most
/// max_workers. Measured with bench/run: past four, the topic file's writes
/// are what the run waits for.
inline unsigned worker_count() {
  static constexpr unsigned max_workers = 4;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int processors = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  if (processors < 1) processors = 1;
  return static_cast<unsigned>(processors) < max_workers ? static_cast<unsigned>(processors)
                                                         : max_workers;
}

/// Runs work() on up to count threads and waits for all of them; work shares
/// out the pieces itself, so fewer threads only take longer. work must not
/// throw.
template <typename function>
void run_workers(unsigned count, const function& work) {
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // out of threads: those started share the work
    }
  }
  if (threads.empty()) work();
  for (std::thread& thread : threads) thread.join();
}
