// Topic records, "N signature", in file order or in the order of an index.
#pragma once

#include <string>

#include "failure.h"
#include "index_reader.h"
#include "signature_table.h"
#include "topic_output.h"

/// Bytes asked of each read(2) when a counted signature file is read again.
inline constexpr std::size_t rewrite_block_size = std::size_t{64} * 1024;

/// One record per signature, in file order. A table that only counted its
/// file reads it again from signature_fd; the records of what was read
/// before a failure are written.
outcome write_all_records(const signature_table& table, int signature_fd,
                          const std::string& signature_path, topic_output& topic,
                          std::size_t block_size = rewrite_block_size);

/// One record per number read from index, in the order read, until the index
/// ends or holds something that is not a number. A number that names no
/// signature ends the run with a failure; the records before it are written.
outcome write_selected_records(const signature_table& table, index_reader& index,
                               topic_output& topic);
