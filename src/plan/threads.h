// The one way the run starts a thread, or does the work on this one where
// the system will not start it, and the one way the first failure of
// several threads is kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

/// A thread of its own, where the system starts one.
class side_thread {
 public:
  side_thread() = default;
  side_thread(side_thread&&) = default;
  side_thread& operator=(side_thread&&) = default;
  /// Waits for the thread, unless it was left to end with the process.
  ~side_thread() { join(); }

  /// Starts work() on a thread of its own; false where none could be
  /// started (no memory, a process limit): the caller then does the work
  /// another way, on its own thread. work must not throw.
  template <typename function>
  bool start(function&& work) {
    try {
      thread_ = std::thread(std::forward<function>(work));
      return true;
    } catch (...) {  // std::system_error, or std::bad_alloc for its state
      return false;
    }
  }
  bool started() const { return thread_.joinable(); }
  /// Waits for the work to end.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  /// Leaves the work to end with the process.
  void leave() {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  std::thread thread_;
};

/// The failure that comes first in the work's own order, whichever thread
/// finds its own first: each is kept with its rank (a piece's number, for
/// example, below UINT64_MAX), and the lowest rank wins; of equal ranks,
/// the first kept.
template <typename failure_type>
class first_failure {
 public:
  /// Keeps why where no failure of a rank at or below rank is kept. Any
  /// thread.
  void keep(std::uint64_t rank, failure_type why) {
    const std::lock_guard lock(mutex_);
    if (rank >= rank_.load(std::memory_order_relaxed)) return;
    rank_.store(rank, std::memory_order_relaxed);
    kept_ = std::move(why);
  }
  /// Whether a failure ranks before rank: work of that rank need not begin.
  /// Any thread, without waiting.
  bool before(std::uint64_t rank) const { return rank_.load(std::memory_order_relaxed) < rank; }
  /// The failure kept, or none, once no thread keeps any more.
  std::optional<failure_type> take() { return std::move(kept_); }

 private:
  std::mutex mutex_;
  std::atomic<std::uint64_t> rank_{UINT64_MAX};
  std::optional<failure_type> kept_;  // guarded by mutex_
};
