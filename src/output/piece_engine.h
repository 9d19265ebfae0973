// Building the topic file in pieces on several threads, so that it comes out
// as if one thread had built it from front to back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "messages/failure.h"
#include "output/record_buffer.h"
#include "output/topic_sink.h"
#include "plan/workers.h"

/// Each worker takes the next piece, builds its records, waits for the
/// piece's turn, hands the records to the sink in that turn, and stores
/// them after it while the next pieces take theirs.
///
/// source.take(piece&) runs under a lock, in piece order, and returns false
/// when no piece is left; it may wait for its input, and source.stop(),
/// called from any thread once the run stops, ends that wait with false. It
/// may set piece.after, a failure that ends the run once the piece's
/// records are in. build(const piece&, record_buffer&, bool& last) runs on
/// the workers at once and returns a failure that ends the run likewise;
/// setting last ends the run there without one.
///
/// The failure told is that of the first piece that failed; for one piece,
/// a failure to write its records wins over what ended it. Memory running
/// out ends the run at the piece it ran out on, without its records, with
/// out_of_memory, made beforehand so that telling it cannot fail. After a
/// failure the file holds the records of every piece before the failed
/// one, and that one's where only what ended it failed; where a write
/// fails in its turn, the part of the piece that the write took too.
template <typename source_type, typename build_function>
outcome write_pieces(topic_sink& topic, source_type& source, const build_function& build,
                     failure out_of_memory, unsigned workers) {
  using piece = typename source_type::piece;
  constexpr std::uint64_t none = UINT64_MAX;
  // How long a worker waits awake while the piece before it is written,
  // before it sleeps. Chosen, not measured: longer than a write of a piece.
  constexpr auto turn_spin_time = std::chrono::microseconds(100);
  std::mutex take_mutex;
  std::uint64_t taken_pieces = 0;  // guarded by take_mutex
  std::atomic<bool> stopping{false};
  std::mutex turn_mutex;  // guards what follows
  // A worker holds at most one piece between its take and its turn, so the
  // pieces waiting have numbers apart by less than max_workers: each waits
  // on a turn of its own, and a turn taken wakes only the piece after it.
  std::condition_variable turns[max_workers];
  // The piece whose records go next; read without the lock while waiting.
  std::atomic<std::uint64_t> turn{0};
  std::uint64_t begun = 0;          // pieces whose turn has begun
  std::uint64_t last_piece = none;  // no piece after it takes its turn
  std::uint64_t failed_piece = none;
  outcome told;
  bool told_write = false;  // told is a failure to write failed_piece's records
  bool told_memory = false;

  // With turn_mutex held. why is null for memory running out; writing
  // says the piece's records did not all get in.
  const auto end_at = [&](std::uint64_t number) {
    if (number < last_piece) last_piece = number;
    stopping = true;
    source.stop();
    for (std::condition_variable& waiting : turns) waiting.notify_all();
  };
  const auto end_with = [&](std::uint64_t number, failure* why, bool writing) {
    end_at(number);
    if (failed_piece != none &&
        (number > failed_piece || (number == failed_piece && (told_write || !writing))))
      return;
    failed_piece = number;
    told_write = writing;
    told_memory = why == nullptr;
    if (why != nullptr) told = std::move(*why);
  };
  const auto end_with_write_failure = [&](std::uint64_t number, platform::error_code error) {
    failure why = topic.write_failure(error);
    end_with(number, &why, true);
  };

  run_workers(workers, [&] {
    std::uint64_t number = none;
    bool storing = false;
    try {
      piece taken{};
      record_buffer records;
      std::vector<platform::byte_span> spans;
      for (;;) {
        {
          std::lock_guard lock(take_mutex);
          if (stopping) return;
          number = taken_pieces;  // the piece's number, even if take throws
          if (!source.take(taken)) return;
          ++taken_pieces;
        }
        records.clear();
        bool last = false;
        outcome broken = build(taken, records, last);

        // Woken as the piece before begins its turn, so that the wakeup
        // comes while that piece is written; then waits for it awake.
        std::unique_lock lock(turn_mutex);
        turns[number % max_workers].wait(lock,
                                         [&] { return begun >= number || number > last_piece; });
        lock.unlock();
        const auto awake_until = std::chrono::steady_clock::now() + turn_spin_time;
        while (turn != number && !stopping && std::chrono::steady_clock::now() < awake_until)
          pause_briefly();
        lock.lock();
        turns[number % max_workers].wait(lock,
                                         [&] { return turn == number || number > last_piece; });
        if (number > last_piece) return;  // the run ended before this piece
        ++begun;
        turns[begun % max_workers].notify_one();
        lock.unlock();
        std::uint64_t offset = 0;
        const platform::error_code error = topic.take_turn(records, offset);
        lock.lock();
        if (error != 0) {
          end_with_write_failure(number, error);
        } else if (broken) {
          end_with(number, &*broken, false);
        } else if (taken.after) {
          end_with(number, &*taken.after, false);
        } else if (last) {
          end_at(number);
        }
        ++turn;
        turns[turn % max_workers].notify_one();
        lock.unlock();
        if (error != 0) return;
        storing = true;
        if (const platform::error_code stored = topic.store(records, offset, spans)) {
          std::lock_guard relock(turn_mutex);
          return end_with_write_failure(number, stored);
        }
        storing = false;
      }
    } catch (const std::bad_alloc&) {
      std::lock_guard lock(turn_mutex);
      end_with(number, nullptr, storing);
    }
  });

  if (told_memory) told = std::move(out_of_memory);
  const platform::error_code closed = topic.finish();
  if (closed != 0 && !told) return topic.write_failure(closed);
  return told;
}
