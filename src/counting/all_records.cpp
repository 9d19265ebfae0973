#include "counting/all_records.h"

#include <cstdint>
#include <memory>

#include "messages/file_messages.h"
#include "output/piece_engine.h"
#include "output/record_buffer.h"
#include "output/topic_records.h"
#include "scan/byte_scan.h"
#include "signatures/chunk_hash.h"

namespace {

struct chunk_piece {
  std::uint64_t chunk = 0;
  std::uint64_t newlines_before = 0;
  outcome failed_after;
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

failure changed_since_counted(const signature_table& table) {
  return signature_file_changed(table.path, signature_change::no_longer_counted);
}

/// Places the records of a chunk that starts at start, before the byte
/// before it, where their sizes are known before they are written: after
/// every byte before it and the numbers of the lines begun there.
void place_chunk(record_buffer& records, std::uint64_t start, const chunk_piece& taken,
                 char before) {
  if (!records_size_known) return;
  const std::uint64_t lines_begun = taken.newlines_before + (before != '\n' ? 1 : 0);
  records.place_at(start + numbers_size(lines_begun));
}

/// The records of one chunk of a table that holds every byte.
void copy_held_chunk(const signature_table& table, const chunk_piece& taken,
                     record_buffer& records) {
  const byte_range range = chunk_range(table, taken.chunk);
  const char* bytes = table.bytes.data();
  const char before = range.start == 0 ? '\n' : bytes[range.start - 1];
  place_chunk(records, range.start, taken, before);
  numbering_copier(records, taken.newlines_before + 1, before)
      .copy(bytes + range.start, bytes + range.end);
}

/// The records of one chunk of a file that was only counted, read again
/// from source: the same bytes as were counted, or a failure.
outcome copy_counted_chunk(const signature_table& table, const platform::file& source,
                           std::size_t block_size, const chunk_piece& taken,
                           record_buffer& records) {
  const byte_range range = chunk_range(table, taken.chunk);
  char before = '\n';
  if (range.start > 0) {
    const std::int64_t got = platform::read_at(source, &before, 1, range.start - 1);
    if (got < 0) return reread_failure(table, platform::last_error());
    if (got == 0) return changed_since_counted(table);
  }
  place_chunk(records, range.start, taken, before);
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

}  // namespace

outcome write_all_records(const signature_table& table, const platform::file& signatures,
                          topic_sink& topic, std::size_t block_size, const piece_share& share) {
  chunk_source chunks(table);
  const platform::file& source = file_to_reread(table, signatures);
  const auto build = [&](const chunk_piece& taken, record_buffer& records, bool&) -> outcome {
    if (table.contents != table_contents::every_byte)
      return copy_counted_chunk(table, source, block_size, taken, records);
    copy_held_chunk(table, taken, records);
    return std::nullopt;
  };
  return write_pieces(
      topic, chunks, build, out_of_memory(topic_records, topic.path()),
      share.workers.writing(false, topic.will_map(), topic.will_map() && records_size_known),
      share.in_flight);
}
