// Building the topic file in pieces on several threads, written in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

#include "failure.h"
#include "memory_sink.h"
#include "topic_output.h"
#include "workers.h"

/// Each worker takes the next piece, builds its records, waits until every
/// earlier piece is written and writes its own. The write of one piece thus
/// overlaps the building of the next ones, and the file comes out as if one
/// thread had built it from front to back.
///
/// take(piece&) runs under a lock of its own, in piece order, and returns
/// false when no piece is left; it may block on its input while earlier
/// pieces are written. It may set piece.after, a failure that ends the run
/// once the piece is written. build(const piece&, memory_sink&, bool& last)
/// runs on the workers at once and returns a failure that ends the run
/// likewise, after what it built is written; setting last ends the run
/// there without one. Memory running out in either ends the run with
/// out_of_memory, made beforehand so that reporting it cannot fail.
template <typename piece, typename take_function, typename build_function>
outcome write_pieces_in_order(topic_output& topic, failure out_of_memory, const take_function& take,
                              const build_function& build, unsigned workers = worker_count()) {
  std::mutex take_mutex;
  std::uint64_t taken_pieces = 0;  // guarded by take_mutex
  std::mutex write_mutex;
  std::condition_variable turn_changed;
  std::uint64_t written_pieces = 0;  // guarded by write_mutex
  outcome stopped;                   // guarded by write_mutex
  std::atomic<bool> stopping{false};
  const auto stop = [&](failure&& why) {  // with write_mutex held
    if (!stopped) stopped = std::move(why);
    stopping = true;
    turn_changed.notify_all();
  };

  run_workers(workers, [&] {
    try {
      memory_sink records;
      piece taken{};
      for (;;) {
        std::uint64_t number = 0;
        {
          std::lock_guard lock(take_mutex);
          if (stopping || !take(taken)) return;
          number = taken_pieces++;
        }
        records.clear();
        bool last = false;
        outcome broken = build(taken, records, last);
        std::unique_lock lock(write_mutex);
        turn_changed.wait(lock, [&] { return stopping || written_pieces == number; });
        if (stopping) return;
        lock.unlock();
        const bool written = topic.write(records);
        lock.lock();
        if (!written) {
          stop(topic.write_failure());
        } else if (broken) {
          stop(std::move(*broken));
        } else if (taken.after) {
          stop(std::move(*taken.after));
        } else if (last) {
          stopping = true;
          turn_changed.notify_all();
        }
        ++written_pieces;
        turn_changed.notify_all();
      }
    } catch (const std::bad_alloc&) {
      std::lock_guard lock(write_mutex);
      stop(std::move(out_of_memory));
    }
  });
  return stopped;
}
