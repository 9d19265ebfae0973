// Entries sorted by key, held in memory or spilled in runs and merged.

#include "selection/ordered_entries.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

struct sort_case {
  const char* name;
  std::uint64_t limit;
  std::size_t entries;
  std::size_t longest;  // bytes of an entry at most; some are longer than a block
  bool spills;
  std::size_t most_runs;  // runs of one entry each where small entries should share one
  bool within_limit;      // the bytes held never pass the limit
};

TEST(ordered_entries, gives_back_every_entry_in_key_order) {
  const sort_case cases[] = {
      {"held in memory", std::uint64_t{1} << 30, 5'000, 100, false, 0, true},
      {"nothing added", 4096, 0, 0, false, 0, true},
      {"runs of a few entries", 4096, 5'000, 100, true, 5'000, false},
      // Entries as small as their slots: the slots' growth decides a run.
      {"runs of many small entries", 64 * 1024, 20'000, 0, true, 100, true},
      {"entries larger than the limit", 4096, 300, 20'000, true, 300, false},
      // Merged in three levels, sixteen runs at a time: what the readers
      // hold does not grow with the runs.
      {"thousands of runs", 16 * 1024, 400'000, 40, true, 5'000, true},
      {"entries longer than a reader's buffer", 64 * 1024, 20'000, 8'000, true, 5'000, false},
  };
  for (const sort_case& row : cases) {
    SCOPED_TRACE(row.name);
    std::mt19937_64 random(row.entries);
    ordered_entries sorted(row.limit);
    // Keys repeat; each key's entries, in any order.
    std::map<std::uint64_t, std::multiset<std::string>> expected;
    for (std::size_t k = 0; k < row.entries; ++k) {
      const std::uint64_t key =
          random() % (row.entries / 2 + 1) + (k % 3 == 0 ? UINT64_MAX / 2 : 0);
      const std::string head = std::to_string(k) + ":";
      const std::string tail(random() % (row.longest + 1), static_cast<char>('a' + k % 26));
      ASSERT_FALSE(sorted.add(key, head, tail).has_value());
      expected[key].insert(head + tail);
    }
    ASSERT_FALSE(sorted.finish().has_value());
    EXPECT_EQ(sorted.runs() > 1, row.spills) << sorted.runs() << " runs";
    EXPECT_LE(sorted.runs(), row.most_runs);
    if (row.within_limit) {
      EXPECT_LE(sorted.peak_held(), row.limit) << sorted.runs() << " runs";
    }
    std::map<std::uint64_t, std::multiset<std::string>> given;
    std::uint64_t key = 0;
    std::uint64_t previous = 0;
    std::string_view bytes;
    outcome failed;
    while (sorted.next(key, bytes, failed)) {
      EXPECT_GE(key, previous);
      previous = key;
      given[key].insert(std::string(bytes));
    }
    EXPECT_FALSE(failed.has_value());
    EXPECT_EQ(given, expected);
  }
}

}  // namespace
