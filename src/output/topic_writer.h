// Topic records, "N signature", in file order or in the order of an index.
#pragma once

#include <cstdint>

#include "inputs/index_cutter.h"
#include "messages/failure.h"
#include "output/topic_sink.h"
#include "plan/resource_plan.h"
#include "selection/one_pass_selection.h"
#include "signatures/signature_table.h"

/// One record per signature, in file order. A table that only counted its
/// file reads it again from signatures; the records of what was read
/// before a failure are written, and nothing after it. Each writer builds
/// its pieces within share.
outcome write_all_records(const signature_table& table, const platform::file& signatures,
                          topic_sink& topic, std::size_t block_size = signature_block_size,
                          const piece_share& share = {});

/// The bytes write_all_records writes at most: room enough to map.
std::uint64_t all_records_room(const signature_table& table);
/// The bytes write_all_records writes, or 0 where text mode's line ends
/// make them unknown until written.
std::uint64_t all_records_size(const signature_table& table);

/// The bytes the records of an index of index_size bytes are likely to
/// take from count signatures of size bytes: numbers of as many digits as
/// the count, one white-space byte after each, naming lines of average
/// length.
std::uint64_t likely_selected_records(std::uint64_t count, std::uint64_t size,
                                      std::uint64_t index_size);

/// One record per number in index, in its order, until the index ends or
/// holds something that is not a number, which notice then tells. A number
/// that names no signature ends the run with a failure; the records before
/// it are written.
outcome write_selected_records(const signature_table& table, index_cutter& index, topic_sink& topic,
                               std::optional<failure>& notice, const piece_share& share = {});

/// The records a selection in one pass gathered, in index order, up to its
/// records_end; then its stop, if any.
outcome write_gathered_records(const signature_table& table, const platform::file& signatures,
                               gathered_records& selected, topic_sink& topic,
                               const piece_share& share = {});

/// The notice of reading index_path stopped at an item that is not a
/// number, after records were written.
failure quiet_stop_notice(const std::string& index_path, const index_stop& stop,
                          std::uint64_t records);

/// A number of the index, shown as text, at line of index_path, that names
/// none of count signatures.
failure no_such_signature(const std::string& text, std::uint64_t line,
                          const std::string& index_path, std::uint64_t count);
