// Building the topic file in pieces on several threads, so that it comes out
// as if one thread had built it from front to back.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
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

  /// buffers: how many pieces may be held at once, each in a buffer of its
  /// own.
  piece_run(topic_sink& topic, source_type& source, const build_function& build, unsigned buffers)
      : topic_(topic), source_(source), build_(build) {
    const unsigned count = std::clamp(buffers, 1u, static_cast<unsigned>(most_held));
    for (unsigned each = 0; each < count; ++each) free_[each] = &held_[each];
    free_count_ = count;
    available_ = count;
  }

  /// One worker: stores the records handed over through memory, builds
  /// and hands over pieces, until none is left or the run ends.
  void work() {
    in_hand hand;
    std::vector<platform::byte_span> spans;
    try {
      build_and_hand_over(hand, spans);
    } catch (const std::bad_alloc&) {
      const std::lock_guard lock(turn_mutex_);
      // A piece placed before its turn ends the file where it would start.
      const record_buffer& records = hand.held->records;
      if (topic_.stores_placed() && records.place() != record_buffer::unplaced)
        topic_.end_by(records.place());
      end_with(hand.held->number, {true, failure{}}, hand.storing);
      give_back(*hand.held);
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
  /// The most pieces held at once.
  static constexpr std::size_t most_held = std::size_t{2} * max_workers;
  // How long a worker waits awake for a buffer to build into, before it
  // sleeps. Chosen, not measured: longer than a write of a piece.
  static constexpr auto buffer_spin_time = std::chrono::microseconds(100);

  /// What ended the run at a piece: memory running out, told by the
  /// failure made beforehand, or why.
  struct piece_failure {
    bool out_of_memory = false;
    failure why;
  };

  /// A piece and its records, which may refer to its bytes, from its take
  /// until they are in the file.
  struct held_piece {
    piece taken{};
    record_buffer records;  // holds nothing until it grows
    std::uint64_t number = none;
    outcome ended;  // ends the run once the records are in
    bool last = false;
    std::uint64_t offset = 0;  // where the turn put them
  };
  /// The piece a worker works on, where memory runs out, and whether in
  /// its store.
  struct in_hand {
    held_piece* held = nullptr;
    bool storing = false;
  };

  /// Takes a buffer and builds the next piece into it, or stores a piece
  /// handed over through memory, until neither is left.
  void build_and_hand_over(in_hand& hand, std::vector<platform::byte_span>& spans) {
    for (;;) {
      hand = {};
      bool placed = false;
      hand.held = next_buffer(placed);
      if (hand.held == nullptr) return;
      if (placed) {
        hand.storing = true;
        store(*hand.held, spans);
        continue;
      }
      held_piece& held = *hand.held;
      held.records.clear();
      if (!take(held.taken, held.number)) return let_go(held);
      bool last = false;
      outcome build_failed = build_(held.taken, held.records, last);
      if (topic_.stores_placed() && held.records.place() != record_buffer::unplaced) {
        hand.storing = true;
        store_placed(held.number, held.records, spans, build_failed, last);
        let_go(held);
        continue;
      }
      held.ended = build_failed ? std::move(build_failed) : std::move(held.taken.failed_after);
      held.last = last;
      hand_over(held, spans);
    }
  }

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

  /// A piece handed over through memory and not yet stored, placed then
  /// true; else a free buffer, once one is, or none where the run ends.
  held_piece* next_buffer(bool& placed) {
    const auto awake_until = std::chrono::steady_clock::now() + buffer_spin_time;
    while (available_.load(std::memory_order_relaxed) == 0 && !stopping_ &&
           std::chrono::steady_clock::now() < awake_until)
      pause_briefly();
    std::unique_lock lock(turn_mutex_);
    const auto ready = [&] { return placed_count_ > 0 || free_count_ > 0 || stopping_; };
    if (!ready()) {
      ++sleeping_;
      freed_.wait(lock, ready);
      --sleeping_;
    }
    placed = placed_count_ > 0;
    if (placed) {
      --available_;
      return placed_[--placed_count_];
    }
    if (stopping_ || free_count_ == 0) return nullptr;
    --available_;
    return free_[--free_count_];
  }

  /// With turn_mutex_ held: puts held back among the free buffers, or
  /// among those to store.
  void give_back(held_piece& held, bool to_store = false) {
    if (to_store) {
      placed_[placed_count_++] = &held;
    } else {
      free_[free_count_++] = &held;
    }
    ++available_;
    if (sleeping_ > 0) freed_.notify_one();
  }
  void let_go(held_piece& held) {
    const std::lock_guard lock(turn_mutex_);
    give_back(held);
  }

  /// Hands the records over in their turn where it has come and no one
  /// holds the turns, and then every piece parked after them, in order;
  /// else parks them, for whoever holds the turns then. So a worker that
  /// waits for its processor holds up no piece but its own.
  void hand_over(held_piece& held, std::vector<platform::byte_span>& spans) {
    std::unique_lock lock(turn_mutex_);
    if (held.number > last_piece_) return give_back(held);
    if (held.number != turn_ || turns_held_) {
      parked_[held.number % most_held] = &held;
      return;
    }
    turns_held_ = true;
    for (held_piece* next = &held; next != nullptr;) {
      lock.unlock();
      platform::error_code unwritten = 0;
      bool run_out = false;
      try {
        unwritten = topic_.take_turn(next->records, next->offset);
        // Written in order, the records are done: the sink only counts them.
        if (unwritten == 0 && !topic_.mapped())
          unwritten = topic_.store(next->records, next->offset, next->number, spans);
      } catch (const std::bad_alloc&) {
        run_out = true;
      }
      lock.lock();
      next = end_turn(*next, unwritten, run_out);
    }
  }

  /// With turn_mutex_ held, after held's records were handed to the sink,
  /// unwritten the error of that, if any, or memory having run out: ends
  /// the run where the piece failed or was the last, and gives the buffer
  /// back, to store where the records go through memory. Returns the piece
  /// parked for the next turn, or none: the turns are then let go.
  held_piece* end_turn(held_piece& held, platform::error_code unwritten, bool run_out) {
    if (run_out) {
      end_with(held.number, {true, failure{}}, false);
    } else if (unwritten != 0) {
      fail_to_write(held.number, unwritten);
    } else if (held.ended) {
      end_with(held.number, {false, std::move(*held.ended)}, false);
    } else if (held.last) {
      end_at(held.number);
    }
    give_back(held, !run_out && unwritten == 0 && topic_.mapped());
    ++turn_;
    held_piece*& parked = parked_[turn_ % most_held];
    if (turn_ > last_piece_ || parked == nullptr || parked->number != turn_) {
      turns_held_ = false;
      return nullptr;
    }
    return std::exchange(parked, nullptr);
  }

  /// Stores held where its turn placed it, and frees its buffer.
  void store(held_piece& held, std::vector<platform::byte_span>& spans) {
    const platform::error_code unstored =
        topic_.store(held.records, held.offset, held.number, spans);
    const std::lock_guard lock(turn_mutex_);
    if (unstored != 0) fail_to_write(held.number, unstored);
    give_back(held);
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

  /// With turn_mutex_ held: no piece after number takes its turn; those
  /// parked for one are let go.
  void end_at(std::uint64_t number) {
    if (number < last_piece_) last_piece_ = number;
    stopping_ = true;
    source_.stop();
    for (held_piece*& parked : parked_) {
      if (parked == nullptr || parked->number <= last_piece_) continue;
      give_back(*parked);
      parked = nullptr;
    }
    freed_.notify_all();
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
  held_piece held_[most_held];
  // The buffers free, and those handed over through memory and not yet
  // stored; the two counts together, read without the lock while waiting.
  held_piece* free_[most_held] = {};
  std::size_t free_count_ = 0;
  held_piece* placed_[most_held] = {};
  std::size_t placed_count_ = 0;
  std::atomic<std::size_t> available_{0};
  std::condition_variable freed_;
  unsigned sleeping_ = 0;            // workers waiting on freed_
  std::uint64_t turn_ = 0;           // the piece whose records go next
  bool turns_held_ = false;          // a worker hands pieces over
  std::uint64_t last_piece_ = none;  // no piece after it takes its turn
  // Pieces taken and not yet handed over have numbers from turn_ on, each
  // in a buffer of its own: fewer than most_held apart.
  held_piece* parked_[most_held] = {};
  first_failure<piece_failure> failed_;
  record_buffer held_back_;  // as is what follows
  std::uint64_t held_back_number_ = none;
};

/// Each worker takes a free buffer and the next piece, and builds the
/// piece's records into it. Where the piece's turn has come, it hands them
/// to the sink in that turn, and then the records of every piece parked for
/// the turns after, in order; else it parks them, for whoever ends the turn
/// before, and goes on to the next piece. Records handed over through
/// memory are stored after their turn by whichever worker is free, while
/// the next pieces take theirs. pieces_held pieces are held at once at
/// most, as many as there are workers at least.
///
/// source.take(piece&) runs under a lock, in piece order, and returns false
/// when no piece is left; it may wait for its input, and source.stop(),
/// called from any thread once the run stops, ends that wait with false. It
/// may set piece.failed_after, a failure that ends the run once the piece's
/// records are in. build(const piece&, record_buffer&, bool& last) runs on
/// the workers at once and returns a failure that ends the run likewise;
/// setting last ends the run there without one. The records may refer to
/// the piece's bytes: each piece stays until its records are in the file.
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
                     failure out_of_memory, unsigned workers, unsigned pieces_held) {
  piece_run<source_type, build_function> run(topic, source, build, std::max(pieces_held, workers));
  run_workers(workers, [&] { run.work(); });
  return run.finish(std::move(out_of_memory));
}
