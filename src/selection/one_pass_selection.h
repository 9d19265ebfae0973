// Selection from a signature file too large for the memory the run may
// use: the index sorted by number, the file read once from start to end,
// and the records put back in the index's order.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "inputs/index_cutter.h"
#include "messages/failure.h"
#include "plan/resource_plan.h"
#include "plan/sizes.h"
#include "platform/platform.h"
#include "selection/ordered_entries.h"
#include "signatures/signature_table.h"

struct gathered_records {
  /// The signatures counted in the pass.
  std::uint64_t count = 0;
  /// The records selected, keyed by their number's place in the index
  /// (0 for the first number), each as read_gathered_record() reads it.
  std::unique_ptr<ordered_entries> records;
  /// Places from this one on have no record written.
  std::uint64_t records_end = UINT64_MAX;
  /// What ended the selection at records_end, if a failure did: a number
  /// that names no signature, or a failure to read the index.
  outcome stop;
  /// What to tell after the records where reading the index stopped at an
  /// item that is not a number.
  std::optional<notice> stop_notice;
};

/// A record of a selection in one pass: the number and its line with its
/// line feed, which a last line may lack. A line longer than a sort's entry
/// is not held: the record says where it lies in the file the pass read.
struct gathered_record {
  std::uint64_t number = 0;
  /// The line, where it is held.
  std::string_view line;
  bool referred = false;
  /// Where a line referred to lies, and its bytes.
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

/// The record an entry of gathered_records::records holds.
gathered_record read_gathered_record(std::string_view entry);

/// Reads the index to its end or its first stop, then the table's file
/// (signatures, or the table's copy of it) once, each sort holding about
/// its share at most and the rest in temporary files. A failure returned comes
/// before any record: the signature file or a temporary file failed.
/// The file is read through block_size bytes, in up to reads_at_once reads
/// under way at once. Tests shrink the reads to reach every boundary.
outcome select_in_one_pass(const signature_table& table, const platform::file& signatures,
                           index_cutter& index, const sort_shares& shares,
                           gathered_records& selected, std::size_t block_size = pass_block_size,
                           unsigned reads_at_once = 1);
