#include "signatures/signature_table.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <numeric>
#include <utility>

#include "inputs/input_end.h"
#include "messages/file_messages.h"
#include "messages/temporary_file_messages.h"
#include "plan/workers.h"
#include "progress/progress.h"
#include "scan/byte_scan.h"
#include "scan/cpu_ops.h"
#include "signatures/chunk_hash.h"

namespace {

failure cannot_hold(const signature_table& table) {
  return out_of_memory(signature_file, table.path);
}

using held_bytes = std::unique_ptr<char, free_deleter>;

/// A heap block an input is read into, growing as it fills; where its
/// limit is not no_limit, the input outgrows it at the limit (or a block
/// past it), or where memory is refused.
class growing_block {
 public:
  growing_block(std::uint64_t limit, std::size_t block_size)
      : limit_(limit), most_(std::max<std::uint64_t>(limit, block_size)) {}

  bool may_outgrow() const { return limit_ != platform::no_limit; }
  /// Takes room for an input of size_hint bytes, where known, and one more,
  /// so that the read that meets the end needs no growing; false where
  /// memory refuses, or no block of address space could hold it.
  bool reserve(std::uint64_t size_hint) {
    std::uint64_t wanted = size_hint > 0 ? size_hint + 1 : std::uint64_t{unsized_first_read};
    if (may_outgrow()) wanted = std::min(wanted, most_);
    if (wanted >= SIZE_MAX / 2 - scan_padding) return false;
    capacity_ = static_cast<std::size_t>(wanted);
    bytes_.reset(static_cast<char*>(std::malloc(capacity_ + scan_padding)));
    if (bytes_) platform::advise_huge_pages(bytes_.get(), capacity_);
    return bytes_ != nullptr;
  }
  /// Makes room past held() where there is none; false where it may not
  /// grow, or memory refuses.
  bool make_room() {
    if (held_ < capacity_) return true;
    if (capacity_ >= SIZE_MAX / 4 || (may_outgrow() && capacity_ >= limit_)) return false;
    const std::size_t larger_capacity =
        may_outgrow() ? static_cast<std::size_t>(std::min<std::uint64_t>(capacity_ * 2, most_))
                      : capacity_ * 2;
    void* larger = std::realloc(bytes_.get(), larger_capacity + scan_padding);
    if (larger == nullptr) return false;
    static_cast<void>(bytes_.release());
    bytes_.reset(static_cast<char*>(larger));
    capacity_ = larger_capacity;
    return true;
  }
  char* free_space() { return bytes_.get() + held_; }
  std::size_t room() const { return capacity_ - held_; }
  void add(std::size_t size) { held_ += size; }
  std::size_t held() const { return held_; }
  /// The bytes, their padding zeroed where the input is whole.
  held_bytes take(bool whole) {
    if (whole) std::memset(bytes_.get() + held_, 0, scan_padding);
    return std::move(bytes_);
  }

 private:
  std::uint64_t limit_;
  std::uint64_t most_;
  held_bytes bytes_;
  std::size_t capacity_ = 0;
  std::size_t held_ = 0;
};

/// Reads an input from where it stands up to its end: its last byte, or
/// the end text mode finds, past which nothing is read or waited for. One
/// for each load, so that a way that reads on from another knows where
/// the input ended.
class stream_reader {
 public:
  explicit stream_reader(const platform::file& input) : input_(input) {}

  /// One read into the size bytes at space: the bytes of the input it
  /// brought, or -1 with the error in platform::last_error().
  std::int64_t read(char* space, std::size_t size) {
    const std::int64_t got = platform::read_some(input_, space, size);
    if (got < 0) return -1;
    const std::size_t kept = bytes_before_end(space, static_cast<std::size_t>(got));
    ended_ = got == 0 || kept < static_cast<std::size_t>(got);
    progress::add(kept);
    return static_cast<std::int64_t>(kept);
  }
  bool ended() const { return ended_; }

 private:
  const platform::file& input_;
  bool ended_ = false;
};

/// Reads the input into table.bytes up to its end, as stream_reader reads.
/// size_hint, when known, saves growing. Where hold_limit is not no_limit,
/// the input may outgrow memory: outgrown is then set, table.bytes holds
/// the first table.size bytes read, and the input stands after them.
outcome read_whole(stream_reader& reader, signature_table& table, std::uint64_t size_hint,
                   std::size_t block_size, std::uint64_t hold_limit, bool& outgrown) {
  growing_block block(hold_limit, block_size);
  // What memory refuses at first is outgrown at once: the file is then
  // read another way, if there is one.
  if (block.reserve(size_hint)) {
    while (!reader.ended() && block.make_room()) {
      const std::int64_t got = reader.read(block.free_space(), std::min(block.room(), block_size));
      if (got < 0) return signature_read_failure(table, platform::last_error());
      block.add(static_cast<std::size_t>(got));
    }
  }
  const bool whole = reader.ended();
  if (!whole && !block.may_outgrow()) return cannot_hold(table);
  outgrown = !whole;
  table.size = block.held();
  table.bytes.hold(block.take(whole));
  return std::nullopt;
}

std::uint64_t chunk_count(std::uint64_t size, std::uint64_t chunk_size) {
  return (size + chunk_size - 1) / chunk_size;
}

/// Sets table.count from the line feeds counted and the file's last byte.
void count_signatures(signature_table& table, char last_byte) {
  table.count =
      std::accumulate(table.chunk_newlines.begin(), table.chunk_newlines.end(), std::uint64_t{0}) +
      (table.size > 0 && last_byte != '\n' ? 1 : 0);
}

/// Ends table at the input's end, where it comes short of the file's: in
/// the first chunk that holds it, at input_ends[chunk].
void end_at_input_end(signature_table& table, const std::vector<std::uint64_t>& input_ends) {
  const auto first = std::min_element(input_ends.begin(), input_ends.end());
  if (first == input_ends.end() || *first == UINT64_MAX) return;
  table.size = *first;
  table.chunk_newlines.resize(static_cast<std::size_t>(first - input_ends.begin()) + 1);
  table.chunk_hashes.resize(table.chunk_newlines.size());
}

/// Why the counting of a chunk stopped short of its end.
struct chunk_stop {
  enum kind { ended_early, no_memory, failed } why;
  platform::error_code error = 0;
};

/// Counts the line feeds and hashes the bytes of a chunk of table read
/// through a block of block_size from input, up to the input's end, which
/// input_ends[chunk] tells where it falls inside the chunk.
std::optional<chunk_stop> count_chunk(const platform::file& input, signature_table& table,
                                      std::size_t block_size, std::uint64_t chunk,
                                      std::vector<std::uint64_t>& input_ends) {
  const std::unique_ptr<char[]> block(new (std::nothrow) char[block_size]);
  if (!block) return chunk_stop{chunk_stop::no_memory};
  const byte_range range = chunk_range(table, chunk);
  std::uint64_t newlines = 0;
  std::uint64_t offset = range.start;
  std::uint64_t hash = 0;
  const auto count = [&](const char* bytes, std::size_t size) {
    const std::size_t before_end = bytes_before_end(bytes, size);
    newlines += count_newlines(bytes, before_end);
    hash = add_to_hash(hash, bytes, before_end);
    offset += before_end;
    if (before_end == size) return true;
    input_ends[chunk] = offset;
    return false;
  };
  const platform::blocks_read read =
      platform::read_range(input, block.get(), block_size, range.start, range.end, count);
  if (read.end == platform::blocks_read::failed) return chunk_stop{chunk_stop::failed, read.error};
  if (read.end == platform::blocks_read::ended_early) return chunk_stop{chunk_stop::ended_early};
  progress::add(range.end - range.start);
  table.chunk_newlines[chunk] = static_cast<std::uint32_t>(newlines);
  table.chunk_hashes[chunk] = hash;
  return std::nullopt;
}

/// Counts the line feeds of each chunk of a table of table.size bytes read
/// from input, a file that can be read again by offset, then the
/// signatures, by its last byte. ended_early tells that the file held fewer
/// bytes than its size said. Where the input ends short of the file, the
/// table ends there.
outcome count_rereadable(const platform::file& input, signature_table& table,
                         std::size_t block_size, const worker_counts& workers, bool& ended_early) {
  // Where the input ends short of the file, in each chunk that holds that end.
  std::vector<std::uint64_t> input_ends;
  try {
    table.chunk_newlines.assign(chunk_count(table.size, table.chunk_size), 0);
    table.chunk_hashes.assign(table.chunk_newlines.size(), 0);
    input_ends.assign(table.chunk_newlines.size(), UINT64_MAX);
  } catch (const std::bad_alloc&) {
    return cannot_hold(table);
  }
  progress::begin(progress::activity::reading_signatures, table.size);
  const std::optional<chunk_stop> stop = for_each_piece(
      table.chunk_newlines.size(),
      [&](std::uint64_t chunk) { return count_chunk(input, table, block_size, chunk, input_ends); },
      workers.counting);
  ended_early = stop && stop->why == chunk_stop::ended_early;
  if (ended_early) return std::nullopt;
  if (stop && stop->why == chunk_stop::no_memory) return cannot_hold(table);
  if (stop) return reread_failure(table, stop->error);
  end_at_input_end(table, input_ends);
  char last_byte = '\n';
  if (table.size > 0) {
    const std::int64_t got = platform::read_at(input, &last_byte, 1, table.size - 1);
    if (got < 0) return reread_failure(table, platform::last_error());
    ended_early = got == 0;
  }
  count_signatures(table, last_byte);
  return std::nullopt;
}

void count_in_memory(signature_table& table, const worker_counts& workers) {
  const char* bytes = table.bytes.data();
  progress::begin(progress::activity::reading_signatures, table.size);
  for_each_piece(
      table.chunk_newlines.size(),
      [&](std::uint64_t chunk) {
        const byte_range range = chunk_range(table, chunk);
        table.chunk_newlines[chunk] = static_cast<std::uint32_t>(
            count_newlines(bytes + range.start, static_cast<std::size_t>(range.end - range.start)));
        progress::add(range.end - range.start);
        return false;  // nothing fails
      },
      workers.counting);
}

/// Fills starts, table.line_starts, each chunk on its own, from the counts
/// before it. As many threads as selection takes: counting faulted the
/// mapping in already, and the table is far smaller (measured:
/// bench/README.md).
template <typename offset>
void fill_line_starts(const signature_table& table, offset* starts, unsigned workers) {
  starts[0] = 0;
  // The line feeds in the chunks before each chunk.
  std::vector<std::uint64_t> newlines_before(table.chunk_newlines.size());
  std::exclusive_scan(table.chunk_newlines.begin(), table.chunk_newlines.end(),
                      newlines_before.begin(), std::uint64_t{0});
  const std::uint64_t stride_mask = (std::uint64_t{1} << table.stride_shift) - 1;
  const char* bytes = table.bytes.data();
  const auto index_chunk = [&](std::uint64_t chunk) {
    const byte_range range = chunk_range(table, chunk);
    std::uint64_t newlines = newlines_before[chunk];
    for (std::uint64_t block = range.start; block < range.end; block += 64) {
      for (std::uint64_t bits = newline_bits64(bytes + block, bytes + range.end); bits != 0;
           bits &= bits - 1) {
        // After line feed n starts line n + 1, stored when n is a multiple
        // of the stride (and that line exists).
        if ((++newlines & stride_mask) != 0 || newlines >= table.count) continue;
        starts[newlines >> table.stride_shift] =
            static_cast<offset>(block + lowest_set_bit(bits) + 1);
      }
    }
    return false;  // nothing fails
  };
  for_each_piece(table.chunk_newlines.size(), index_chunk, workers);
}

/// Sets up room for line_starts; false where there is none.
bool hold_line_starts(signature_table& table) {
  table.narrow_starts = table.size <= UINT32_MAX;
  const std::uint64_t entry_size = table.narrow_starts ? 4 : 8;
  // The lines between stored starts span at least four entries' bytes on
  // average, so the table takes at most a quarter of the file; a lookup
  // skips as few lines as that allows (measured: bench/README.md).
  const std::uint64_t average = table.size / std::max<std::uint64_t>(table.count, 1);
  while (table.stride_shift < 6 && (average << table.stride_shift) < 4 * entry_size)
    ++table.stride_shift;
  const std::uint64_t groups =
      ((table.count + (std::uint64_t{1} << table.stride_shift) - 1) >> table.stride_shift) + 1;
  if (groups > SIZE_MAX / entry_size) return false;
  const auto starts_size = static_cast<std::size_t>(groups * entry_size);
  void* starts = std::malloc(starts_size);
  if (starts == nullptr) return false;
  platform::advise_huge_pages(starts, starts_size);
  table.line_starts.reset(starts);
  table.line_starts_size = starts_size;
  return true;
}

/// Fills line_starts while tell_count is told the count on the calling
/// thread.
outcome index_line_starts(signature_table& table, const count_teller& tell_count,
                          unsigned workers) {
  outcome failed;
  run_beside(
      [&] {
        with_line_starts(table, [&](auto* starts) { fill_line_starts(table, starts, workers); });
      },
      [&] {
        if (tell_count) failed = tell_count(table.count);
      });
  return failed;
}

/// What a loader knows of the input, and what it may take.
struct load_context {
  const platform::file& input;
  load_mode mode;
  input_facts facts;
  const table_share& share;
  std::size_t block_size;
  const count_teller& tell_count;
  const worker_counts& workers;
  stream_reader& reader;
};

/// What a loader did: failed, or was refused, with the way to try
/// instead; else the table is loaded.
struct loaded {
  outcome failed;
  std::optional<read_way> instead;
};

loaded refused(read_way instead) { return {std::nullopt, instead}; }

/// A failure of a loader, or success.
loaded done(outcome failed = std::nullopt) { return {std::move(failed), std::nullopt}; }

/// Counts a regular file, to be read again as it is written. Nothing is
/// written yet: a file shorter than its size said (those of /sys) is read
/// whole instead, as a pipe is.
loaded count_by_rereading(const load_context& context, signature_table& table) {
  table.contents = table_contents::counts_only;
  table.size = context.facts.size_hint;
  bool ended_early = false;
  if (outcome failed =
          count_rereadable(context.input, table, context.block_size, context.workers, ended_early))
    return done(failed);
  if (!ended_early) return done();
  table.chunk_hashes.clear();
  if (const platform::error_code error = platform::rewind(context.input))
    return done(signature_read_failure(table, error));
  return refused(read_way::map_whole);
}

/// Counts the bytes held in memory, table.size of them up to the input's
/// end, and, for lookups, indexes their line starts.
loaded count_held(const load_context& context, signature_table& table) {
  table.contents = table_contents::every_byte;
  table.size = bytes_before_end(table.bytes.data(), static_cast<std::size_t>(table.size));
  try {
    table.chunk_newlines.assign(chunk_count(table.size, table.chunk_size), 0);
  } catch (const std::bad_alloc&) {
    return done(cannot_hold(table));
  }
  count_in_memory(table, context.workers);
  count_signatures(table, table.size > 0 ? table.bytes.data()[table.size - 1] : '\n');
  if (context.mode != load_mode::lookup) return done();
  // Held, with no room left for its line starts.
  if (!hold_line_starts(table)) return refused(way_past_memory(context.mode, context.facts));
  return done(index_line_starts(table, context.tell_count, context.workers.indexing));
}

loaded map_whole(const load_context& context, signature_table& table) {
  platform::mapped_file mapping;
  if (!mapping.map(context.input, context.facts.size_hint, scan_padding))
    return refused(read_way::hold_in_memory);
  table.size = context.facts.size_hint;
  platform::guard_mapping(
      mapping.data(), static_cast<std::size_t>(table.size),
      message_line(signature_file_changed(table.path, signature_change::truncated)),
      failure_exit_status);
  table.bytes.hold(std::move(mapping));
  return count_held(context, table);
}

loaded hold_in_memory(const load_context& context, signature_table& table) {
  bool outgrown = false;
  if (outcome failed =
          read_whole(context.reader, table, context.facts.size_hint, context.block_size,
                     hold_limit(context.mode, context.facts, context.share), outgrown))
    return done(failed);
  if (outgrown) return refused(way_past_memory(context.mode, context.facts));
  return count_held(context, table);
}

/// Counts the line feeds and hashes the bytes of a stream as it is copied,
/// chunk by chunk, exactly as count_chunk() counts them on reading the
/// copy again: each chunk in blocks of block_size from its start, up to
/// the input's end. So the copy is read once, to be written, not twice.
class copy_counter {
 public:
  copy_counter(signature_table& table, std::size_t block_size)
      : table_(table), block_size_(block_size), block_(new (std::nothrow) char[block_size]) {
    table_.chunk_newlines.clear();
    table_.chunk_hashes.clear();
  }

  bool ready() const { return block_ != nullptr; }

  /// Counts the next size bytes of the stream. Throws std::bad_alloc.
  void add(const char* bytes, std::size_t size) {
    while (size > 0 && !ended_) {
      const std::size_t length = block_length();
      const std::size_t taken = std::min(length - filled_, size);
      if (filled_ == 0 && taken == length) {
        count_block(bytes, length);  // whole where it lies
      } else {
        std::memcpy(block_.get() + filled_, bytes, taken);
        filled_ += taken;
        if (filled_ == length) count_block(block_.get(), length);
      }
      bytes += taken;
      size -= taken;
    }
  }

  /// Once the whole stream is added: the table's size up to the input's
  /// end, its chunks' counts and hashes, and its count. Throws
  /// std::bad_alloc.
  void finish() {
    if (filled_ > 0) count_block(block_.get(), filled_);
    if (!ended_ && in_chunk_ > 0) end_chunk();
    table_.size = counted_;
    count_signatures(table_, last_byte_);
  }

 private:
  /// The bytes of the block being counted: a block, or what is left of the
  /// chunk.
  std::size_t block_length() const {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(block_size_, table_.chunk_size - in_chunk_));
  }

  void count_block(const char* bytes, std::size_t size) {
    const std::size_t before_end = bytes_before_end(bytes, size);
    newlines_ += count_newlines(bytes, before_end);
    hash_ = add_to_hash(hash_, bytes, before_end);
    if (before_end > 0) last_byte_ = bytes[before_end - 1];
    counted_ += before_end;
    in_chunk_ += size;
    filled_ = 0;
    ended_ = before_end < size;
    if (ended_ || in_chunk_ == table_.chunk_size) end_chunk();
  }

  void end_chunk() {
    table_.chunk_newlines.push_back(static_cast<std::uint32_t>(newlines_));
    table_.chunk_hashes.push_back(hash_);
    newlines_ = 0;
    hash_ = 0;
    in_chunk_ = 0;
  }

  signature_table& table_;
  std::size_t block_size_;
  std::unique_ptr<char[]> block_;
  std::size_t filled_ = 0;      // bytes of the block held in block_
  std::uint64_t in_chunk_ = 0;  // bytes of the chunk counted
  std::uint64_t newlines_ = 0;  // in the chunk
  std::uint64_t hash_ = 0;      // of the chunk
  std::uint64_t counted_ = 0;   // bytes before the input's end
  char last_byte_ = '\n';       // the last of them
  bool ended_ = false;          // at the input's end
};

/// Copies what the table holds of a stream, then the rest of it up to its
/// end, where the hold did not reach it, to a temporary file,
/// table.stream_copy, counting it as it goes where counter is given.
/// Nothing of the stream stays in memory.
outcome copy_stream(const load_context& context, signature_table& table, copy_counter* counter) {
  const held_bytes held = table.bytes.release_heap();
  table.stream_copy = temporary_file(context.share.write_back_step);
  if (outcome failed = temporary_file_outcome(
          table.stream_copy,
          table.stream_copy.append(held.get(), static_cast<std::size_t>(table.size))))
    return failed;
  if (counter != nullptr) counter->add(held.get(), static_cast<std::size_t>(table.size));
  const std::unique_ptr<char[]> block(new (std::nothrow) char[context.block_size]);
  if (!block) return cannot_hold(table);
  // Appended a whole block at a time, and at the end.
  stream_reader& reader = context.reader;
  for (std::size_t filled = 0; !reader.ended();) {
    const std::int64_t got = reader.read(block.get() + filled, context.block_size - filled);
    if (got < 0) return signature_read_failure(table, platform::last_error());
    filled += static_cast<std::size_t>(got);
    if (!reader.ended() && filled < context.block_size) continue;
    if (outcome failed = temporary_file_outcome(table.stream_copy,
                                                table.stream_copy.append(block.get(), filled)))
      return failed;
    if (counter != nullptr) counter->add(block.get(), filled);
    filled = 0;
  }
  table.size = table.stream_copy.size();
  if (counter != nullptr) counter->finish();
  return std::nullopt;
}

/// A stream copied, which is read again in its place: in count mode it is
/// counted as it is copied, for selection read once.
loaded copy_then_reread(const load_context& context, signature_table& table) {
  if (context.mode == load_mode::lookup) {
    table.contents = table_contents::unread;
    return done(copy_stream(context, table, nullptr));
  }
  table.contents = table_contents::counts_only;
  try {
    copy_counter counter(table, context.block_size);
    if (!counter.ready()) return done(cannot_hold(table));
    return done(copy_stream(context, table, &counter));
  } catch (const std::bad_alloc&) {
    return done(cannot_hold(table));
  }
}

/// Left for selection to read once: nothing is held.
loaded one_pass(const load_context& context, signature_table& table) {
  table.bytes = byte_block();
  table.contents = table_contents::unread;
  table.size = context.facts.size_hint;
  return done();
}

loaded load_by(read_way way, const load_context& context, signature_table& table) {
  switch (way) {
    case read_way::count_by_rereading:
      return count_by_rereading(context, table);
    case read_way::map_whole:
      return map_whole(context, table);
    case read_way::hold_in_memory:
      return hold_in_memory(context, table);
    case read_way::copy_then_reread:
      return copy_then_reread(context, table);
    case read_way::one_pass:
      break;
  }
  return one_pass(context, table);
}

}  // namespace

outcome load_signatures(const platform::file& input, const std::string& path, load_mode mode,
                        const table_share& share, signature_table& table, std::size_t block_size,
                        std::uint64_t chunk_size, const count_teller& tell_count,
                        const worker_counts& workers) {
  table.path = path;
  table.chunk_size = chunk_size;
  if (const platform::error_code error = platform::status_of(input, table.status_before))
    return signature_read_failure(table, error);
  table.regular_file = table.status_before.kind == platform::file_kind::regular;
  stream_reader reader(input);
  const load_context context{
      input,
      mode,
      facts_of(table.status_before, table.regular_file ? platform::current_offset(input) : -1),
      share,
      block_size,
      tell_count,
      workers,
      reader};
  if (context.facts.sized) platform::advise_sequential(input);
  progress::begin(progress::activity::reading_signatures, context.facts.size_hint);
  std::optional<read_way> way = choose_read_way(mode, context.facts, share);
  for (loaded result; way; way = result.instead) {
    table.way = *way;
    result = load_by(*way, context, table);
    if (result.failed) return result.failed;
  }
  return std::nullopt;
}

failure signature_read_failure(const signature_table& table, platform::error_code error) {
  return cannot_read(signature_file, table.path, error);
}

failure reread_failure(const signature_table& table, platform::error_code error) {
  if (table.stream_copy.is_open())
    return temporary_file_failure(
        table.stream_copy, error == 0 ? temporary_file_error::held_less()
                                      : temporary_file_error{temporary_file_error::read, error});
  if (error == 0) return signature_file_changed(table.path, signature_change::truncated);
  return signature_read_failure(table, error);
}

outcome finish_reading(const signature_table& table, const platform::file& input,
                       bool handed_over) {
  if (handed_over && reads_by_offset(table.way)) {
    if (const platform::error_code error = platform::seek(input, table.status_before.size))
      return signature_read_failure(table, error);
  }
  if (!table.regular_file) return std::nullopt;
  platform::file_status status;
  if (const platform::error_code error = platform::status_of(input, status))
    return signature_read_failure(table, error);
  if (!platform::same_file_state(table.status_before, status))
    return signature_file_changed(table.path, signature_change::size_or_time);
  return std::nullopt;
}

namespace {

/// The blocks of signatures held: the bytes, and the line starts.
struct held_blocks {
  explicit held_blocks(const signature_table& table)
      : spans{{table.bytes.data(),
               table.bytes.data() != nullptr ? static_cast<std::size_t>(table.size) : 0},
              {static_cast<const char*>(table.line_starts.get()),
               table.line_starts ? table.line_starts_size : 0}},
        first_parts(parts_of(spans[0])),
        parts(first_parts + parts_of(spans[1])) {}

  /// Whether they take more than one part together.
  bool in_parts() const { return spans[0].size + spans[1].size > let_go_part_size; }

  static std::size_t parts_of(const platform::byte_span& span) {
    return (span.size + let_go_part_size - 1) / let_go_part_size;
  }
  /// Gives back the pages of part number.
  void drop(std::size_t part) const {
    const bool first = part < first_parts;
    const platform::byte_span& span = spans[first ? 0 : 1];
    const std::size_t start = (first ? part : part - first_parts) * let_go_part_size;
    platform::drop_pages(span.data + start, std::min(let_go_part_size, span.size - start));
  }

  platform::byte_span spans[2];
  std::size_t first_parts;
  std::size_t parts;
};

}  // namespace

bool let_go_in_parts(const signature_table& table) { return held_blocks(table).in_parts(); }

void let_go_of_signatures(signature_table& table, unsigned workers) {
  const held_blocks held(table);
  if (held.in_parts() && workers > 1) {
    for_each_piece(
        held.parts,
        [&](std::uint64_t part) {
          held.drop(static_cast<std::size_t>(part));
          return false;  // nothing fails
        },
        static_cast<unsigned>(std::min<std::size_t>(workers, held.parts)));
  }
  table.bytes = byte_block();
  table.line_starts.reset();
  table.line_starts_size = 0;
}
