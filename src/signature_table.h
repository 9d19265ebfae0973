// The signatures of one signature file: every line, numbered from 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "failure.h"

struct free_deleter {
  void operator()(void* block) const { std::free(block); }
};

/// Line starts are kept for one line in line_stride; a lookup skips at most
/// line_stride - 1 line feeds from there. Four keeps the offsets at two bytes
/// a line, a small share of the file even when lines are short.
inline constexpr std::uint64_t line_stride = 4;

struct signature_table {
  /// Number of signatures: line feeds, plus one for a last line without one.
  std::uint64_t count = 0;
  /// Bytes of the signature file.
  std::uint64_t size = 0;
  /// The whole file, followed by scan_padding zero bytes; null when the file
  /// was only counted and is read again to be written.
  std::unique_ptr<char, free_deleter> bytes;
  /// line_starts[g] is the offset of signature g * line_stride + 1.
  std::unique_ptr<std::uint64_t, free_deleter> line_starts;
  /// For a counted file: the line feeds in each chunk_size bytes.
  std::vector<std::uint32_t> chunk_newlines;
  std::uint64_t chunk_size = 0;
};

/// A counted file is counted and written again in pieces of this size, by
/// several threads at once. Each piece's records are gathered whole before
/// they are written, at most 22 bytes per byte read (a file of empty lines
/// with 20-digit numbers), which bounds what the pieces in flight hold.
inline constexpr std::uint64_t count_chunk_size = 256 * 1024;

enum class load_mode {
  /// Keep every line in memory, for lookups by number.
  hold,
  /// Only count a regular file, which can be read again; any other input
  /// is held, since it can be read only once, and so is a file whose size
  /// is not known beforehand (those of /proc say 0).
  count_if_rereadable,
};

/// Bytes asked of each read(2) while loading.
inline constexpr std::size_t load_block_size = 64 * 1024;

/// Reads the signature file on fd to its end into table. Tests shrink the
/// sizes to reach every boundary.
outcome load_signatures(int fd, const std::string& path, load_mode mode, signature_table& table,
                        std::size_t block_size = load_block_size,
                        std::uint64_t chunk_size = count_chunk_size);
