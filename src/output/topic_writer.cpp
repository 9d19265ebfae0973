#include "output/topic_writer.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "output/decimal.h"
#include "output/piece_engine.h"
#include "output/record_buffer.h"
#include "plan/sizes.h"
#include "scan/byte_scan.h"
#include "scan/cpu_ops.h"
#include "signatures/chunk_hash.h"

namespace {

/// Copies a line's bytes; short ones, the hot case, by one fixed-size move,
/// of 16 bytes where that holds the line: a lookup then reads fewer cache
/// lines. Reads up to 32 bytes at from, which scan_padding allows.
void append_line_bytes(record_buffer& out, const char* from, std::size_t size) {
  if (size <= 16) {
    std::memcpy(out.room(16), from, 16);
    out.advance(size);
  } else if (size <= 32) {
    std::memcpy(out.room(32), from, 32);
    out.advance(size);
  } else {
    out.append(from, size);
  }
}

/// Whether a line feed is written as a carriage return and line feed: where
/// text mode writes line ends, unless the line had the pair already.
bool needs_carriage_return(char byte_before_line_feed) {
  return platform::text_mode_line_ends && byte_before_line_feed != '\r';
}

/// Writes the records of a stream of bytes handed over in pieces; a line may
/// span pieces.
class numbering_copier {
 public:
  /// number is that of the line the first byte belongs to; byte_before is
  /// the byte before the first, a line feed at the start of the file.
  numbering_copier(record_buffer& out, std::uint64_t number, char byte_before)
      : out_(out),
        number_(number),
        at_line_start_(byte_before == '\n'),
        byte_before_(byte_before) {}

  /// Reads up to scan_padding bytes past end.
  void copy(const char* from, const char* end) {
    const char* line = from;
    // Hot loop: walks the line feeds of each 64-byte block by their bits.
    for (const char* block = from; block < end; block += 64) {
      for (std::uint64_t bits = newline_bits64(block, end); bits != 0; bits &= bits - 1) {
        const char* stop = block + lowest_set_bit(bits) + 1;
        append_line_part(line, static_cast<std::size_t>(stop - line));
        at_line_start_ = true;
        ++newlines_;
        number_.increment();
        line = stop;
      }
    }
    if (line < end) append_line_part(line, static_cast<std::size_t>(end - line));
    if (end > from) byte_before_ = end[-1];
  }

  /// Line feeds copied so far.
  std::uint64_t newlines() const { return newlines_; }

 private:
  /// Writes bytes of one line, its number first if the line starts here.
  void append_line_part(const char* bytes, std::size_t size) {
    if (platform::text_mode_line_ends && bytes[size - 1] == '\n' &&
        needs_carriage_return(size >= 2        ? bytes[size - 2]
                              : at_line_start_ ? '\n'
                                               : byte_before_)) {
      append_line_text(bytes, size - 1);
      out_.append(platform::line_end.data(), platform::line_end.size());
      return;
    }
    append_line_text(bytes, size);
  }

  void append_line_text(const char* bytes, std::size_t size) {
    if (!at_line_start_) return append_line_bytes(out_, bytes, size);
    at_line_start_ = false;
    const std::size_t number_size = number_.size();
    if (size <= 32) {
      // The short line, number and all, by two fixed-size moves.
      char* to = out_.room(number_size + size);
      number_.put(to);
      std::memcpy(to + number_size, bytes, 32);
      out_.advance(number_size + size);
      return;
    }
    number_.put(out_.room(number_size));
    out_.advance(number_size);
    out_.append(bytes, size);
  }

  record_buffer& out_;
  decimal_counter number_;
  bool at_line_start_;
  char byte_before_;  // the last byte of the previous copy()
  std::uint64_t newlines_ = 0;
};

struct chunk_piece {
  std::uint64_t chunk = 0;
  std::uint64_t newlines_before = 0;
  outcome after;
};

/// Count mode's pieces: the chunks of the signature file, in order.
class chunk_source {
 public:
  using piece = chunk_piece;
  explicit chunk_source(const signature_table& table) : table_(table) {}
  bool take(chunk_piece& taken) {
    if (next_ == table_.chunk_newlines.size()) return false;
    taken.chunk = next_;
    taken.newlines_before = newlines_before_;
    newlines_before_ += table_.chunk_newlines[next_++];
    return true;
  }
  void stop() {}

 private:
  const signature_table& table_;
  std::uint64_t next_ = 0;
  std::uint64_t newlines_before_ = 0;
};

failure cannot_hold_records(const topic_sink& topic) {
  return out_of_memory("topic records", topic.path());
}

failure changed_since_counted(const signature_table& table) {
  return signature_file_changed(table, "it no longer holds the signatures counted");
}

/// The records of one chunk: from the bytes held, or read again from a
/// file that was only counted.
outcome build_chunk(const signature_table& table, const platform::file& input,
                    std::size_t block_size, const chunk_piece& taken, record_buffer& records) {
  const byte_range range = chunk_range(table, taken.chunk);
  if (table.contents == table_contents::every_byte) {
    const char* bytes = table.bytes.data();
    const char before = range.start == 0 ? '\n' : bytes[range.start - 1];
    numbering_copier(records, taken.newlines_before + 1, before)
        .copy(bytes + range.start, bytes + range.end);
    return std::nullopt;
  }
  const platform::file& source = file_to_reread(table, input);
  char before = '\n';
  if (range.start > 0) {
    const std::int64_t got = platform::read_at(source, &before, 1, range.start - 1);
    if (got < 0) return reread_failure(table, platform::last_error());
    if (got == 0) return changed_since_counted(table);
  }
  const std::unique_ptr<char[]> block(new char[block_size + scan_padding]);
  numbering_copier copier(records, taken.newlines_before + 1, before);
  std::uint64_t hash = 0;
  // What was read before the file ended early is copied all the same.
  const platform::blocks_read read =
      platform::read_range(source, block.get(), block_size, range.start, range.end,
                           [&](const char* bytes, std::size_t size) {
                             copier.copy(bytes, bytes + size);
                             hash = add_to_hash(hash, bytes, size);
                           });
  if (read.end == platform::blocks_read::failed) return reread_failure(table, read.error);
  if (read.end == platform::blocks_read::ended_early) return changed_since_counted(table);
  // The count is already reported: a file that changed since must not pass
  // for the one that was counted, even where no time or size shows it.
  if (copier.newlines() != table.chunk_newlines[taken.chunk] ||
      hash != table.chunk_hashes[taken.chunk])
    return changed_since_counted(table);
  return std::nullopt;
}

/// The record of number, whose line has bounds in bytes that end at end.
/// Its line is copied where it is short and the records' own bytes stay
/// within copied, else referred to: a piece then holds about its share
/// however long its lines and however often they repeat.
void append_record(std::uint64_t number, line_bounds bounds, const char* end, std::uint64_t copied,
                   record_buffer& records) {
  const char* line = bounds.start;
  const char* newline = bounds.newline;
  const char* stop = newline < end ? newline + 1 : end;
  // A record never runs into the one after it.
  if (records.ends_open()) records.append(platform::line_end.data(), platform::line_end.size());
  records.end_open(newline >= end);
  char* to = records.room(24);
  char* after = put_decimal(to, number);
  *after++ = ' ';
  records.advance(static_cast<std::size_t>(after - to));
  // An empty line follows a line feed, never a carriage return.
  const bool line_end_added =
      newline < end && needs_carriage_return(newline > line ? newline[-1] : '\n');
  if (line_end_added) stop = newline;
  const auto size = static_cast<std::size_t>(stop - line);
  if (size <= copied_line_limit && records.size() + size <= copied) {
    append_line_bytes(records, line, size);
  } else {
    records.refer(line, size);
  }
  if (line_end_added) records.append(platform::line_end.data(), platform::line_end.size());
}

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
  outcome after;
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
    taken.after.reset();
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
        taken.after = failed ? std::move(failed) : selected_.stop;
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
  if (taken.from == 0) {
    char* to = records.room(24);
    char* after = put_decimal(to, taken.referred.number);
    *after++ = ' ';
    records.advance(static_cast<std::size_t>(after - to));
  }
  auto size = static_cast<std::size_t>(taken.to - taken.from);
  // One byte more, for a carriage return before the line feed.
  char* to = records.room(size + 1);
  const std::int64_t got = platform::read_at(source, to, size, taken.referred.offset + taken.from);
  if (got < 0) return reread_failure(table, platform::last_error());
  if (static_cast<std::size_t>(got) < size) return reread_failure(table, 0);
  if (taken.to == taken.referred.size) {
    if (to[size - 1] != '\n') {
      records.end_open(true);
    } else if (size >= 2 && needs_carriage_return(to[size - 2])) {
      to[size - 1] = '\r';
      to[size++] = '\n';
    }
  }
  records.advance(size);
  return std::nullopt;
}

/// The digits of the largest line number.
std::uint64_t count_digits(std::uint64_t count) {
  std::uint64_t digits = 1;
  for (std::uint64_t power = 10; power <= count && digits < 20; power *= 10) ++digits;
  return digits;
}

/// What a record adds to its line at most: its number, a space and, where
/// text mode writes line ends, a carriage return.
std::uint64_t record_overhead(std::uint64_t count) {
  return count_digits(count) + 1 + (platform::text_mode_line_ends ? 1 : 0);
}

}  // namespace

failure no_such_signature(const std::string& text, std::uint64_t line,
                          const std::string& index_path, std::uint64_t count) {
  return failure{"index number names no signature", text,
                 "line " + std::to_string(line) + " of " + index_path + ", " +
                     std::to_string(count) + " signatures counted"};
}

failure quiet_stop_notice(const std::string& index_path, const index_stop& stop,
                          std::uint64_t records) {
  return failure{"index read up to an item that is not a number", index_path,
                 "line " + std::to_string(stop.line) + ", \"" + stop.text + "\", " +
                     std::to_string(records) + (records == 1 ? " record" : " records") +
                     " written"};
}

std::uint64_t all_records_room(const signature_table& table) {
  return table.size + table.count * record_overhead(table.count);
}

std::uint64_t all_records_size(const signature_table& table) {
  if (platform::text_mode_line_ends) return 0;
  // Each record is its number, a space and its line: every number has a
  // first digit, those from 10 on a second, and so on.
  std::uint64_t size = table.size + table.count;
  for (std::uint64_t first = 1; first <= table.count; first *= 10) {
    size += table.count - first + 1;
    if (first > UINT64_MAX / 10) break;
  }
  return size;
}

std::uint64_t likely_selected_records(std::uint64_t count, std::uint64_t size,
                                      std::uint64_t index_size) {
  const std::uint64_t numbers = index_size / (count_digits(count) + 1) + 1;
  const std::uint64_t record = record_overhead(count) + (count > 0 ? size / count : 0);
  return numbers > UINT64_MAX / record ? UINT64_MAX : numbers * record;
}

outcome write_all_records(const signature_table& table, const platform::file& signatures,
                          topic_sink& topic, std::size_t block_size, const piece_share& share) {
  chunk_source chunks(table);
  const auto build = [&](const chunk_piece& taken, record_buffer& records, bool&) {
    return build_chunk(table, signatures, block_size, taken, records);
  };
  return write_pieces(topic, chunks, build, cannot_hold_records(topic),
                      share.workers.writing(false, topic.mapped()));
}

outcome write_selected_records(const signature_table& table, index_cutter& index, topic_sink& topic,
                               std::optional<failure>& notice, const piece_share& share) {
  // The records of each piece, and the first piece that stopped at an item
  // that is not a number: the records written are those of the pieces up to
  // it.
  std::mutex pieces_mutex;
  std::vector<std::uint64_t> piece_records;
  std::uint64_t quiet_piece = UINT64_MAX;
  index_stop quiet_stop;
  const auto build = [&](const index_piece& taken, record_buffer& records, bool& last) -> outcome {
    std::vector<std::uint64_t> selected;
    // At most a number for every two bytes.
    selected.reserve(taken.bytes.size() / 2 + 1);
    index_stop stop;
    read_numbers(taken, table.count, stop, [&](std::uint64_t number, std::uint64_t) {
      selected.push_back(number);
      return true;
    });
    last = stop.why != index_stop::kind::none;
    outcome stopped;
    if (stop.why == index_stop::kind::names_no_signature)
      stopped = no_such_signature(stop.text, stop.line, index.path(), table.count);
    with_line_starts(table, [&](const auto* starts) {
      build_selection(table, starts, selected, share.copied, records);
    });
    const std::lock_guard lock(pieces_mutex);
    if (piece_records.size() <= taken.order) piece_records.resize(taken.order + 1);
    piece_records[taken.order] = selected.size();
    if (stop.why == index_stop::kind::not_a_number && taken.order < quiet_piece) {
      quiet_piece = taken.order;
      quiet_stop = stop;
    }
    return stopped;
  };
  outcome result = write_pieces(topic, index, build, cannot_hold_records(topic),
                                share.workers.writing(true, topic.mapped()));
  // Long lines are written straight from a mapping: a file that shrank
  // under it fails the write instead of raising SIGBUS. (Copied into the
  // topic's own mapping, they raise it, and the guard on the signature
  // mapping ends the run with the same message.)
  if (result && platform::is_unreadable_buffer_error(topic.error()))
    return signature_file_changed(table, "it was truncated or could not be read");
  if (!result && quiet_piece != UINT64_MAX) {
    const auto through = piece_records.begin() + static_cast<std::ptrdiff_t>(quiet_piece) + 1;
    notice = quiet_stop_notice(index.path(), quiet_stop,
                               std::accumulate(piece_records.begin(), through, std::uint64_t{0}));
  }
  return result;
}

outcome write_gathered_records(const signature_table& table, const platform::file& signatures,
                               gathered_records& selected, topic_sink& topic,
                               const piece_share& share) {
  gathered_source source(selected, share.gathered_bytes);
  const platform::file& lines = file_to_reread(table, signatures);
  const auto build = [&](const gathered_piece& taken, record_buffer& records, bool&) -> outcome {
    if (taken.to > taken.from) return append_referred_part(table, lines, taken, records);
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
      append_record(record.number, {line, newline}, end, share.copied, records);
    }
    return std::nullopt;
  };
  return write_pieces(topic, source, build, cannot_hold_records(topic),
                      share.workers.writing(true, topic.mapped()));
}
