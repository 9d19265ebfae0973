// Reading a range of a regular file block by block.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

enum class range_read { complete, failed, ended_early };

/// Reads [start, end) of a regular file through block, block_size bytes at
/// a time, and hands each block to use(bytes, size), a short last one too.
/// failed leaves the error in platform::last_error(); ended_early means the
/// file is shorter than end.
template <typename function>
range_read read_range(const platform::file& open_file, char* block, std::size_t block_size,
                      std::uint64_t start, std::uint64_t end, const function& use) {
  for (std::uint64_t offset = start; offset < end;) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, block_size));
    const std::int64_t got = platform::read_at(open_file, block, wanted, offset);
    if (got < 0) return range_read::failed;
    use(block, static_cast<std::size_t>(got));
    if (static_cast<std::size_t>(got) < wanted) return range_read::ended_early;
    offset += wanted;
  }
  return range_read::complete;
}
