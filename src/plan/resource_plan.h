// What a run may hold, decided once from what the system reports before
// anything is held, and each holder's share of it. Nothing else divides it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plan/sizes.h"
#include "platform/platform.h"

/// The most threads that work at once, in any mode: selection's best
/// (measured: bench/README.md).
inline constexpr unsigned max_workers = 8;

/// Threads for pieces, decided once from the processors this process may
/// run on and the pieces in flight: loading and writing take these. Pieces
/// that reach the topic in turns run on every such processor too, busy
/// ones included: fewer workers left the turns no less stalled where
/// other work shares the processors, only slower (measured).
struct worker_counts {
  /// Counting the signatures, in pieces apart.
  unsigned counting = 1;
  /// The line starts that selection looks up, in pieces apart.
  unsigned indexing = 1;
  /// Count mode's records stored through memory at places known before
  /// they are built, so in no turn; and whether as many can run as storing
  /// through memory pays with.
  unsigned placing = 1;
  bool enough_to_place = false;
  /// Count mode's records written in order.
  unsigned counting_in_turns = 1;
  /// Selection's records, which parse the index as well as look up; records
  /// stored through memory in turns; and whether as many can run as that
  /// pays with.
  unsigned selecting_in_turns = 1;
  bool enough_to_map = false;
  /// The reads under way at once in the pass of a selection in one pass.
  unsigned reading_ahead = 1;

  /// The workers that build records: through memory, as many as selection,
  /// or placed, as many as place.
  unsigned writing(bool selection, bool through_memory, bool placed = false) const {
    if (placed) return placing;
    return selection || through_memory ? selecting_in_turns : counting_in_turns;
  }
};

/// The workers for in_flight pieces on usable processors.
worker_counts plan_workers(unsigned in_flight, unsigned usable = platform::usable_processors());

/// The pieces in flight on the workers, and what each may hold.
struct piece_share {
  /// What they hold together.
  std::uint64_t memory = platform::no_limit;
  /// Pieces built at once: at most this many workers.
  unsigned in_flight = max_workers;
  /// Bytes of lines a selection piece copies into its records; past them
  /// it refers to the lines where they lie.
  std::uint64_t copied = platform::no_limit;
  /// Bytes of index in a selection piece: each number refers to its line
  /// at worst, and a number takes two bytes at least.
  std::size_t index_bytes = index_piece_size;
  /// Bytes of gathered records taken into a piece of a selection in one
  /// pass, before the records it copies.
  std::size_t gathered_bytes = gathered_piece_size;
  /// Bytes of a chunk of the signature file, whose records are count
  /// mode's pieces.
  std::uint64_t chunk_bytes = count_chunk_size;
  /// The threads that build them, and that load the signatures.
  worker_counts workers = plan_workers(in_flight);
};

/// The signature file held in memory.
struct table_share {
  /// A file of known size held for lookups; its line starts take up to a
  /// quarter more beside it.
  std::uint64_t file = platform::no_limit;
  /// A stream held while it is read, before it is copied to a temporary
  /// file: its buffer doubles as it grows, the old one beside the new.
  std::uint64_t stream = platform::no_limit;
  /// Where the container charges the pages of what the run writes: the
  /// copy's are written back every this many bytes. no_limit where they
  /// need not be.
  std::uint64_t write_back_step = platform::no_limit;
};

/// The sorts of a selection in one pass, each with the buffers that merge
/// its runs.
struct sort_shares {
  /// The index's numbers with their places.
  std::uint64_t numbers = platform::no_limit;
  /// The records gathered in the pass.
  std::uint64_t records = platform::no_limit;
  /// Where the container charges the pages of what the run writes: each
  /// temporary file's are written back every this many bytes. no_limit
  /// where they need not be.
  std::uint64_t write_back_step = platform::no_limit;
};

struct resource_plan {
  /// The memory the system leaves the process: no_limit where nothing
  /// bounds it.
  std::uint64_t room = platform::no_limit;
  /// What the process holds beside the shares: its own pages and those of
  /// its threads, the index's reads and, where the container charges them,
  /// the pages written and not yet written back.
  std::uint64_t beside = 0;
  /// The least room a run works in: below it, no run starts; and the
  /// least a selection in one pass works in.
  std::uint64_t least_room = 0;
  std::uint64_t least_one_pass_room = 0;
  /// All the shares may hold at once, less what the temporary files take
  /// where the temporary folder is a tmpfs, and the address space left; no_limit
  /// where nothing bounds it.
  std::uint64_t memory = platform::no_limit;
  /// Bytes asked of each read of the index; the reads ahead of the
  /// pieces take up to index_reads_held of them.
  std::size_t index_read = index_read_size;
  /// Bytes of the signature file a selection in one pass reads at once.
  std::size_t pass_block = pass_block_size;
  /// Where the container charges the pages of what the run writes: each
  /// file written, the topic and the temporary files, is written back every
  /// this many bytes. no_limit where that is left to the system.
  std::uint64_t write_back_step = platform::no_limit;
  /// Where the temporary folder is a tmpfs inside a memory cgroup, whose
  /// pages the cgroup charges and cannot reclaim: the most the temporary
  /// files may hold together, the room set aside for them. no_limit
  /// elsewhere.
  std::uint64_t temporary_in_memory = platform::no_limit;
  piece_share pieces;
  /// Selection holds the table, or sorts in one pass; count mode holds a
  /// stream. Either goes beside the pieces.
  table_share table;
  sort_shares sorts;
  /// Address space, not memory, for the topic's mapping: a piece lets go of
  /// its pages once they are stored.
  std::uint64_t mapping_share = platform::no_limit;
};

/// The plan for facts. The room is that of `sort`: what is available, at
/// least an eighth of physical memory, at most three quarters of it and
/// of the container's limit, and the room the container has left. The
/// shares have the room less what the process holds beside them, and at
/// most half of each resource limit and the address space left.
resource_plan plan_resources(const platform::memory_facts& facts);

/// Whether a run fits in the room the plan was made for, and one that
/// selects in one pass.
inline bool room_enough(const resource_plan& plan) { return plan.room >= plan.least_room; }
inline bool room_enough_for_one_pass(const resource_plan& plan) {
  return plan.room >= plan.least_one_pass_room;
}
