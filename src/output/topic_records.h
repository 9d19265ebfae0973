// Topic records, "N signature", put into a piece's buffer, and what they
// take. The one writer of text mode: where the system's text mode writes
// line ends, a line feed goes out as a carriage return and line feed,
// unless the line had the pair already.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "output/decimal.h"
#include "output/record_buffer.h"
#include "plan/sizes.h"
#include "platform/platform.h"
#include "scan/byte_scan.h"
#include "scan/cpu_ops.h"

struct signature_table;

/// What ends a record that its line left open, before another record.
inline constexpr std::string_view record_line_end = platform::line_end;

/// Whether a line feed is written as a carriage return and line feed: where
/// text mode writes line ends, unless the line had the pair already.
inline bool needs_carriage_return(char byte_before_line_feed) {
  return platform::text_mode_line_ends && byte_before_line_feed != '\r';
}

/// Copies a line's bytes; short ones, the hot case, by one fixed-size move,
/// of 16 bytes where that holds the line: a lookup then reads fewer cache
/// lines. Reads up to 32 bytes at from, which scan_padding allows.
inline void append_line_bytes(record_buffer& out, const char* from, std::size_t size) {
  if (size <= 16) {
    std::memcpy(out.space(16), from, 16);
    out.advance(size);
  } else if (size <= 32) {
    std::memcpy(out.space(32), from, 32);
    out.advance(size);
  } else {
    out.append(from, size);
  }
}

/// Puts "number " at the end of records.
inline void append_record_number(std::uint64_t number, record_buffer& records) {
  char* to = records.space(24);
  char* after = put_decimal(to, number);
  *after++ = ' ';
  records.advance(static_cast<std::size_t>(after - to));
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
      char* to = out_.space(number_size + size);
      number_.put(to);
      std::memcpy(to + number_size, bytes, 32);
      out_.advance(number_size + size);
      return;
    }
    number_.put(out_.space(number_size));
    out_.advance(number_size);
    out_.append(bytes, size);
  }

  record_buffer& out_;
  decimal_counter number_;
  bool at_line_start_;
  char byte_before_;  // the last byte of the previous copy()
  std::uint64_t newlines_ = 0;
};

/// The record of number, whose line has bounds in bytes that end at end.
/// Its line is copied where it is short and the records' own bytes stay
/// within copied, else referred to: a piece then holds about its share
/// however long its lines and however often they repeat.
inline void append_record(std::uint64_t number, line_bounds bounds, const char* end,
                          std::uint64_t copied, record_buffer& records) {
  const char* line = bounds.start;
  const char* newline = bounds.newline;
  const char* stop = newline < end ? newline + 1 : end;
  // A record never runs into the one after it.
  if (records.ends_open()) records.append(record_line_end.data(), record_line_end.size());
  records.end_open(newline >= end);
  append_record_number(number, records);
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

/// Ends a record whose last size bytes, read into the buffer at part,
/// close its line; space for one byte more follows them. Returns the bytes
/// to count: one more where a carriage return goes before the line feed.
/// A line without a line feed leaves the record open.
inline std::size_t end_record_part(record_buffer& records, char* part, std::size_t size) {
  if (part[size - 1] != '\n') {
    records.end_open(true);
  } else if (size >= 2 && needs_carriage_return(part[size - 2])) {
    part[size - 1] = '\r';
    part[size++] = '\n';
  }
  return size;
}

/// The bytes write_all_records writes at most: enough to map.
std::uint64_t all_records_bound(const signature_table& table);
/// The bytes write_all_records writes, or 0 where text mode's line ends
/// make them unknown until written.
std::uint64_t all_records_size(const signature_table& table);
/// The bytes the numbers of lines 1 to lines take in their records, a
/// space after each.
std::uint64_t numbers_size(std::uint64_t lines);

/// The bytes the records of an index of index_size bytes are likely to
/// take from count signatures of size bytes: numbers of as many digits as
/// the count, one white-space byte after each, naming lines of average
/// length.
std::uint64_t likely_selected_records(std::uint64_t count, std::uint64_t size,
                                      std::uint64_t index_size);

/// The digits of the largest line number.
inline std::uint64_t count_digits(std::uint64_t count) {
  std::uint64_t digits = 1;
  for (std::uint64_t power = 10; power <= count && digits < 20; power *= 10) ++digits;
  return digits;
}

/// What a record adds to its line at most: its number, a space and, where
/// text mode writes line ends, a carriage return.
inline std::uint64_t record_overhead(std::uint64_t count) {
  return count_digits(count) + 1 + (platform::text_mode_line_ends ? 1 : 0);
}

/// Whether the records' size is known before they are written: not where
/// text mode may add carriage returns.
inline constexpr bool records_size_known = !platform::text_mode_line_ends;
