// Building the topic file in pieces on several threads, written in order.
#pragma once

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
/// take(piece&) runs under the lock, in piece order, and returns false when
/// no piece is left. It may set piece.after, a failure that ends the run once
/// the piece is written. build(const piece&, memory_sink&) runs on the
/// workers at once and returns a failure that ends the run likewise, after
/// what it built is written.
template <typename piece, typename take_function, typename build_function>
outcome write_pieces_in_order(topic_output& topic, const take_function& take,
                              const build_function& build) {
  std::mutex mutex;
  std::condition_variable turn_changed;
  std::uint64_t taken_pieces = 0;    // guarded by mutex
  std::uint64_t written_pieces = 0;  // guarded by mutex
  outcome stopped;                   // guarded by mutex

  run_workers(worker_count(), [&] {
    try {
      memory_sink records;
      piece taken{};
      for (;;) {
        std::uint64_t number = 0;
        {
          std::lock_guard lock(mutex);
          if (stopped || !take(taken)) return;
          number = taken_pieces++;
        }
        records.clear();
        outcome broken = build(taken, records);
        std::unique_lock lock(mutex);
        turn_changed.wait(lock, [&] { return stopped || written_pieces == number; });
        if (stopped) return;
        lock.unlock();
        const bool written = topic.write(records.data(), records.size());
        lock.lock();
        if (!written) {
          stopped = topic.write_failure();
        } else if (broken) {
          stopped = std::move(broken);
        } else if (taken.after) {
          stopped = std::move(taken.after);
        }
        ++written_pieces;
        turn_changed.notify_all();
      }
    } catch (const std::bad_alloc&) {
      std::lock_guard lock(mutex);
      if (!stopped) stopped = failure{"out of memory", "topic records", "Cannot allocate memory"};
      turn_changed.notify_all();
    }
  });
  return stopped;
}
