// Topic records, "N signature", in file order or in the order of an index.
#pragma once

#include <string>

#include "failure.h"
#include "index_reader.h"
#include "signature_table.h"
#include "topic_output.h"

/// How the records of every signature reach the topic file.
enum class topic_writing {
  /// Written in order, one piece after another.
  in_order,
  /// Through memory, several pieces at once, where the topic is a regular
  /// file the tool opened and emptied (and, for a selection, the index is
  /// a regular file) and the machine has the processors for it to pay;
  /// otherwise in order.
  through_memory_where_faster,
  /// Through memory wherever the system allows it, for tests.
  through_memory,
};

/// One record per signature, in file order. A table that only counted its
/// file reads it again from signatures; the records of what was read
/// before a failure are written, and nothing after it.
outcome write_all_records(const signature_table& table, const platform::file& signatures,
                          topic_output& topic, std::size_t block_size = signature_block_size,
                          topic_writing writing = topic_writing::in_order);

/// One record per number read from index, in the order read, until the index
/// ends or holds something that is not a number. A number that names no
/// signature ends the run with a failure; the records before it are written.
/// From a pipe or terminal, the records of what one read brought are written
/// before the next read waits for more; from a regular file they may be
/// written through memory, as writing says.
outcome write_selected_records(const signature_table& table, index_reader& index,
                               topic_output& topic,
                               topic_writing writing = topic_writing::in_order);
