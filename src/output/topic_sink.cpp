#include "output/topic_sink.h"

#include <algorithm>
#include <new>

#include "messages/file_messages.h"
#include "output/topic_records.h"
#include "plan/resource_plan.h"
#include "plan/sizes.h"
#include "progress/progress.h"
#include "signatures/signature_table.h"

bool topic_sink::map(std::uint64_t size, std::uint64_t whole) {
  mapping_wanted_ = true;
  return map_emptied(size, whole);
}

bool topic_sink::map_emptied(std::uint64_t size, std::uint64_t whole) {
  if (!mapping_.map(topic_, size)) return false;
  platform::guard_mapping(mapping_.data(), static_cast<std::size_t>(mapping_.mapped_size()),
                          message_line(shrank()), failure_exit_status);
  // Grown once, not at each turn: a worker that waits for its processor
  // then holds no piece but its own. Where the file cannot grow so far
  // (a limit on file size), the turns grow it and tell where it stops.
  grown_whole_ = whole > 0 && mapping_.extend(whole);
  return true;
}

namespace {

/// A step takes at most this share of the free space, an eighth, so that
/// other programs keep most of what was free while the run holds what it
/// set aside. Chosen, not measured.
constexpr std::uint64_t free_share_divisor = 8;

}  // namespace

void topic_sink::start(const sink_choice& choice, bool empty_first) {
  mapping_wanted_ = choice.way == sink_way::through_memory;
  if (!empty_first) return take_way(choice);
  // Emptying a large old topic takes as long as a good part of the run
  // (freeing its pages): done while the first pieces are built.
  const auto empty = [this, choice] {
    unemptied_ = platform::empty_file(topic_);
    if (unemptied_ == 0) take_way(choice);
    emptied_.store(true, std::memory_order_release);
  };
  emptied_.store(false, std::memory_order_relaxed);
  if (!emptying_.start(empty)) empty();
}

void topic_sink::take_way(const sink_choice& choice) {
  written_back_ = platform::write_back_steps(choice.write_back_step);
  if (choice.way == sink_way::through_memory)
    static_cast<void>(map_emptied(choice.size, choice.whole));
  if (choice.way == sink_way::into_reserved_space) reserve_until_ = choice.size;
}

platform::error_code topic_sink::ready() {
  if (!emptied_.load(std::memory_order_acquire)) {
    const std::lock_guard lock(emptying_mutex_);
    emptying_.join();
  }
  return unemptied_;
}

void topic_sink::reserve_ahead(std::uint64_t size) {
  const std::uint64_t from = std::max(end_, reserved_end_);
  if (end_ + size <= reserved_end_ || from >= reserve_until_) return;
  const std::uint64_t step =
      std::min(reserve_step + end_ / 16, platform::free_space(topic_) / free_share_divisor);
  const std::uint64_t until = std::min(reserve_until_, end_ + step);
  if (until <= from) return;
  if (reserved_end_ == 0) platform::release_room_on_signals(&topic_);
  if (platform::reserve_room(topic_, from, until - from)) {
    reserved_end_ = until;
  } else {
    reserve_until_ = 0;  // the records are written as they come
    if (reserved_end_ == 0) platform::release_room_on_signals(nullptr);
  }
}

platform::error_code topic_sink::keep_first_error(platform::error_code error) {
  platform::error_code none = 0;
  error_.compare_exchange_strong(none, error);
  return error;
}

void topic_sink::end_by(std::uint64_t start) {
  std::uint64_t cut = cut_at_;
  while (start < cut && !cut_at_.compare_exchange_weak(cut, start)) {
  }
}

void topic_sink::taken(std::uint64_t number) {
  if (!mapping_wanted_) return;
  const std::lock_guard lock(pending_mutex_);
  // Never so: a piece out of order, or too many pending, would only make
  // a signal keep less.
  if (number != taken_count_ || pending_count_ == pending_room) untracked_ = true;
  if (untracked_) return;
  pending_[pending_count_++] = {number, last_taken_stored_ ? last_taken_end_ : unknown_end};
  ++taken_count_;
  last_taken_stored_ = false;
}

void topic_sink::stored(std::uint64_t number, std::uint64_t end) {
  if (!mapping_wanted_) return;
  const std::lock_guard lock(pending_mutex_);
  if (untracked_) return;
  pending_piece* const first = pending_;
  pending_piece* last = pending_ + pending_count_;
  const auto numbered = [&](std::uint64_t wanted) {
    return std::find_if(first, last, [&](const pending_piece& p) { return p.number == wanted; });
  };
  pending_piece* const piece = numbered(number);
  if (piece == last) return;
  *piece = *--last;
  --pending_count_;
  if (number + 1 == taken_count_) {
    last_taken_stored_ = true;
    last_taken_end_ = end;
  } else if (pending_piece* const next = numbered(number + 1); next != last) {
    next->end_before = end;
  }
  // The first piece pending follows one stored, which told it its end.
  const pending_piece* const first_pending = std::min_element(
      first, last,
      [](const pending_piece& a, const pending_piece& b) { return a.number < b.number; });
  // Never past where a failure ends the file.
  const std::uint64_t kept = first_pending != last ? first_pending->end_before : last_taken_end_;
  if (mapped()) mapping_.stored_in_order(std::min(kept, cut_at_.load()));
}

platform::error_code topic_sink::take_turn(const record_buffer& records, std::uint64_t& offset) {
  if (const platform::error_code unemptied = ready()) return keep_first_error(unemptied);
  const std::uint64_t size = records.written_size();
  const std::uint64_t start = end_;
  const auto failed = [&] {
    end_by(start);
    return keep_first_error(platform::last_error());
  };
  if (owes_line_end_ && size > 0) {
    static constexpr platform::byte_span line_end{record_line_end.data(), record_line_end.size()};
    const bool written =
        mapped() ? mapping_.extend(end_ + line_end.size) && mapping_.store(end_, &line_end, 1)
                 : platform::write_fully(topic_, line_end.data, line_end.size);
    if (!written) return failed();
    end_ += line_end.size;
  }
  if (size > 0) owes_line_end_ = records.ends_open();
  offset = end_;
  if (mapped()) {
    if (size > 0 && !mapping_.extend(end_ + size)) return failed();
  } else {
    reserve_ahead(size);
    if (records.refers()) records.as_spans(spans_);
    const bool written = records.refers()
                             ? platform::write_spans_fully(topic_, spans_.data(), spans_.size())
                             : platform::write_fully(topic_, records.data(), records.size());
    if (!written) return failed();
  }
  end_ += size;
  if (!mapped()) written_back_.written_to(topic_, end_);
  progress::add(size);
  return 0;
}

platform::error_code topic_sink::store(const record_buffer& records, std::uint64_t offset,
                                       std::uint64_t number,
                                       std::vector<platform::byte_span>& spans) {
  const std::uint64_t size = records.written_size();
  if (mapped() && size > 0) {
    try {
      records.as_spans(spans);
    } catch (const std::bad_alloc&) {
      end_by(offset);
      throw;
    }
    if (!mapping_.store(offset, spans.data(), spans.size())) {
      end_by(offset);
      return keep_first_error(platform::last_error());
    }
  }
  stored(number, offset + size);
  return 0;
}

platform::error_code topic_sink::store_placed(const record_buffer& records, std::uint64_t number,
                                              std::vector<platform::byte_span>& spans) {
  const platform::error_code error = store(records, records.place(), number, spans);
  if (error == 0) progress::add(records.written_size());
  return error;
}

platform::error_code topic_sink::finish() {
  // A topic not cut back or not given its disk space back is not the file
  // the run meant to leave: an error, after any that came before.
  if (const platform::error_code unemptied = ready()) return keep_first_error(unemptied);
  platform::error_code error = 0;
  if (mapped() && cut_at_ != UINT64_MAX && !mapping_.cut(cut_at_)) error = platform::last_error();
  if (reserved_end_ > 0) {
    const platform::error_code unreleased = platform::release_unused_room(topic_);
    if (error == 0) error = unreleased;
    platform::release_room_on_signals(nullptr);
  }
  const platform::error_code unclosed = mapping_.finish();
  if (error == 0) error = unclosed;
  return error != 0 ? keep_first_error(error) : 0;
}

failure topic_sink::write_failure(platform::error_code error) const {
  // Nothing is written once emptying failed.
  if (unemptied_ != 0) return cannot_empty(topic_file, path_, unemptied_);
  return cannot_write(topic_file, path_, error);
}

failure topic_sink::shrank() const { return topic_cut_short(path_); }

failure topic_sink::cannot_hold_records() const { return out_of_memory(topic_records, path_); }

sink_facts run_sink_facts(const platform::file& topic, bool emptied, bool selection,
                          const signature_table& table, std::uint64_t count,
                          std::uint64_t index_size, const resource_plan& plan) {
  sink_facts facts;
  facts.emptied_regular_file = emptied;
  if (emptied) facts.file_system = platform::file_system_type(topic);
  facts.known_records = selection ? 0 : all_records_size(table);
  facts.enough_workers = facts.known_records > 0 ? plan.pieces.workers.enough_to_place
                                                 : plan.pieces.workers.enough_to_map;
  facts.selection = selection;
  facts.average_line = table.count > 0 ? table.size / table.count : 0;
  facts.records =
      selection ? likely_selected_records(count, table.size, index_size) : all_records_bound(table);
  facts.every_line_once = table.size + 4 * index_size;
  facts.mapping_share = plan.mapping_share;
  facts.write_back_step = plan.write_back_step;
  return facts;
}

namespace {

/// The way of choose_sink(), and its size.
sink_choice way_for(const sink_facts& facts) {
  if (!facts.emptied_regular_file) return {};
  // Measured in bench/run against writing in order: several threads
  // faulting in the pages of one tmpfs file at once beat one writer; on
  // ext4, xfs and btrfs a shared mapping costs several times the system
  // time of a write. Selection pays only where its records are long.
  if (facts.file_system == "tmpfs" && facts.enough_workers &&
      (!facts.selection || facts.average_line >= through_memory_line_length)) {
    // Address space, not memory: a piece lets go of its pages once stored.
    // Selection maps every line once and the index's numbers, or twice its
    // likely records where its share allows (measured); what goes past is
    // written.
    if (!facts.selection) return {sink_way::through_memory, facts.records, facts.known_records};
    return {sink_way::through_memory,
            std::max(facts.every_line_once, std::min(facts.records, facts.mapping_share / 2) * 2)};
  }
  // Measured (bench/README.md): disk space set aside makes writing faster
  // on ext4 and xfs, slower on btrfs and tmpfs. Never more than the records
  // take.
  if (facts.file_system == "ext4" || facts.file_system == "xfs")
    return {sink_way::into_reserved_space, facts.records};
  return {};
}

}  // namespace

sink_choice choose_sink(const sink_facts& facts) {
  sink_choice choice = way_for(facts);
  choice.write_back_step = facts.write_back_step;
  return choice;
}
