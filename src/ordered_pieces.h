// Building the topic file in pieces on several threads, written in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "failure.h"
#include "memory_sink.h"
#include "platform.h"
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
template <typename piece, typename take_function, typename build_function>
outcome write_pieces_in_order(topic_output& topic, failure out_of_memory, const take_function& take,
                              const build_function& build, unsigned workers = worker_count()) {
  // A worker builds its next piece while its last one waits to be written.
  constexpr unsigned buffers = 2;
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
  constexpr unsigned ring = max_workers * buffers;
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

/// Puts a piece's records into mapping at offset, those it refers to among
/// them; false with the error in platform::last_error().
inline bool put_records(platform::output_mapping& mapping, std::uint64_t offset,
                        const memory_sink& records, std::vector<platform::byte_span>& spans) {
  if (!records.refers()) return mapping.put(offset, records.data(), records.size());
  records.gather(spans);
  for (const platform::byte_span& span : spans) {
    if (!mapping.put(offset, span.data, span.size)) return false;
    offset += span.size;
  }
  return true;
}

/// The pieces of write_pieces_in_order, with the same take and build, put
/// into a regular file through mapping instead of written: each worker
/// builds a piece, waits for the piece before it to have its place, takes
/// the place after it, and puts its records there while the next pieces
/// are placed. So the file comes out the same, and grows in piece order, to
/// the end of the last piece placed, while several threads fill it at
/// once. After a failure the file is cut back to the records written in
/// order would have left: those before the first piece that failed.
template <typename piece, typename take_function, typename build_function>
outcome put_pieces_in_place(topic_output& topic, platform::output_mapping& mapping,
                            failure out_of_memory, const take_function& take,
                            const build_function& build, unsigned workers = worker_count()) {
  constexpr std::uint64_t none = UINT64_MAX;
  std::mutex take_mutex;
  std::uint64_t taken_pieces = 0;  // guarded by take_mutex
  std::mutex place_mutex;          // guards what follows
  // Each worker holds at most one piece not yet placed, so those waiting
  // have numbers apart by less than max_workers: each waits on a turn of
  // its own, and a placed piece wakes only the one after it.
  std::condition_variable turns[max_workers];
  std::uint64_t placed_pieces = 0;
  std::uint64_t placed_end = 0;
  std::uint64_t first_failed = none;  // the piece, by number
  std::uint64_t cut_at = none;        // where the records kept end, if not at placed_end
  outcome stopped;                    // why, unless for_memory
  bool for_memory = false;
  std::atomic<bool> stopping{false};
  // With place_mutex held. A failure of an earlier piece wins; for the same
  // piece, a failure to write what it built wins over what ended it, as it
  // does written in order. keep is none where nothing placed is to go.
  const auto fail = [&](std::uint64_t number, failure* why, std::uint64_t keep) {
    stopping = true;
    for (std::condition_variable& turn : turns) turn.notify_all();
    if (first_failed != none &&
        (number > first_failed || (number == first_failed && (keep == none || cut_at != none))))
      return;
    first_failed = number;
    for_memory = why == nullptr;
    if (why != nullptr) stopped = std::move(*why);
    cut_at = keep;
  };
  const auto fail_to_write = [&](std::uint64_t number, std::uint64_t keep) {
    const platform::error_code error = platform::last_error();
    std::lock_guard lock(place_mutex);
    topic.record_failure(error);
    failure why = topic.write_failure(error);
    fail(number, &why, keep);
  };

  run_workers(workers, [&] {
    std::uint64_t number = 0;
    std::uint64_t offset = none;  // of this worker's piece, from its place until it is put
    try {
      piece taken{};
      memory_sink records;
      std::vector<platform::byte_span> spans;
      for (;;) {
        {
          std::lock_guard lock(take_mutex);
          if (stopping) return;
          number = taken_pieces;  // the piece's number, even if take throws
          if (!take(taken)) return;
          ++taken_pieces;
        }
        records.clear();
        bool last = false;
        outcome broken = build(taken, records, last);
        {
          std::unique_lock lock(place_mutex);
          turns[number % max_workers].wait(lock,
                                           [&] { return stopping || placed_pieces == number; });
          if (stopping) return;  // the run stopped before its turn
          offset = placed_end;
          const std::size_t size = records.written_size();
          if (size > 0 && !mapping.extend(offset + size)) {
            lock.unlock();
            return fail_to_write(number, offset);
          }
          placed_end += size;
          ++placed_pieces;
          if (broken) {
            fail(number, &*broken, none);
          } else if (taken.after) {
            fail(number, &*taken.after, none);
          } else if (last) {
            stopping = true;
            for (std::condition_variable& turn : turns) turn.notify_all();
          }
          turns[placed_pieces % max_workers].notify_one();
        }
        if (!put_records(mapping, offset, records, spans)) return fail_to_write(number, offset);
        offset = none;
      }
    } catch (const std::bad_alloc&) {
      // A piece placed and not put is cut off with what follows it.
      std::lock_guard lock(place_mutex);
      fail(number, nullptr, offset);
    }
  });
  if (cut_at != none) mapping.cut(cut_at);
  if (for_memory) stopped = std::move(out_of_memory);
  if (const platform::error_code error = mapping.finish()) {
    if (stopped) return stopped;
    topic.record_failure(error);
    return topic.write_failure();
  }
  return stopped;
}
