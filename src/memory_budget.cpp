#include "memory_budget.h"

#include <algorithm>

std::uint64_t memory_budget(const platform::memory_facts& facts) {
  const std::uint64_t address_space =
      std::min({facts.address_space, facts.address_space_limit, facts.data_limit});
  // What the process has mapped already, and the stacks of the threads it
  // starts, are taken from the address space only: they are mostly
  // reserved pages, not memory held.
  const std::uint64_t taken = facts.address_space_used + stack_room;
  const std::uint64_t address_space_left = address_space == platform::no_limit
                                               ? platform::no_limit
                                               : address_space - std::min(address_space, taken);
  const std::uint64_t least = std::min({facts.physical, facts.container, address_space_left});
  if (least == platform::no_limit) return platform::no_limit;
  return least - std::min(least, piece_margin);
}
