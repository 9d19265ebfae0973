#include "plan/resource_plan.h"

#include <algorithm>
#include <bit>

namespace {

constexpr std::uint64_t none = platform::no_limit;

/// Threads for counting and count mode written in order (measured:
/// bench/README.md). Counting a held file stays at this many too: eight
/// threads faulting in a mapping of several GiB at once stalled the
/// Windows build under Wine.
constexpr unsigned counting_workers = 4;
/// Threads storing records through memory: it pays only with this many
/// (measured).
constexpr unsigned through_memory_workers = 8;

std::uint64_t half(std::uint64_t limit) { return limit == none ? none : limit / 2; }
std::uint64_t three_quarters(std::uint64_t limit) { return limit == none ? none : limit / 4 * 3; }

/// The memory the system leaves the process, without the temporary files'
/// part.
std::uint64_t memory_room(const platform::memory_facts& facts) {
  std::uint64_t memory = facts.available;
  if (facts.physical != none) {
    memory = memory == none ? facts.physical : std::max(memory, facts.physical / 8);
    memory = std::min(memory, three_quarters(facts.physical));
  }
  return std::min({memory, three_quarters(facts.container), facts.container_available});
}

/// Half of the address space left and of each resource limit.
std::uint64_t address_room(const platform::memory_facts& facts) {
  const std::uint64_t address_space =
      std::min({facts.address_space, facts.address_space_limit, facts.data_limit});
  std::uint64_t memory = none;
  // What the process has mapped already, and the stacks of the threads it
  // starts, are taken from the address space only: they are mostly
  // reserved pages, not memory held.
  if (address_space != none) {
    const std::uint64_t taken = facts.address_space_used + stack_address_space;
    memory = half(address_space - std::min(address_space, taken));
  }
  return std::min({memory, half(facts.address_space_limit), half(facts.data_limit)});
}

/// The two files written at once: a temporary file and the topic.
constexpr std::uint64_t files_written_at_once = 2;

/// Where the container charges the pages of what the run writes: those
/// not yet written back, the steps held of each of the files written at
/// once, an eighth of the room.
std::uint64_t written_pages(const platform::memory_facts& facts, std::uint64_t room) {
  if (!facts.charges_written_pages) return 0;
  return std::max(room == none ? 0 : room / 8,
                  files_written_at_once * platform::write_back_steps_held * least_write_back_step);
}

/// The index's reads held at once, in blocks with room for the item carried:
/// the reads ahead of the pieces, which may start and end inside a block,
/// the one under way and the one being cut; one the carried item is copied
/// into with a read where it is long; and one for each worker's piece.
/// Where the index is decoded, its first read held while its mark is
/// found, the characters of a read, half as many bytes again, and the block
/// more they may take.
std::uint64_t index_reading(std::size_t read_size) {
  const std::uint64_t block = std::uint64_t{index_carry_room} + read_size;
  return block * (index_reads_ahead + 4 + max_workers) + std::uint64_t{read_size} * 4;
}

}  // namespace

worker_counts plan_workers(unsigned in_flight, unsigned usable) {
  const unsigned apart = std::min(in_flight, usable);
  const auto at_most = [](unsigned count, unsigned most) { return std::clamp(count, 1u, most); };
  worker_counts workers;
  workers.counting = at_most(apart, counting_workers);
  workers.indexing = at_most(apart, max_workers);
  workers.placing = at_most(apart, max_workers);
  workers.enough_to_place = apart >= through_memory_workers;
  workers.counting_in_turns = at_most(apart, counting_workers);
  workers.selecting_in_turns = at_most(apart, max_workers);
  workers.enough_to_map = apart >= through_memory_workers;
  workers.reading_ahead = at_most(apart, pass_reads_at_once);
  return workers;
}

resource_plan plan_resources(const platform::memory_facts& facts) {
  resource_plan plan;
  plan.room = memory_room(facts);
  const std::uint64_t written = written_pages(facts, plan.room);
  plan.beside = process_baseline + written;
  // The least room: the process's own, its reads' and its shares' least.
  plan.least_room = process_baseline + written_pages(facts, 0) +
                    index_reading(least_index_read_size) + least_pass_block_size +
                    least_shares_memory;
  plan.least_one_pass_room = plan.least_room + least_one_pass_memory;
  if (written > 0)
    plan.write_back_step = written / (files_written_at_once * platform::write_back_steps_held);
  plan.sorts.write_back_step = plan.table.write_back_step = plan.write_back_step;
  std::uint64_t memory = std::min(
      plan.room == none ? none : plan.room - std::min(plan.room, plan.beside), address_room(facts));
  if (memory == none) return plan;
  // A temporary file on tmpfs is memory: half of it at most goes there,
  // and no holder has that half.
  const std::uint64_t temporary = std::min(facts.temporary_in_memory, memory / 2);
  memory -= temporary;
  if (facts.temporary_in_memory > 0 && facts.container != none)
    plan.temporary_in_memory = temporary;
  // The reads' buffers grow with the memory, up to their full sizes.
  plan.index_read = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(memory / 128, least_index_read_size, index_read_size));
  plan.pass_block = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(memory / 16, least_pass_block_size, pass_block_size));
  const std::uint64_t reading = index_reading(plan.index_read) + plan.pass_block;
  plan.beside += reading;
  memory -= std::min(memory, reading);
  plan.memory = memory;

  const std::uint64_t pieces = std::min(memory / 4, most_pieces_memory);
  const auto in_flight =
      static_cast<unsigned>(std::clamp<std::uint64_t>(pieces / least_piece_memory, 1, max_workers));
  const std::uint64_t piece = pieces / in_flight;
  plan.pieces.memory = pieces;
  plan.pieces.in_flight = in_flight;
  plan.pieces.workers = plan_workers(in_flight);
  // Each read of the pass reads its own part of the pass's block.
  plan.pieces.workers.reading_ahead = static_cast<unsigned>(std::clamp<std::size_t>(
      plan.pass_block / least_pass_read_size, 1, plan.pieces.workers.reading_ahead));
  // Half of a piece's buffer may be room it grew into; of the rest, half
  // copies lines and half refers to them.
  plan.pieces.copied = piece / 4;
  // A number and its reference take about 64 bytes, twice that as buffers
  // grow.
  plan.pieces.index_bytes = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(piece / 128, least_index_piece_size, index_piece_size));
  plan.pieces.gathered_bytes = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(piece / 8, least_gathered_piece_size, gathered_piece_size));

  const std::uint64_t rest = memory - pieces;
  // Count mode holds nothing beside its pieces but a stream, in two thirds
  // of the rest: its chunks are cut so that their records, 22 bytes per
  // byte at most and twice that as buffers grow, fit in what is left.
  plan.pieces.chunk_bytes = std::clamp<std::uint64_t>(
      std::bit_floor((pieces + rest / 3) / in_flight / 44), least_chunk_size, count_chunk_size);
  const std::uint64_t block = std::min(rest, facts.largest_block);
  plan.table.file = std::min(rest / 5 * 4, block);
  plan.table.stream = std::min(rest / 3 * 2, block);
  plan.sorts.numbers = std::max<std::uint64_t>(std::min(rest / 4, block), least_sort_memory);
  plan.sorts.records = std::max<std::uint64_t>(std::min(rest / 2, block), least_sort_memory);
  plan.mapping_share = std::min(memory / 4, facts.largest_block);
  return plan;
}
