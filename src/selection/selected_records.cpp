#include "selection/selected_records.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <numeric>
#include <string_view>
#include <vector>

#include "messages/index_messages.h"
#include "output/piece_engine.h"
#include "output/record_buffer.h"
#include "output/topic_records.h"
#include "plan/sizes.h"
#include "plan/threads.h"
#include "scan/byte_scan.h"
#include "scan/cpu_ops.h"

namespace {

template <typename offset>
void build_selection(const signature_table& table, const offset* starts,
                     const std::vector<std::uint64_t>& numbers, std::uint64_t copied,
                     record_buffer& records) {
  const std::size_t size = numbers.size();
  const unsigned shift = table.stride_shift;
  const char* end = table.bytes.data() + table.size;
  // The prefetches stand in the loops themselves: GCC 12 drops them from a
  // lambda.
  for (std::size_t i = 0; i < std::min(size, start_lookahead); ++i)
    prefetch(starts + ((numbers[i] - 1) >> shift));
  for (std::size_t i = 0; i < std::min(size, line_lookahead); ++i) {
    const char* line = stored_line_start(table, starts, numbers[i]);
    prefetch(line);
    prefetch(line + 63);
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (i + start_lookahead < size)
      prefetch(starts + ((numbers[i + start_lookahead] - 1) >> shift));
    if (i + line_lookahead < size) {
      const char* line = stored_line_start(table, starts, numbers[i + line_lookahead]);
      prefetch(line);
      prefetch(line + 63);
    }
    append_record(numbers[i], signature_line(table, starts, numbers[i]), end, copied, records);
  }
}

/// The records each piece of the index gave, and the first piece that
/// stopped at an item that is not a number: the records written are those
/// of the pieces up to it.
class quiet_stops {
 public:
  /// Piece gave records, and stopped where stop says. Any thread.
  void count(std::uint64_t piece, std::uint64_t records, const index_stop& stop) {
    if (stop.why == index_stop::kind::not_a_number) first_.keep(piece, {piece, stop});
    const std::lock_guard lock(records_mutex_);
    if (piece_records_.size() <= piece) piece_records_.resize(piece + 1);
    piece_records_[piece] = records;
  }

  /// Once the pieces are written: the notice of the first quiet stop, if
  /// any.
  std::optional<notice> notice_of(const std::string& index_path) {
    const std::optional<stop_at> first = first_.take();
    if (!first) return std::nullopt;
    const auto through = piece_records_.begin() + static_cast<std::ptrdiff_t>(first->piece) + 1;
    return quiet_stop_notice(index_path, first->stop.line, first->stop.text,
                             std::accumulate(piece_records_.begin(), through, std::uint64_t{0}));
  }

 private:
  struct stop_at {
    std::uint64_t piece;
    index_stop stop;
  };

  std::mutex records_mutex_;
  std::vector<std::uint64_t> piece_records_;  // guarded by records_mutex_
  first_failure<stop_at> first_;
};

/// Selection's pieces: the records of the numbers of an index piece.
outcome build_index_piece(const signature_table& table, const std::string& index_path,
                          std::uint64_t copied, const index_piece& taken, record_buffer& records,
                          bool& last, quiet_stops& stops) {
  std::vector<std::uint64_t> selected;
  // At most a number for every two bytes.
  selected.reserve(taken.bytes.size() / 2 + 1);
  index_stop stop;
  read_numbers(taken, table.count, stop, [&](std::uint64_t number, std::uint64_t, const auto&) {
    selected.push_back(number);
    return true;
  });
  last = stop.why != index_stop::kind::none;
  with_line_starts(table, [&](const auto* starts) {
    build_selection(table, starts, selected, copied, records);
  });
  stops.count(taken.order, selected.size(), stop);
  if (stop.why != index_stop::kind::names_no_signature) return std::nullopt;
  return no_such_signature(stop.text, stop.line, index_path, table.count);
}

/// The records gathered by a selection in one pass, in index order: held
/// records, or a part of one record whose line is referred to.
struct gathered_piece {
  /// Each held record's entry size, 8 bytes, then the entry.
  /// scan_padding bytes follow the last.
  std::vector<char> entries;
  std::size_t size = 0;  // of entries, without the padding
  /// The part of a line referred to, [from, to) of its bytes.
  gathered_record referred;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  outcome failed_after;
};

class gathered_source {
 public:
  using piece = gathered_piece;
  gathered_source(gathered_records& selected, std::size_t piece_size)
      : selected_(selected), piece_size_(piece_size) {}

  bool take(gathered_piece& taken) {
    if (done_) return false;
    taken.entries.clear();
    taken.size = 0;
    taken.failed_after.reset();
    taken.from = taken.to = 0;
    if (referred_.size > 0) {
      take_part(taken);
      return true;
    }
    std::uint64_t place = 0;
    std::string_view entry;
    outcome failed;
    while (taken.entries.size() < piece_size_) {
      if (!selected_.records->next(place, entry, failed) || place >= selected_.records_end) {
        done_ = true;
        taken.failed_after = failed ? std::move(failed) : selected_.stop;
        break;
      }
      const gathered_record record = read_gathered_record(entry);
      if (record.referred) {
        referred_ = record;
        done_size_ = 0;
        // Its parts come in pieces of their own.
        if (taken.entries.empty()) take_part(taken);
        break;
      }
      const std::uint64_t size = entry.size();
      const char* size_bytes = reinterpret_cast<const char*>(&size);
      taken.entries.insert(taken.entries.end(), size_bytes, size_bytes + sizeof size);
      taken.entries.insert(taken.entries.end(), entry.begin(), entry.end());
    }
    taken.size = taken.entries.size();
    taken.entries.resize(taken.size + scan_padding);
    return true;
  }
  void stop() {}

 private:
  /// The next part of the line referred to; the last keeps two bytes at
  /// least, so that it holds the byte before a line feed.
  void take_part(gathered_piece& taken) {
    const std::uint64_t left = referred_.size - done_size_;
    std::uint64_t part = std::min<std::uint64_t>(left, referred_part_size);
    if (left > part && left - part < 2) part -= 2;
    taken.referred = referred_;
    taken.from = done_size_;
    taken.to = done_size_ + part;
    done_size_ += part;
    if (done_size_ == referred_.size) referred_ = gathered_record();
  }

  gathered_records& selected_;
  std::size_t piece_size_;
  bool done_ = false;
  gathered_record referred_;  // the line whose parts are being taken
  std::uint64_t done_size_ = 0;
};

/// A piece's part of a record whose line is referred to, read from source.
outcome append_referred_part(const signature_table& table, const platform::file& source,
                             const gathered_piece& taken, record_buffer& records) {
  if (taken.from == 0) append_record_number(taken.referred.number, records);
  auto size = static_cast<std::size_t>(taken.to - taken.from);
  // One byte more, for a carriage return before the line feed.
  char* part = records.space(size + 1);
  const std::int64_t got =
      platform::read_at(source, part, size, taken.referred.offset + taken.from);
  if (got < 0) return reread_failure(table, platform::last_error());
  if (static_cast<std::size_t>(got) < size) return reread_failure(table, 0);
  if (taken.to == taken.referred.size) size = end_record_part(records, part, size);
  records.advance(size);
  return std::nullopt;
}

/// The held records of a gathered piece.
void append_held_records(const gathered_piece& taken, std::uint64_t copied,
                         record_buffer& records) {
  for (std::size_t at = 0; at < taken.size;) {
    std::uint64_t size = 0;
    std::memcpy(&size, taken.entries.data() + at, sizeof size);
    at += sizeof size;
    const gathered_record record = read_gathered_record(
        std::string_view(taken.entries.data() + at, static_cast<std::size_t>(size)));
    at += static_cast<std::size_t>(size);
    const char* line = record.line.data();
    const char* end = line + record.line.size();
    const char* newline = end > line && end[-1] == '\n' ? end - 1 : end;
    append_record(record.number, {line, newline}, end, copied, records);
  }
}

}  // namespace

outcome write_selected_records(const signature_table& table, index_cutter& index, topic_sink& topic,
                               std::optional<notice>& stop_notice, const piece_share& share) {
  quiet_stops stops;
  const auto build = [&](const index_piece& taken, record_buffer& records, bool& last) {
    return build_index_piece(table, index.path(), share.copied, taken, records, last, stops);
  };
  outcome failed = write_pieces(topic, index, build, topic.cannot_hold_records(),
                                share.workers.writing(true, topic.will_map()), share.in_flight);
  // Long lines are written straight from a mapping: a file that shrank
  // under it fails the write instead of raising SIGBUS. (Copied into the
  // topic's own mapping, they raise it, and the guard on the signature
  // mapping ends the run with the same message.)
  if (failed && platform::is_unreadable_buffer_error(topic.error()))
    return signature_file_changed(table.path, signature_change::truncated);
  if (!failed) stop_notice = stops.notice_of(index.path());
  return failed;
}

outcome write_gathered_records(const signature_table& table, const platform::file& signatures,
                               gathered_records& selected, topic_sink& topic,
                               const piece_share& share) {
  gathered_source source(selected, share.gathered_bytes);
  const platform::file& lines = file_to_reread(table, signatures);
  const auto build = [&](const gathered_piece& taken, record_buffer& records, bool&) -> outcome {
    if (taken.to > taken.from) return append_referred_part(table, lines, taken, records);
    append_held_records(taken, share.copied, records);
    return std::nullopt;
  };
  return write_pieces(topic, source, build, topic.cannot_hold_records(),
                      share.workers.writing(true, topic.will_map()), share.in_flight);
}
