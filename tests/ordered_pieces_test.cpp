// Pieces put in place through memory: whatever stops the run, the file
// holds the pieces before the stop, and the stop is the one told.

#include "ordered_pieces.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>

#include "temp_dir.h"
#include "test_files.h"

namespace {

struct numbered_piece {
  int number = 0;
  outcome after;
};

/// Piece n's records: a few KiB, so that pieces share pages.
std::string records_of(int n) {
  std::string bytes;
  while (bytes.size() < 3000) bytes += "piece " + std::to_string(n) + "\n";
  return bytes;
}

struct stop_case {
  const char* name;
  int thrown_at;       // build runs out of memory at this piece, or -1
  int failed_at;       // build fails at this piece, after its records, or -1
  std::uint64_t room;  // mapped; what goes past it is written
  int pieces_kept;     // of 40; at most, where the run stops before some are placed
  bool exactly;
  const char* what;  // of the failure, or nullptr
};

TEST(put_pieces_in_place, keeps_the_pieces_before_what_stopped_the_run) {
  const stop_case cases[] = {
      {"every piece", -1, -1, 1 << 20, 40, true, nullptr},
      {"records past the mapped room", -1, -1, 5000, 40, true, nullptr},
      // Pieces built before it may not have their places yet.
      {"out of memory", 17, -1, 1 << 20, 17, false, "out of memory"},
      {"a failure after a piece's records", -1, 23, 1 << 20, 24, true, "piece failed"},
  };
  for (const stop_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const platform::file file = open_output(dir.file("out"));
    platform::output_mapping mapping;
    if (!mapping.map(file, c.room)) GTEST_SKIP() << "no writing through memory here";
    topic_output topic(file, "out");
    int next = 0;
    const auto take = [&](numbered_piece& taken) {
      if (next == 40) return false;
      taken.number = next++;
      return true;
    };
    const auto build = [&](const numbered_piece& taken, memory_sink& records, bool&) -> outcome {
      if (taken.number == c.thrown_at) throw std::bad_alloc();
      const std::string bytes = records_of(taken.number);
      records.append(bytes.data(), bytes.size());
      if (taken.number == c.failed_at) return failure{"piece failed", "out", ""};
      return std::nullopt;
    };
    const outcome result = put_pieces_in_place<numbered_piece>(
        topic, mapping, failure{"out of memory", "", ""}, take, build, max_workers);
    // Whole pieces from the first: all that were kept, or a prefix of them.
    const std::string written = read_file(dir.file("out"));
    std::string expected;
    for (int n = 0; n < c.pieces_kept && (c.exactly || expected.size() < written.size()); ++n)
      expected += records_of(n);
    EXPECT_EQ(written, expected);
    ASSERT_EQ(result.has_value(), c.what != nullptr);
    if (result) {
      EXPECT_EQ(result->what, c.what);
    }
  }
}

}  // namespace
