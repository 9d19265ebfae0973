#include "plan/resource_plan.h"

#include <algorithm>
#include <bit>

#include "plan/workers.h"

namespace {

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * kib;
constexpr std::uint64_t none = platform::no_limit;

/// The pieces in flight take a quarter of the memory, at most this: count
/// mode's peak is 12.7 MiB with 100-byte lines and 15.6 MiB with 6-byte
/// ones (bench/README.md); four times the larger, rounded.
constexpr std::uint64_t most_pieces = 64 * mib;
/// A piece in flight gets this much at least, or fewer are in flight: a
/// count-mode chunk of 1 MiB gives 1 to 2 MiB of records, its buffer twice
/// that. Chosen, not measured.
constexpr std::uint64_t least_piece = 4 * mib;
/// Each sort gets at least this much, however small the memory. Chosen,
/// not measured: the least block and read buffer of a sort are 4 and
/// 16 KiB.
constexpr std::uint64_t least_sort = 256 * kib;

std::uint64_t half(std::uint64_t limit) { return limit == none ? none : limit / 2; }
std::uint64_t three_quarters(std::uint64_t limit) { return limit == none ? none : limit / 4 * 3; }

/// The memory of the anchor, without the temporary files' part.
std::uint64_t anchor(const platform::memory_facts& facts) {
  std::uint64_t memory = facts.available;
  if (facts.physical != none) {
    memory = memory == none ? facts.physical : std::max(memory, facts.physical / 8);
    memory = std::min(memory, three_quarters(facts.physical));
  }
  memory = std::min({memory, three_quarters(facts.container), facts.container_room});
  const std::uint64_t address_space =
      std::min({facts.address_space, facts.address_space_limit, facts.data_limit});
  // What the process has mapped already, and the stacks of the threads it
  // starts, are taken from the address space only: they are mostly
  // reserved pages, not memory held.
  if (address_space != none) {
    const std::uint64_t taken = facts.address_space_used + stack_room;
    memory = std::min(memory, half(address_space - std::min(address_space, taken)));
  }
  return std::min({memory, half(facts.address_space_limit), half(facts.data_limit)});
}

}  // namespace

resource_plan plan_resources(const platform::memory_facts& facts) {
  resource_plan plan;
  std::uint64_t memory = anchor(facts);
  if (memory == none) return plan;
  // A temporary file on tmpfs is memory: half of it at most goes there,
  // and no holder has that half.
  memory -= std::min(facts.temporary_in_memory, memory / 2);
  plan.memory = memory;

  const std::uint64_t pieces = std::min(memory / 4, most_pieces);
  const auto in_flight =
      static_cast<unsigned>(std::clamp<std::uint64_t>(pieces / least_piece, 1, max_workers));
  const std::uint64_t piece = pieces / in_flight;
  plan.pieces.memory = pieces;
  plan.pieces.in_flight = in_flight;
  // Half of a piece's buffer may be room it grew into; of the rest, half
  // copies lines and half refers to them.
  plan.pieces.copied = piece / 4;
  // A number and its reference take about 64 bytes, twice that as buffers
  // grow.
  plan.pieces.index_bytes =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(piece / 128, 4 * kib, 64 * kib));
  plan.pieces.gathered_bytes =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(piece / 8, 4 * kib, 256 * kib));

  const std::uint64_t rest = memory - pieces;
  // Count mode holds nothing beside its pieces but a stream, in two thirds
  // of the rest: its chunks are cut so that their records, 22 bytes per
  // byte at most and twice that as buffers grow, fit in what is left.
  plan.pieces.chunk_bytes = std::clamp<std::uint64_t>(
      std::bit_floor((pieces + rest / 3) / in_flight / 44), 64 * kib, count_chunk_size);
  const std::uint64_t block = std::min(rest, facts.largest_block);
  plan.table.file = std::min(rest / 5 * 4, block);
  plan.table.stream = std::min(rest / 3 * 2, block);
  plan.sorts.numbers = std::max(rest / 4, least_sort);
  plan.sorts.records = std::max(rest / 2, least_sort);
  plan.mapped_room = std::min(memory / 4, facts.largest_block);
  return plan;
}
