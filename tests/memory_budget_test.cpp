// The memory budget decided from the facts the system reports.

#include "memory_budget.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr std::uint64_t mib = std::uint64_t{1024} * 1024;
constexpr std::uint64_t gib = 1024 * mib;
// Stands both for a limit the system does not report and for the answer when no limit is known at
// all: the margin is not taken from it.
constexpr std::uint64_t none = platform::no_limit;

struct budget_case {
  const char* name;
  platform::memory_facts facts;
  std::uint64_t budget;
};

// Physical memory and the container limit lose 64 MiB alone; the address-space and data limits
// also lose the bytes used and 20 MiB for stacks, so 512 - 64 - 100 - 20 gives 328 MiB. A limit
// smaller than what comes off it gives 0, not a wrapped unsigned number.
TEST(memory_budget, the_least_limit_less_the_piece_margin) {
  // physical, container, RLIMIT_AS, RLIMIT_DATA, address space, used
  const budget_case cases[] = {
      {"nothing known", {none, none, none, none, none, 0}, none},
      {"physical memory", {8 * gib, none, none, none, none, 100 * mib}, 8 * gib - 64 * mib},
      {"a cgroup below it", {8 * gib, 256 * mib, none, none, none, 0}, 192 * mib},
      {"an address-space limit less what is mapped and the stacks",
       {8 * gib, none, gib, none, none, 100 * mib},
       gib - 184 * mib},
      {"a data limit below that", {8 * gib, none, gib, 512 * mib, none, 100 * mib}, 328 * mib},
      {"32-bit, most of it mapped", {16 * gib, none, none, none, 4 * gib, 3 * gib}, gib - 84 * mib},
      {"a limit within the margin", {8 * gib, 48 * mib, none, none, none, 0}, 0},
      {"more mapped than the limit", {8 * gib, none, 50 * mib, none, none, 80 * mib}, 0},
  };
  for (const budget_case& row : cases) EXPECT_EQ(memory_budget(row.facts), row.budget) << row.name;
}

}  // namespace
