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

/// Each worker takes the next piece and builds its records into one of its
/// own buffers. The thread that finds the next piece to be written ready
/// writes it, and every ready piece after it, whoever built them; the
/// others go on building. A written piece's buffer goes back to its worker.
/// So the writes follow one another with no thread to wake in between, and
/// the file comes out as if one thread had built it from front to back.
///
/// take(piece&) runs under a lock of its own, in piece order, and returns
/// false when no piece is left; it may block on its input while earlier
/// pieces are written. It may set piece.after, a failure that ends the run
/// once the piece is written. build(const piece&, memory_sink&, bool& last)
/// runs on the workers at once and returns a failure that ends the run
/// likewise, after what it built is written; setting last ends the run
/// there without one. Memory running out in either ends the run with
/// out_of_memory, made beforehand so that reporting it cannot fail.
///
/// buffers is the buffers each worker has, 1 or 2: with 2 a worker builds
/// its next piece while its last one waits to be written, for twice the
/// memory.
template <typename piece, typename take_function, typename build_function>
outcome write_pieces_in_order(topic_output& topic, failure out_of_memory, const take_function& take,
                              const build_function& build, unsigned workers = worker_count(),
                              unsigned buffers = 2) {
  constexpr unsigned most_buffers = 2;
  if (buffers < 1 || buffers > most_buffers) buffers = most_buffers;
  struct slot {
    piece taken{};
    memory_sink records;
    outcome broken;
    bool last = false;
    bool busy = false;  // built or being built, not yet written
    std::uint64_t number = 0;
  };
  // Fixed arrays: nothing is allocated before the threads start. Pieces
  // taken and not yet written each hold a slot, so at most ring of them are
  // waiting at once and their numbers differ by less than ring.
  constexpr unsigned ring = max_workers * most_buffers;
  slot slots[ring];
  slot* waiting[ring] = {};  // built pieces by number % ring

  std::mutex take_mutex;
  std::uint64_t taken_pieces = 0;  // guarded by take_mutex
  std::mutex write_mutex;          // guards what follows
  std::condition_variable slot_freed;
  std::uint64_t written_pieces = 0;
  bool writing = false;  // a thread is writing the waiting pieces in turn
  outcome stopped;
  std::atomic<bool> stopping{false};
  const auto stop = [&](failure&& why) {  // with write_mutex held
    if (!stopped) stopped = std::move(why);
    stopping = true;
    slot_freed.notify_all();
  };
  std::atomic<unsigned> next_worker{0};

  run_workers(workers, [&] {
    slot* const mine = slots + next_worker++ * buffers;
    try {
      for (;;) {
        slot* free = nullptr;
        {
          std::unique_lock lock(write_mutex);
          slot_freed.wait(lock, [&] {
            for (unsigned i = 0; i < buffers && free == nullptr; ++i)
              if (!mine[i].busy) free = &mine[i];
            return stopping || free != nullptr;
          });
          if (stopping) return;
          free->busy = true;
        }
        std::uint64_t number = 0;
        {
          std::lock_guard lock(take_mutex);
          if (stopping || !take(free->taken)) {
            std::lock_guard write_lock(write_mutex);
            free->busy = false;
            return;
          }
          number = taken_pieces++;
        }
        free->records.clear();
        free->last = false;
        free->broken = build(free->taken, free->records, free->last);
        free->number = number;

        std::unique_lock lock(write_mutex);
        waiting[number % ring] = free;
        if (writing || written_pieces != number) continue;  // written in turn by another
        writing = true;
        for (;;) {
          slot* const next = waiting[written_pieces % ring];
          if (stopping || next == nullptr || next->number != written_pieces) break;
          waiting[written_pieces % ring] = nullptr;
          lock.unlock();
          const bool written = topic.write(next->records);
          lock.lock();
          if (!written) {
            stop(topic.write_failure());
          } else if (next->broken) {
            stop(std::move(*next->broken));
          } else if (next->taken.after) {
            stop(std::move(*next->taken.after));
          } else if (next->last) {
            stopping = true;
          }
          next->busy = false;
          ++written_pieces;
          slot_freed.notify_all();
        }
        writing = false;
      }
    } catch (const std::bad_alloc&) {
      std::lock_guard lock(write_mutex);
      stop(std::move(out_of_memory));
    }
  });
  return stopped;
}
