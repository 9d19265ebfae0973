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
#include "plan/threads.h"
#include "plan/workers.h"

/// The run of write_pieces: what its workers share.
template <typename source_type, typename build_function>
class piece_run {
 public:
  using piece = typename source_type::piece;

  piece_run(topic_sink& topic, source_type& source, const build_function& build)
      : topic_(topic), source_(source), build_(build) {}

  /// One worker: builds and hands over pieces until none is left or the
  /// run ends.
  void work() {
    std::uint64_t number = none;
    bool storing = false;
    record_buffer records;  // holds nothing until it grows
    try {
      piece taken{};
      std::vector<platform::byte_span> spans;
      while (take(taken, number)) {
        records.clear();
        bool last = false;
        outcome build_failed = build_(taken, records, last);
        if (topic_.stores_placed() && records.place() != record_buffer::unplaced) {
          storing = true;
          if (!store_placed(number, records, spans, build_failed, last)) return;
          storing = false;
          continue;
        }
        if (!wait_for_turn(number)) return;  // the run ended before this piece
        std::uint64_t offset = 0;
        const platform::error_code unwritten = topic_.take_turn(records, offset);
        end_turn(number, unwritten, build_failed ? build_failed : taken.failed_after, last);
        if (unwritten != 0) return;
        storing = true;
        if (const platform::error_code unstored = topic_.store(records, offset, number, spans)) {
          const std::lock_guard lock(turn_mutex_);
          return fail_to_write(number, unstored);
        }
        storing = false;
      }
    } catch (const std::bad_alloc&) {
      const std::lock_guard lock(turn_mutex_);
      // A piece placed before its turn ends the file where it would start.
      if (topic_.stores_placed() && records.place() != record_buffer::unplaced)
        topic_.end_by(records.place());
      end_with(number, {true, failure{}}, storing);
    }
  }

  /// Once every worker is done: what ended the run, or the failure to let go
  /// of the topic.
  outcome finish(failure out_of_memory) {
    store_held_back();
    outcome failed;
    if (std::optional<piece_failure> first = failed_.take())
      failed = first->out_of_memory ? std::move(out_of_memory) : std::move(first->why);
    const platform::error_code unfinished = topic_.finish();
    if (unfinished != 0 && !failed) return topic_.write_failure(unfinished);
    return failed;
  }

 private:
  static constexpr std::uint64_t none = UINT64_MAX;
  // How long a worker waits awake while the piece before it is written,
  // before it sleeps. Chosen, not measured: longer than a write of a piece.
  static constexpr auto turn_spin_time = std::chrono::microseconds(100);

  /// What ended the run at a piece: memory running out, told by the
  /// failure made beforehand, or why.
  struct piece_failure {
    bool out_of_memory = false;
    failure why;
  };

  /// The next piece and its number; false once none is left or the run
  /// ends.
  bool take(piece& taken, std::uint64_t& number) {
    const std::lock_guard lock(take_mutex_);
    if (stopping_) return false;
    number = taken_pieces_;  // the piece's number, even if take throws
    if (!source_.take(taken)) return false;
    ++taken_pieces_;
    topic_.taken(number);
    return true;
  }

  /// Woken as the piece before begins its turn, so that the wakeup comes
  /// while that piece is written; then waits for it awake. false where the
  /// run ended before piece number.
  bool wait_for_turn(std::uint64_t number) {
    std::unique_lock lock(turn_mutex_);
    turns_.wait(lock, number, [&] { return begun_ >= number || number > last_piece_; });
    lock.unlock();
    const auto awake_until = std::chrono::steady_clock::now() + turn_spin_time;
    while (turn_ != number && !stopping_ && std::chrono::steady_clock::now() < awake_until)
      pause_briefly();
    lock.lock();
    turns_.wait(lock, number, [&] { return turn_ == number || number > last_piece_; });
    if (number > last_piece_) return false;
    ++begun_;
    turns_.wake(begun_);
    return true;
  }

  /// Stores piece number's records at the place they know, in no turn; the
  /// file is cut back to where they end where they end the run, since
  /// pieces after them may be stored already. A piece that ended the run
  /// with a failure is held back until no other is stored: where the file
  /// changed under it, its records may run into the next piece's place.
  /// false where the run ended there or before.
  bool store_placed(std::uint64_t number, record_buffer& records,
                    std::vector<platform::byte_span>& spans, outcome& ended, bool last) {
    if (failed_.before(number * 2)) return false;  // ended before this piece
    if (ended) {
      const std::lock_guard lock(turn_mutex_);
      topic_.end_by(records.place() + records.written_size());
      if (number < held_back_number_) {
        std::swap(held_back_, records);
        held_back_number_ = number;
      }
      end_with(number, {false, std::move(*ended)}, false);
      return false;
    }
    const platform::error_code unstored = topic_.store_placed(records, number, spans);
    const std::lock_guard lock(turn_mutex_);
    if (unstored != 0) {
      fail_to_write(number, unstored);
    } else if (last) {
      topic_.end_by(records.place() + records.written_size());
      end_at(number);
    }
    return unstored == 0 && !last;
  }

  /// Once every worker is done: stores the records held back, where what
  /// ended their piece is still the first failure.
  void store_held_back() {
    if (held_back_number_ == none || failed_.before(held_back_number_ * 2 + 1)) return;
    try {
      std::vector<platform::byte_span> spans;
      if (const platform::error_code unstored =
              topic_.store_placed(held_back_, held_back_number_, spans))
        fail_to_write(held_back_number_, unstored);
    } catch (const std::bad_alloc&) {
      topic_.end_by(held_back_.place());
      end_with(held_back_number_, {true, failure{}}, true);
    }
  }

  /// After piece number's records were handed to the sink, unwritten the
  /// error of that, if any: ends the run where the piece failed or was the
  /// last, and hands the turn on.
  void end_turn(std::uint64_t number, platform::error_code unwritten, outcome& ended, bool last) {
    const std::lock_guard lock(turn_mutex_);
    if (unwritten != 0) {
      fail_to_write(number, unwritten);
    } else if (ended) {
      end_with(number, {false, std::move(*ended)}, false);
    } else if (last) {
      end_at(number);
    }
    ++turn_;
    turns_.wake(turn_);
  }

  /// With turn_mutex_ held: no piece after number takes its turn.
  void end_at(std::uint64_t number) {
    if (number < last_piece_) last_piece_ = number;
    stopping_ = true;
    source_.stop();
    turns_.wake_all();
  }

  /// With turn_mutex_ held: ends the run at piece number with why; writing
  /// says the piece's records did not all get in, which wins over what
  /// ended the piece.
  void end_with(std::uint64_t number, piece_failure why, bool writing) {
    end_at(number);
    const std::uint64_t rank = number >= none / 2 ? none - 1 : number * 2 + (writing ? 0 : 1);
    failed_.keep(rank, std::move(why));
  }

  void fail_to_write(std::uint64_t number, platform::error_code error) {
    end_with(number, {false, topic_.write_failure(error)}, true);
  }

  topic_sink& topic_;
  source_type& source_;
  const build_function& build_;
  std::mutex take_mutex_;
  std::uint64_t taken_pieces_ = 0;  // guarded by take_mutex_
  std::atomic<bool> stopping_{false};
  std::mutex turn_mutex_;  // guards what follows
  turn_gate turns_;
  // The piece whose records go next; read without the lock while waiting.
  std::atomic<std::uint64_t> turn_{0};
  std::uint64_t begun_ = 0;          // pieces whose turn has begun
  std::uint64_t last_piece_ = none;  // no piece after it takes its turn
  first_failure<piece_failure> failed_;
  record_buffer held_back_;  // guarded by turn_mutex_, as is what follows
  std::uint64_t held_back_number_ = none;
};

/// Each worker takes the next piece, builds its records, waits for the
/// piece's turn, hands the records to the sink in that turn, and stores
/// them after it while the next pieces take theirs.
///
/// source.take(piece&) runs under a lock, in piece order, and returns false
/// when no piece is left; it may wait for its input, and source.stop(),
/// called from any thread once the run stops, ends that wait with false. It
/// may set piece.failed_after, a failure that ends the run once the piece's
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
  piece_run<source_type, build_function> run(topic, source, build);
  run_workers(workers, [&] { run.work(); });
  return run.finish(std::move(out_of_memory));
}
