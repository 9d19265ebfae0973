#include "topic_writer.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "byte_scan.h"
#include "cpu_ops.h"
#include "decimal.h"
#include "file_io.h"
#include "memory_sink.h"
#include "ordered_pieces.h"
#include "workers.h"

namespace {

/// Copies a line's bytes; short ones, the hot case, by one fixed-size move.
/// Reads up to 32 bytes at from, which scan_padding allows.
void put_bytes(memory_sink& out, const char* from, std::size_t size) {
  if (size <= 32) {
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
  numbering_copier(memory_sink& out, std::uint64_t number, char byte_before)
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
        put_line_part(line, static_cast<std::size_t>(stop - line));
        at_line_start_ = true;
        ++newlines_;
        number_.increment();
        line = stop;
      }
    }
    if (line < end) put_line_part(line, static_cast<std::size_t>(end - line));
    if (end > from) byte_before_ = end[-1];
  }

  /// Line feeds copied so far.
  std::uint64_t newlines() const { return newlines_; }

 private:
  /// Writes bytes of one line, its number first if the line starts here.
  void put_line_part(const char* bytes, std::size_t size) {
    if (platform::text_mode_line_ends && bytes[size - 1] == '\n' &&
        needs_carriage_return(size >= 2        ? bytes[size - 2]
                              : at_line_start_ ? '\n'
                                               : byte_before_)) {
      put_line_text(bytes, size - 1);
      out_.append("\r\n", 2);
      return;
    }
    put_line_text(bytes, size);
  }

  void put_line_text(const char* bytes, std::size_t size) {
    if (!at_line_start_) return put_bytes(out_, bytes, size);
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

  memory_sink& out_;
  decimal_counter number_;
  bool at_line_start_;
  char byte_before_;  // the last byte of the previous copy()
  std::uint64_t newlines_ = 0;
};

struct chunk_piece {
  std::uint64_t chunk;
  std::uint64_t newlines_before;
  outcome after;
};

failure cannot_hold_records(const topic_output& topic) {
  return out_of_memory("topic records", topic.path());
}

failure changed_since_counted(const signature_table& table) {
  return signature_file_changed(table, "it no longer holds the signatures counted");
}

/// Builds the records of one chunk of a counted file, read again.
outcome build_reread_chunk(const signature_table& table, const platform::file& input,
                           std::size_t block_size, const chunk_piece& taken, memory_sink& records) {
  const byte_range range = chunk_range(table, taken.chunk);
  char before = '\n';
  if (range.start > 0) {
    const std::int64_t got = platform::read_at(input, &before, 1, range.start - 1);
    if (got < 0) return signature_read_failure(table, platform::last_error());
    if (got == 0) return changed_since_counted(table);
  }
  const std::unique_ptr<char[]> block(new char[block_size + scan_padding]);
  numbering_copier copier(records, taken.newlines_before + 1, before);
  // What was read before the file ended early is copied all the same.
  switch (
      read_range(input, block.get(), block_size, range.start, range.end,
                 [&](const char* bytes, std::size_t size) { copier.copy(bytes, bytes + size); })) {
    case range_read::complete:
      break;
    case range_read::failed:
      return signature_read_failure(table, platform::last_error());
    case range_read::ended_early:
      return changed_since_counted(table);
  }
  // The count is already reported: a file that changed since must not pass
  // for the one that was counted.
  if (copier.newlines() != table.chunk_newlines[taken.chunk]) return changed_since_counted(table);
  return std::nullopt;
}

void build_held_chunk(const signature_table& table, const chunk_piece& taken,
                      memory_sink& records) {
  const char* bytes = table.bytes.data();
  const byte_range range = chunk_range(table, taken.chunk);
  const char before = range.start == 0 ? '\n' : bytes[range.start - 1];
  numbering_copier(records, taken.newlines_before + 1, before)
      .copy(bytes + range.start, bytes + range.end);
}

/// Digits of the numbers 1 to n, all together.
std::uint64_t digits_up_to(std::uint64_t n) {
  std::uint64_t digits = 0;
  // Each number n or below with at least as many digits as low counts one.
  for (std::uint64_t low = 1; low <= n; low *= 10) {
    digits += n - low + 1;
    if (low > UINT64_MAX / 10) break;
  }
  return digits;
}

/// Where each chunk's records start in the topic file, from the counts
/// alone; the last entry is the topic's size.
std::vector<std::uint64_t> record_offsets(const signature_table& table) {
  const std::size_t chunks = table.chunk_newlines.size();
  std::vector<std::uint64_t> offsets(chunks + 1);
  std::uint64_t lines_before = 0;  // lines that start before the chunk
  std::uint64_t offset = 0;
  for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
    // Lines start at the chunk's start if a line feed is just before it,
    // and after each of its line feeds but one that ends the chunk.
    const std::uint64_t starts = (chunk == 0 || table.chunk_last_bytes[chunk - 1] == '\n' ? 1 : 0) +
                                 table.chunk_newlines[chunk] -
                                 (table.chunk_last_bytes[chunk] == '\n' ? 1 : 0);
    const byte_range range = chunk_range(table, chunk);
    offsets[chunk] = offset;
    // Each line starting here gets its number and a space.
    offset += range.end - range.start + starts + digits_up_to(lines_before + starts) -
              digits_up_to(lines_before);
    lines_before += starts;
  }
  offsets[chunks] = offset;
  return offsets;
}

/// Count mode through memory: each worker builds a chunk's records and puts
/// them straight at their place in the topic file, which grows to the end
/// of the furthest chunk built. After a failure, the file is cut back to
/// the records before the first chunk that failed, and what that chunk
/// built before it failed, as far as it fits: what writing in order leaves.
outcome write_all_through_memory(const signature_table& table, const platform::file& signatures,
                                 topic_output& topic, std::size_t block_size,
                                 platform::output_mapping& mapping,
                                 const std::vector<std::uint64_t>& offsets, unsigned workers) {
  const std::uint64_t chunks = table.chunk_newlines.size();
  const std::vector<std::uint64_t> newlines_before = newlines_before_each_chunk(table);

  std::atomic<std::uint64_t> next_chunk{0};
  std::atomic<bool> stopping{false};
  std::mutex mutex;  // guards what follows
  std::uint64_t extended = 0;
  std::uint64_t first_failed = chunks;
  outcome first_failure;
  std::string built_before_failure;  // of first_failed
  std::uint64_t out_of_memory_chunk = chunks;
  failure out_of_memory = cannot_hold_records(topic);
  const auto fail = [&](std::uint64_t chunk, failure&& why, platform::error_code error,
                        const memory_sink* built) {
    std::lock_guard lock(mutex);
    stopping = true;
    if (chunk >= first_failed) return;
    first_failed = chunk;
    first_failure = std::move(why);
    if (error != 0) topic.record_failure(error);
    built_before_failure.clear();
    if (built != nullptr) built_before_failure.assign(built->data(), built->size());
  };

  run_workers(workers, [&] {
    std::uint64_t chunk = 0;
    try {
      memory_sink records;
      // A chunk taken is always finished: the cut after a failure keeps
      // every chunk before the failed one.
      while (!stopping) {
        chunk = next_chunk++;
        if (chunk >= chunks) break;
        records.clear();
        const chunk_piece taken{chunk, newlines_before[chunk], std::nullopt};
        outcome broken;
        if (table.contents == table_contents::counts_only) {
          broken = build_reread_chunk(table, signatures, block_size, taken, records);
        } else {
          build_held_chunk(table, taken, records);
        }
        // Lines of other lengths than were counted: not the file counted.
        if (!broken && records.size() != offsets[chunk + 1] - offsets[chunk])
          broken = changed_since_counted(table);
        if (broken) return fail(chunk, std::move(*broken), 0, &records);
        bool extended_enough = true;
        {
          std::lock_guard lock(mutex);
          if (extended < offsets[chunk + 1]) {
            extended_enough = mapping.extend(offsets[chunk + 1]);
            if (extended_enough) extended = offsets[chunk + 1];
          }
        }
        if (!extended_enough || !mapping.put(offsets[chunk], records.data(), records.size())) {
          const platform::error_code error = platform::last_error();
          return fail(chunk, topic.write_failure(error), error, nullptr);
        }
      }
    } catch (const std::bad_alloc&) {
      std::lock_guard lock(mutex);
      stopping = true;
      out_of_memory_chunk = std::min(out_of_memory_chunk, chunk);
    }
  });
  if (out_of_memory_chunk < first_failed) {
    first_failed = out_of_memory_chunk;
    first_failure = std::move(out_of_memory);
    built_before_failure.clear();
  }
  if (first_failure) {
    const std::uint64_t start = offsets[first_failed];
    const auto kept = static_cast<std::size_t>(
        std::min<std::uint64_t>(built_before_failure.size(), offsets.back() - start));
    mapping.cut(start + kept);
    // Written in order, a failure to write these would be the one told.
    if (!mapping.put(start, built_before_failure.data(), kept)) {
      const platform::error_code error = platform::last_error();
      mapping.cut(start);
      topic.record_failure(error);
      return topic.write_failure(error);
    }
    return first_failure;
  }
  if (const platform::error_code error = mapping.finish()) {
    topic.record_failure(error);
    return topic.write_failure();
  }
  return std::nullopt;
}

}  // namespace

outcome write_all_records(const signature_table& table, const platform::file& signatures,
                          topic_output& topic, std::size_t block_size, topic_writing writing) {
  // Text mode adds carriage returns that the offsets do not count.
  if (writing != topic_writing::in_order && !platform::text_mode_line_ends && table.size > 0) {
    const unsigned workers = worker_count(through_memory_workers);
    if (writing == topic_writing::through_memory || workers >= through_memory_workers) {
      std::vector<std::uint64_t> offsets;
      try {
        offsets = record_offsets(table);
      } catch (const std::bad_alloc&) {
        return cannot_hold_records(topic);
      }
      platform::output_mapping mapping;
      if (mapping.map(topic.file(), offsets.back()))
        return write_all_through_memory(table, signatures, topic, block_size, mapping, offsets,
                                        workers);
    }
  }
  std::uint64_t next_chunk = 0;
  std::uint64_t newlines_before = 0;
  const auto take = [&](chunk_piece& taken) {
    if (next_chunk == table.chunk_newlines.size()) return false;
    taken = {next_chunk, newlines_before, std::nullopt};
    newlines_before += table.chunk_newlines[next_chunk++];
    return true;
  };
  const auto build = [&](const chunk_piece& taken, memory_sink& records, bool&) -> outcome {
    if (table.contents == table_contents::counts_only)
      return build_reread_chunk(table, signatures, block_size, taken, records);
    build_held_chunk(table, taken, records);
    return std::nullopt;
  };
  return write_pieces_in_order<chunk_piece>(topic, cannot_hold_records(topic), take, build);
}

namespace {

/// Numbers looked up together, so that their cache misses overlap.
/// Measured with the bench/run data, 6-byte lines (20 runs each): 105 ms
/// with batches of 8, 98 with 16, 103 with 32.
constexpr std::size_t lookup_batch = 16;
/// Lines longer than this are written from the signature file's bytes, not
/// copied into the piece: a piece then holds at most 8,192 * (256 + 22)
/// bytes, about 2.3 MiB (twice that as its buffer grows), however long its
/// lines and however often they repeat; with eight workers, under 40 MiB.
/// Chosen for that bound, not measured.
constexpr std::size_t copied_line_limit = 256;

/// Bytes of a regular index file parsed by one worker, whole numbers only:
/// they end at white space, or at the end of the file. At two bytes or
/// more a number, a piece holds at most 8,192 numbers. Measured with the
/// bench/run data, 6-byte lines: 215 ms with 8 KiB pieces, 160 with 16 KiB.
constexpr std::size_t index_piece_size = std::size_t{16} * 1024;

struct index_piece {
  std::vector<char> bytes;
  std::uint64_t lines_before = 0;  // line feeds in the index before bytes
  outcome after;                   // a read failure met after bytes
};

void put_record(const signature_table& table, std::uint64_t number, line_bounds bounds,
                memory_sink& records) {
  const char* end = table.bytes.data() + table.size;
  const char* line = bounds.start;
  const char* newline = bounds.newline;
  const char* stop = newline < end ? newline + 1 : end;
  char* to = records.room(24);
  char* after = put_decimal(to, number);
  *after++ = ' ';
  records.advance(static_cast<std::size_t>(after - to));
  // An empty line follows a line feed, never a carriage return.
  const bool line_end_added =
      newline < end && needs_carriage_return(newline > line ? newline[-1] : '\n');
  if (line_end_added) stop = newline;
  const auto size = static_cast<std::size_t>(stop - line);
  if (size <= copied_line_limit) {
    put_bytes(records, line, size);
  } else {
    records.refer(line, size);
  }
  if (line_end_added) records.append("\r\n", 2);
}

void build_selection(const signature_table& table, const std::vector<std::uint64_t>& numbers,
                     memory_sink& records) {
  const std::uint64_t* starts = table.line_starts.get();
  const unsigned shift = table.stride_shift;
  const std::size_t size = numbers.size();
  const auto fetch_starts = [&](std::size_t first) {
    const std::size_t last = std::min(size, first + lookup_batch);
    for (std::size_t i = first; i < last; ++i) prefetch(starts + ((numbers[i] - 1) >> shift));
  };
  fetch_starts(0);
  for (std::size_t first = 0; first < size; first += lookup_batch) {
    const std::size_t last = std::min(size, first + lookup_batch);
    // Three rounds over the batch: fetch the stored starts (of the next
    // batch, while this one is written), then the lines they lead to, then
    // write, so the misses of each round overlap.
    for (std::size_t i = first; i < last; ++i) {
      const char* line = table.bytes.data() + starts[(numbers[i] - 1) >> shift];
      prefetch(line);
      prefetch(line + 63);
    }
    fetch_starts(last);
    for (std::size_t i = first; i < last; ++i)
      put_record(table, numbers[i], signature_line(table, numbers[i]), records);
  }
}

/// lines_before: line feeds of the index before what index read.
failure no_such_signature(const signature_table& table, const index_reader& index,
                          std::uint64_t lines_before = 0) {
  return failure{"index number names no signature", index.text(),
                 "line " + std::to_string(lines_before + index.line()) + " of " + index.path() +
                     ", " + std::to_string(table.count) + " signatures counted"};
}

bool is_white_space(char byte) { return byte == ' ' || (byte >= '\t' && byte <= '\r'); }

/// Selection: the index is read in order under the lock and cut into pieces
/// at white space, which the workers parse and look up at once.
outcome write_selected_in_pieces(const signature_table& table, index_reader& index,
                                 topic_output& topic, platform::output_mapping* mapping) {
  const platform::file& file = *index.source();
  const bool streaming = index.streaming();
  std::vector<char> read_ahead;  // read, not yet taken; guarded by the lock
  std::size_t read_ahead_start = 0;
  bool file_ended = false;
  outcome read_failed;
  std::uint64_t lines_taken = 0;
  const auto take = [&](index_piece& taken) {
    taken.bytes.clear();
    taken.after.reset();
    // Cut a piece that ends at white space, or at the end of the index;
    // read more only when none is there. From a pipe, what one read brings
    // is answered before the next read waits for more.
    const char* start = nullptr;
    std::size_t size = 0;
    for (;;) {
      start = read_ahead.data() + read_ahead_start;
      const std::size_t available = read_ahead.size() - read_ahead_start;
      size = std::min(available, index_piece_size);
      while (size > 0 && !is_white_space(start[size - 1])) --size;
      if (size == 0) {  // a number longer than a piece runs on
        size = std::min(available, index_piece_size);
        while (size < available && !is_white_space(start[size])) ++size;
        if (size < available)
          ++size;
        else if (!file_ended)
          size = 0;
      }
      if (size > 0 || file_ended) break;
      // Keep what is left, then read after it.
      read_ahead.erase(read_ahead.begin(),
                       read_ahead.begin() + static_cast<std::ptrdiff_t>(read_ahead_start));
      read_ahead_start = 0;
      const std::size_t held = read_ahead.size();
      read_ahead.resize(held + index_reader::default_block_size);
      const std::int64_t got = streaming ? platform::read_some(file, read_ahead.data() + held,
                                                               index_reader::default_block_size)
                                         : platform::read_fully(file, read_ahead.data() + held,
                                                                index_reader::default_block_size);
      if (got < 0) read_failed = index.read_failure_for(platform::last_error());
      const std::size_t arrived = got < 0 ? 0 : static_cast<std::size_t>(got);
      read_ahead.resize(held + arrived);
      file_ended =
          got < 0 || arrived == 0 || (!streaming && arrived < index_reader::default_block_size);
    }
    taken.bytes.assign(start, start + size);
    read_ahead_start += size;
    taken.lines_before = lines_taken;
    lines_taken += count_newlines(start, size);
    if (file_ended && read_ahead_start == read_ahead.size()) taken.after = std::move(read_failed);
    return !taken.bytes.empty() || taken.after.has_value();
  };
  const auto build = [&](const index_piece& taken, memory_sink& records, bool& last) -> outcome {
    index_reader numbers(taken.bytes.data(), taken.bytes.data() + taken.bytes.size(), index.path());
    std::vector<std::uint64_t> selected;
    // At most a number for every two bytes; a number longer than a piece is
    // one piece of its own.
    selected.reserve(std::min(taken.bytes.size(), index_piece_size) / 2 + 1);
    outcome stopped;
    for (;;) {
      const index_reader::item item = numbers.next();
      if (item == index_reader::item::number && numbers.value() >= 1 &&
          numbers.value() <= table.count) {
        selected.push_back(numbers.value());
        continue;
      }
      if (item != index_reader::item::end) {
        stopped = no_such_signature(table, numbers, taken.lines_before);
        last = true;
      } else if (!numbers.at_buffer_end()) {
        last = true;  // an item that is no number ends the selection quietly
      }
      break;
    }
    build_selection(table, selected, records);
    return stopped;
  };
  const unsigned workers = worker_count(selection_workers);
  if (mapping != nullptr)
    return put_pieces_in_place<index_piece>(topic, *mapping, cannot_hold_records(topic), take,
                                            build, workers);
  return write_pieces_in_order<index_piece>(topic, cannot_hold_records(topic), take, build,
                                            workers);
}

/// Room mapped for the selected records: the signature file and four
/// times the index, more than the records of most selections (what goes
/// past it is written, not mapped); 0 where writing through memory is not
/// for this run.
std::uint64_t selection_room(const signature_table& table, const index_reader& index,
                             topic_writing writing) {
  if (writing == topic_writing::in_order || platform::text_mode_line_ends) return 0;
  if (writing != topic_writing::through_memory &&
      (worker_count(selection_workers) < through_memory_workers || table.count == 0 ||
       table.size / table.count < through_memory_line_length))
    return 0;
  platform::file_status status;
  if (platform::status_of(*index.source(), status) != 0 ||
      status.kind != platform::file_kind::regular || status.size == 0)
    return 0;
  const std::uint64_t room = table.size + 4 * status.size;
  return room < table.size ? 0 : room;
}

}  // namespace

outcome write_selected_records(const signature_table& table, index_reader& index,
                               topic_output& topic, topic_writing writing) {
  platform::output_mapping mapping;
  const std::uint64_t room = selection_room(table, index, writing);
  const bool mapped = room > 0 && mapping.map(topic.file(), room);
  outcome result = write_selected_in_pieces(table, index, topic, mapped ? &mapping : nullptr);
  // Long lines are written straight from a mapping: a file that shrank
  // under it fails the write instead of raising SIGBUS. (Copied into the
  // topic's own mapping, they raise it, and the guard on the signature
  // mapping ends the run with the same message.)
  if (result && platform::is_unreadable_buffer_error(topic.error()))
    return signature_file_changed(table, "it was truncated or could not be read");
  return result;
}
