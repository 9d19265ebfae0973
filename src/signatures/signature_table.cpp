#include "signatures/signature_table.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <numeric>
#include <utility>

#include "inputs/input_end.h"
#include "plan/workers.h"
#include "progress/progress.h"
#include "scan/byte_scan.h"
#include "scan/cpu_ops.h"
#include "signatures/chunk_hash.h"

namespace {

failure cannot_hold(const signature_table& table) {
  return out_of_memory("signature file", table.path);
}

using held_bytes = std::unique_ptr<char, free_deleter>;

/// Reads the file to its end into memory; size_hint, when known, saves
/// growing. Where hold_limit is not no_limit, the input outgrows memory at
/// hold_limit bytes (or a block past it), or where memory is refused:
/// outgrown is then set, bytes holds the first size bytes read, and the
/// input stands after them.
outcome read_whole(const platform::file& input, const signature_table& table,
                   std::uint64_t size_hint, std::size_t block_size, std::uint64_t hold_limit,
                   held_bytes& bytes, std::uint64_t& size, bool& outgrown) {
  const bool may_outgrow = hold_limit != platform::no_limit;
  const std::uint64_t most = std::max<std::uint64_t>(hold_limit, block_size);
  // One byte more than the hint, so the read that meets the end needs no
  // growing. A file larger than the address space cannot be held.
  std::uint64_t wanted = size_hint > 0 ? size_hint + 1 : std::uint64_t{unsized_first_read};
  if (may_outgrow) wanted = std::min(wanted, most);
  auto capacity = static_cast<std::size_t>(wanted);
  // What no block of address space can hold, or memory refuses at first, is
  // outgrown at once: the file is then read another way, if there is one.
  if (wanted < SIZE_MAX / 2 - scan_padding)
    bytes.reset(static_cast<char*>(std::malloc(capacity + scan_padding)));
  if (!bytes) {
    if (!may_outgrow) return cannot_hold(table);
    size = 0;
    outgrown = true;
    return std::nullopt;
  }
  platform::advise_huge_pages(bytes.get(), capacity);
  std::size_t held = 0;
  for (;;) {
    if (held == capacity) {
      if (may_outgrow && (capacity >= hold_limit || capacity >= SIZE_MAX / 4)) break;
      if (capacity >= SIZE_MAX / 4) return cannot_hold(table);
      const std::size_t larger_capacity =
          may_outgrow ? static_cast<std::size_t>(std::min<std::uint64_t>(capacity * 2, most))
                      : capacity * 2;
      void* larger = std::realloc(bytes.get(), larger_capacity + scan_padding);
      if (larger == nullptr) {
        if (may_outgrow) break;
        return cannot_hold(table);
      }
      static_cast<void>(bytes.release());
      bytes.reset(static_cast<char*>(larger));
      capacity = larger_capacity;
    }
    const std::size_t wanted_now = std::min(capacity - held, block_size);
    const std::int64_t got = platform::read_fully(input, bytes.get() + held, wanted_now);
    if (got < 0) return signature_read_failure(table, platform::last_error());
    if (got == 0) {
      std::memset(bytes.get() + held, 0, scan_padding);
      size = held;
      return std::nullopt;
    }
    held += static_cast<std::size_t>(got);
    progress::add(static_cast<std::uint64_t>(got));
  }
  size = held;
  outgrown = true;
  return std::nullopt;
}

std::uint64_t chunk_count(std::uint64_t size, std::uint64_t chunk_size) {
  return (size + chunk_size - 1) / chunk_size;
}

/// Counts the line feeds of each chunk of a table of table.size bytes read
/// from input, a file that can be read again by offset, and reads its last
/// byte. ended_early tells that the file held fewer bytes than its size
/// said. Where text mode ends a file at a Ctrl-Z, the table ends there.
outcome count_rereadable(const platform::file& input, signature_table& table,
                         std::size_t block_size, const worker_counts& workers, bool& ended_early,
                         char& last_byte) {
  try {
    table.chunk_newlines.assign(chunk_count(table.size, table.chunk_size), 0);
    table.chunk_hashes.assign(table.chunk_newlines.size(), 0);
  } catch (const std::bad_alloc&) {
    return cannot_hold(table);
  }
  progress::begin(progress::activity::reading_signatures, table.size);
  // What a chunk that held fewer bytes than the file's size said fails with.
  constexpr platform::error_code short_read = -1;
  // Where the input ends short of the file, in each chunk that holds that end.
  std::vector<std::uint64_t> input_ends;
  try {
    input_ends.assign(table.chunk_newlines.size(), UINT64_MAX);
  } catch (const std::bad_alloc&) {
    return cannot_hold(table);
  }
  const auto count_chunk = [&](std::uint64_t chunk) {
    std::unique_ptr<char[]> block(new (std::nothrow) char[block_size]);
    if (!block) return platform::out_of_memory_error();
    const byte_range range = chunk_range(table, chunk);
    std::uint64_t newlines = 0;
    std::uint64_t offset = range.start;
    bool marked = false;
    std::uint64_t hash = 0;
    const auto count = [&](const char* bytes, std::size_t size) {
      if (marked) return;
      const std::size_t before_end = bytes_before_end(bytes, size);
      if (before_end < size) {
        size = before_end;
        input_ends[chunk] = offset + size;
        marked = true;
      }
      newlines += count_newlines(bytes, size);
      hash = add_to_hash(hash, bytes, size);
      offset += size;
    };
    const platform::blocks_read read =
        platform::read_range(input, block.get(), block_size, range.start, range.end, count);
    if (read.end == platform::blocks_read::failed) return read.error;
    if (read.end == platform::blocks_read::ended_early) return short_read;
    progress::add(range.end - range.start);
    table.chunk_newlines[chunk] = static_cast<std::uint32_t>(newlines);
    table.chunk_hashes[chunk] = hash;
    return platform::error_code{0};
  };
  const platform::error_code error =
      for_each_piece(table.chunk_newlines.size(), count_chunk, workers.counting);
  ended_early = error == short_read;
  if (ended_early) return std::nullopt;
  if (error == platform::out_of_memory_error()) return cannot_hold(table);
  if (error != 0) return reread_failure(table, error);
  if (const auto first = std::min_element(input_ends.begin(), input_ends.end());
      first != input_ends.end() && *first != UINT64_MAX) {
    table.size = *first;
    table.chunk_newlines.resize(static_cast<std::size_t>(first - input_ends.begin()) + 1);
    table.chunk_hashes.resize(table.chunk_newlines.size());
  }
  if (table.size == 0) return std::nullopt;
  const std::int64_t got = platform::read_at(input, &last_byte, 1, table.size - 1);
  if (got < 0) return reread_failure(table, platform::last_error());
  ended_early = got == 0;
  return std::nullopt;
}

/// Copies the held start of a stream, then the rest of it, to a temporary
/// file, table.stream_copy, which is read in the stream's place; in count mode it
/// is counted. Nothing of the stream stays in memory.
outcome copy_stream(const platform::file& input, load_mode mode, signature_table& table,
                    held_bytes held, std::uint64_t held_size, std::size_t block_size,
                    const worker_counts& workers, char& last_byte) {
  if (outcome failed = table.stream_copy.append(held.get(), static_cast<std::size_t>(held_size)))
    return failed;
  held.reset();
  const std::unique_ptr<char[]> block(new (std::nothrow) char[block_size]);
  if (!block) return cannot_hold(table);
  for (;;) {
    const std::int64_t got = platform::read_fully(input, block.get(), block_size);
    if (got < 0) return signature_read_failure(table, platform::last_error());
    if (got == 0) break;
    if (outcome failed = table.stream_copy.append(block.get(), static_cast<std::size_t>(got)))
      return failed;
    progress::add(static_cast<std::uint64_t>(got));
  }
  table.size = table.stream_copy.size();
  if (mode == load_mode::lookup) {
    table.contents = table_contents::unread;
    return std::nullopt;
  }
  table.contents = table_contents::counts_only;
  bool ended_early = false;
  if (outcome failed = count_rereadable(table.stream_copy.file(), table, block_size, workers,
                                        ended_early, last_byte))
    return failed;
  if (ended_early) return reread_failure(table, 0);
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
        return 0;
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
    return 0;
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
  return true;
}

/// Fills line_starts while tell_count is told the count on the calling
/// thread.
outcome index_line_starts(signature_table& table, const count_told& tell_count,
                          const worker_counts& workers) {
  outcome told;
  run_beside(
      [&] {
        with_line_starts(table,
                         [&](auto* starts) { fill_line_starts(table, starts, workers.selecting); });
      },
      [&] {
        if (tell_count) told = tell_count(table.count);
      });
  return told;
}

/// Sets table.count from the line feeds counted and the file's last byte.
void count_signatures(signature_table& table, char last_byte) {
  table.count =
      std::accumulate(table.chunk_newlines.begin(), table.chunk_newlines.end(), std::uint64_t{0}) +
      (table.size > 0 && last_byte != '\n' ? 1 : 0);
}

}  // namespace

outcome load_signatures(const platform::file& input, const std::string& path, load_mode mode,
                        const table_share& share, signature_table& table, std::size_t block_size,
                        std::uint64_t chunk_size, const count_told& tell_count,
                        const worker_counts& workers) {
  table.path = path;
  table.chunk_size = chunk_size;
  if (const platform::error_code error = platform::status_of(input, table.status_before))
    return signature_read_failure(table, error);
  table.regular_file = table.status_before.kind == platform::file_kind::regular;
  // A stream handed over part-way through a file is read on from where it
  // stands, as a pipe is.
  const std::int64_t offset = table.regular_file ? platform::current_offset(input) : -1;
  const std::uint64_t file_size = table.status_before.size;
  const bool sized = offset == 0 && file_size > 0;
  const std::uint64_t size_hint = offset >= 0 && file_size > static_cast<std::uint64_t>(offset)
                                      ? file_size - static_cast<std::uint64_t>(offset)
                                      : 0;
  if (sized) platform::advise_sequential(input);
  progress::begin(progress::activity::reading_signatures, size_hint);

  char last_byte = '\n';
  // A stream held for lookups grows as it is read, and has line starts
  // beside it too.
  const std::uint64_t hold_limit = mode == load_mode::count_if_rereadable ? share.stream
                                   : sized                                ? share.file
                                           : std::min(share.file, share.stream);
  // Left for selection to read in one pass: nothing is held.
  const auto leave_unread = [&] {
    table.bytes = byte_block();
    table.contents = table_contents::unread;
    table.size = size_hint;
    return std::nullopt;
  };
  if (sized && mode == load_mode::lookup && size_hint > hold_limit) return leave_unread();
  bool counted = false;
  if (sized && mode == load_mode::count_if_rereadable) {
    table.contents = table_contents::counts_only;
    table.size = size_hint;
    bool ended_early = false;
    if (outcome failed =
            count_rereadable(input, table, block_size, workers, ended_early, last_byte))
      return failed;
    // Nothing is written yet: a file shorter than its size said (those of
    // /sys) is read whole instead, as a pipe is.
    counted = !ended_early;
    if (!counted) {
      table.contents = table_contents::every_byte;
      if (const platform::error_code error = platform::rewind(input))
        return signature_read_failure(table, error);
    }
  }
  if (!counted) {
    platform::mapped_file mapping;
    if (sized && mapping.map(input, size_hint, scan_padding)) {
      table.size = size_hint;
      platform::guard_mapping(
          mapping.data(), static_cast<std::size_t>(table.size),
          message_line(signature_file_changed(table, "it was truncated or could not be read")),
          failure_exit_status);
      table.bytes.hold(std::move(mapping));
    } else {
      held_bytes held;
      bool outgrown = false;
      if (outcome failed = read_whole(input, table, size_hint, block_size, hold_limit, held,
                                      table.size, outgrown))
        return failed;
      // A regular file that would not map, with no room to read it whole.
      if (outgrown && mode == load_mode::lookup && sized) return leave_unread();
      if (outgrown) {
        if (outcome failed = copy_stream(input, mode, table, std::move(held), table.size,
                                         block_size, workers, last_byte))
          return failed;
        if (mode != load_mode::lookup) count_signatures(table, last_byte);
        return std::nullopt;
      }
      table.bytes.hold(std::move(held));
    }
    table.size = bytes_before_end(table.bytes.data(), static_cast<std::size_t>(table.size));
    try {
      table.chunk_newlines.assign(chunk_count(table.size, chunk_size), 0);
    } catch (const std::bad_alloc&) {
      return cannot_hold(table);
    }
    count_in_memory(table, workers);
    if (table.size > 0) last_byte = table.bytes.data()[table.size - 1];
  }
  count_signatures(table, last_byte);
  if (mode != load_mode::lookup) return std::nullopt;
  if (!hold_line_starts(table)) {
    if (sized) return leave_unread();  // held, with no room left for its line starts
    // A stream, read to its end: copied to a temporary file, and selected
    // from in one pass.
    return copy_stream(input, mode, table, table.bytes.release_heap(), table.size, block_size,
                       workers, last_byte);
  }
  return index_line_starts(table, tell_count, workers);
}

failure signature_read_failure(const signature_table& table, platform::error_code error) {
  return system_failure("cannot read signature file", table.path, error);
}

failure reread_failure(const signature_table& table, platform::error_code error) {
  if (table.stream_copy.is_open()) return table.stream_copy.failed_to("read", error);
  if (error == 0) return signature_file_changed(table, "it was truncated or could not be read");
  return signature_read_failure(table, error);
}

failure signature_file_changed(const signature_table& table, const char* reason) {
  return failure{"signature file changed while being read", table.path, reason};
}

outcome confirm_signatures_unchanged(const signature_table& table, const platform::file& input) {
  if (!table.regular_file) return std::nullopt;
  platform::file_status status;
  if (const platform::error_code error = platform::status_of(input, status))
    return signature_read_failure(table, error);
  if (!platform::same_file_state(table.status_before, status))
    return signature_file_changed(table, "its size or modification time changed during the run");
  return std::nullopt;
}
