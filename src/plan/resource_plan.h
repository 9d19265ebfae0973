// What a run may hold, decided once from what the system reports before
// anything is held, and each holder's share of it. Nothing else divides it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

/// Address space the threads' stacks take, beside what the run holds: the
/// workers, the index reader and the main thread each reserve 1 MiB on
/// Linux (set at start) and Windows' default of up to 2 MiB.
inline constexpr std::uint64_t stack_room = std::uint64_t{10} * 2 * 1024 * 1024;

/// Lines up to this long are copied into a piece's records; longer ones are
/// written from where they lie (chosen, not measured).
inline constexpr std::size_t copied_line_limit = 256;

/// Files are counted, indexed and written in chunks of this size at most,
/// several at once (measured: bench/README.md). A chunk's records are
/// gathered whole before they are written: at most 22 bytes per byte read
/// (a file of empty lines with 20-digit numbers).
inline constexpr std::uint64_t count_chunk_size = std::uint64_t{1024} * 1024;

/// The pieces in flight on the workers, and what each may hold.
struct piece_share {
  /// What they hold together.
  std::uint64_t memory = platform::no_limit;
  /// Pieces built at once: at most this many workers.
  unsigned in_flight = 8;
  /// Bytes of lines a selection piece copies into its records; past them
  /// it refers to the lines where they lie.
  std::uint64_t copied = platform::no_limit;
  /// Bytes of index in a selection piece: each number refers to its line
  /// at worst, and a number takes two bytes at least.
  std::size_t index_bytes = std::size_t{64} * 1024;
  /// Bytes of gathered records taken into a piece of a selection in one
  /// pass, before the records it copies.
  std::size_t gathered_bytes = std::size_t{256} * 1024;
  /// Bytes of a chunk of the signature file, whose records are count
  /// mode's pieces.
  std::uint64_t chunk_bytes = count_chunk_size;
};

/// The signature file held in memory.
struct table_share {
  /// A file of known size held for lookups; its line starts take up to a
  /// quarter more beside it.
  std::uint64_t file = platform::no_limit;
  /// A stream held while it is read, before it is copied to a temporary
  /// file: its buffer doubles as it grows, the old one beside the new.
  std::uint64_t stream = platform::no_limit;
};

/// The sorts of a selection in one pass, each with the buffers that merge
/// its runs.
struct sort_shares {
  /// The index's numbers with their places.
  std::uint64_t numbers = platform::no_limit;
  /// The records gathered in the pass.
  std::uint64_t records = platform::no_limit;
};

struct resource_plan {
  /// All the run may hold at once, less what the temporary files take
  /// where the temporary folder is a tmpfs; no_limit where nothing bounds it.
  std::uint64_t memory = platform::no_limit;
  piece_share pieces;
  /// Selection holds the table, or sorts in one pass; count mode holds a
  /// stream. Either goes beside the pieces.
  table_share table;
  sort_shares sorts;
  /// Address space, not memory, for the topic's mapping: a piece lets go of
  /// its pages once they are stored.
  std::uint64_t mapped_room = platform::no_limit;
};

/// The plan for facts. The memory is that of `sort`: what is available, at
/// least an eighth of physical memory, at most three quarters of it and
/// of the container's limit, the room the container has left, and at most
/// half of each resource limit and the address space left.
resource_plan plan_resources(const platform::memory_facts& facts);
