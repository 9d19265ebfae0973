// Topic records, "N signature", in file order or in the order of an index.
#pragma once

#include <string>

#include "failure.h"
#include "index_reader.h"
#include "signature_table.h"
#include "topic_output.h"

/// One record per signature, in file order. A table that only counted its
/// file reads it again from signatures; the records of what was read
/// before a failure are written.
outcome write_all_records(const signature_table& table, const platform::file& signatures,
                          topic_output& topic, std::size_t block_size = signature_block_size);

/// One record per number read from index, in the order read, until the index
/// ends or holds something that is not a number. A number that names no
/// signature ends the run with a failure; the records before it are written.
/// From a pipe or terminal, the records of what one read brought are written
/// before the next read waits for more.
outcome write_selected_records(const signature_table& table, index_reader& index,
                               topic_output& topic);
