// The signatures of one signature file: every line, numbered from 1.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "messages/failure.h"
#include "plan/resource_plan.h"
#include "plan/sizes.h"
#include "platform/platform.h"
#include "platform/temporary_file.h"
#include "scan/byte_scan.h"
#include "signatures/read_way.h"

struct free_deleter {
  void operator()(void* block) const { std::free(block); }
};

/// The bytes of a held signature file, followed by scan_padding readable
/// bytes: a regular file's mapping, or what was read from any other input.
class byte_block {
 public:
  const char* data() const { return data_; }
  void hold(platform::mapped_file mapping) {
    mapping_ = std::move(mapping);
    data_ = mapping_.data();
  }
  void hold(std::unique_ptr<char, free_deleter> bytes) {
    heap_ = std::move(bytes);
    data_ = heap_.get();
  }
  /// The bytes read into memory, handed over; none are held after.
  std::unique_ptr<char, free_deleter> release_heap() {
    data_ = nullptr;
    return std::move(heap_);
  }

 private:
  platform::mapped_file mapping_;
  std::unique_ptr<char, free_deleter> heap_;
  const char* data_ = nullptr;
};

enum class table_contents {
  /// bytes holds the whole file.
  every_byte,
  /// Only the line feeds of each chunk were counted; the regular file is
  /// read again to be written.
  counts_only,
  /// Nothing is counted or held: a file too large to hold for lookups,
  /// which selection reads once from start to end instead.
  unread,
};

struct signature_table {
  /// The signature file's path, for messages.
  std::string path;
  /// The way the file was read, the last one tried.
  read_way way = read_way::hold_in_memory;
  table_contents contents = table_contents::every_byte;
  /// Number of signatures: line feeds, plus one for a last line without one.
  std::uint64_t count = 0;
  /// Bytes of the signature file.
  std::uint64_t size = 0;
  /// The whole file, when contents is every_byte.
  byte_block bytes;
  /// The line feeds in each chunk_size bytes of the file.
  std::vector<std::uint32_t> chunk_newlines;
  /// A hash of each chunk's bytes, when contents is counts_only: the file
  /// read again must give the same.
  std::vector<std::uint64_t> chunk_hashes;
  std::uint64_t chunk_size = 0;
  /// A stream that outgrew its share, copied to a temporary file,
  /// which is counted or read in the stream's place; else not open.
  temporary_file stream_copy;
  /// Held for lookups only: entry g of line_starts is the offset of
  /// signature (g << stride_shift) + 1; a lookup skips the lines between.
  /// Entries take 4 bytes where every offset fits in them (narrow_starts),
  /// else 8: a smaller table, more of it in cache.
  std::unique_ptr<void, free_deleter> line_starts;
  std::size_t line_starts_size = 0;
  bool narrow_starts = false;
  unsigned stride_shift = 0;
  /// A regular file's status before it was read, to tell whether it changed
  /// during the run.
  bool regular_file = false;
  platform::file_status status_before;
};

/// The bytes [start, end) of a chunk of the file.
struct byte_range {
  std::uint64_t start;
  std::uint64_t end;
};

/// The file a table's bytes are read again from: the signature file
/// itself, or a stream's copy.
inline const platform::file& file_to_reread(const signature_table& table,
                                            const platform::file& input) {
  return table.stream_copy.is_open() ? table.stream_copy.file() : input;
}

inline byte_range chunk_range(const signature_table& table, std::uint64_t chunk) {
  const std::uint64_t start = chunk * table.chunk_size;
  return {start, std::min(table.size, start + table.chunk_size)};
}

/// Calls use(starts) with table.line_starts as an array of its entries:
/// std::uint32_t or std::uint64_t, to fill or to read.
template <typename function>
void with_line_starts(const signature_table& table, const function& use) {
  if (table.narrow_starts) {
    use(static_cast<std::uint32_t*>(table.line_starts.get()));
  } else {
    use(static_cast<std::uint64_t*>(table.line_starts.get()));
  }
}

/// The stored start that signature number's lookup begins at.
template <typename offset>
const char* stored_line_start(const signature_table& table, const offset* starts,
                              std::uint64_t number) {
  return table.bytes.data() + starts[(number - 1) >> table.stride_shift];
}

/// Where signature number starts and ends, for a table loaded for lookups
/// and 1 <= number <= count; starts is its line_starts.
template <typename offset>
line_bounds signature_line(const signature_table& table, const offset* starts,
                           std::uint64_t number) {
  const std::uint64_t skipped = (number - 1) & ((std::uint64_t{1} << table.stride_shift) - 1);
  return find_line(table.bytes.data(), stored_line_start(table, starts, number),
                   table.bytes.data() + table.size, skipped);
}

/// Told the count of a table held for lookups while its line starts are
/// indexed; a failure it returns is loading's.
using count_teller = std::function<outcome(std::uint64_t count)>;

/// Reads the signature file input into table the way choose_read_way()
/// picks, or the next one where the system refuses it, holding it within
/// its share of the plan; table.way is the way taken. Where it is held for
/// lookups, tell_count is told the count once nothing can fail any more.
/// Its passes run on the plan's workers. Tests shrink the sizes to reach
/// every boundary.
outcome load_signatures(const platform::file& input, const std::string& path, load_mode mode,
                        const table_share& share, signature_table& table,
                        std::size_t block_size = signature_block_size,
                        std::uint64_t chunk_size = count_chunk_size,
                        const count_teller& tell_count = {},
                        const worker_counts& workers = piece_share{}.workers);

/// A failed read of the table's file.
failure signature_read_failure(const signature_table& table, platform::error_code error);

/// A failed read of file_to_reread(), with the system's error, or 0 where
/// it held fewer bytes than the table: the signature file's, or the
/// temporary copy's.
failure reread_failure(const signature_table& table, platform::error_code error);

/// Ends the reading of input, the table's file, once its records are
/// written. A stream handed over at the start of a regular file and read by
/// offset, which leaves its position anywhere, is left at the end, where
/// reading to the end would leave it. Fails if a regular file is not as it
/// was before it was read: then the records written may mix two versions of
/// it.
outcome finish_reading(const signature_table& table, const platform::file& input, bool handed_over);

/// Lets go of the bytes held and the line starts. Where they take more than
/// let_go_part_size together, their pages are given back part by part on
/// up to workers threads at once first, and the unmapping that follows
/// finds none (measured: bench/README.md).
void let_go_of_signatures(signature_table& table, unsigned workers);
/// Whether the signatures held take more than that: where they do not,
/// letting go of them takes less than starting a thread.
bool let_go_in_parts(const signature_table& table);
