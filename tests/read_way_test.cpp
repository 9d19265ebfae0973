// The way the signatures are read: chosen from the mode and what the input
// is, seen both in the choice itself and in the table it leaves, with the
// next way where one is refused.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>

#include "signatures/signature_table.h"
#include "temp_dir.h"
#include "test_files.h"

namespace {

const char* name_of(read_way way) {
  switch (way) {
    case read_way::count_by_rereading:
      return "count by rereading";
    case read_way::map_whole:
      return "map whole";
    case read_way::hold_in_memory:
      return "hold in memory";
    case read_way::copy_then_reread:
      return "copy then reread";
    case read_way::one_pass:
      break;
  }
  return "one pass";
}

enum class source { file, file_part_way, pipe };

struct way_case {
  const char* name;
  source from;
  load_mode mode;
  std::uint64_t share;  // bytes of the table's share, file and stream alike
  read_way way;
  table_contents contents;
};

std::ostream& operator<<(std::ostream& out, const way_case& c) { return out << c.name; }

/// Reads of 64 bytes, of 50 lines of 20 bytes: a stream outgrows a share of
/// 129 bytes (two reads and one byte) at its third read.
constexpr std::size_t block_size = 64;
constexpr std::uint64_t small_share = 2 * block_size + 1;
constexpr std::uint64_t no_limit = platform::no_limit;

std::string fifty_lines() {
  std::string bytes;
  for (int k = 1; k <= 50; ++k) {
    const std::string line = "signature " + std::to_string(k);
    bytes += line + std::string(19 - line.size(), '.') + "\n";
  }
  return bytes;
}

class read_ways : public testing::TestWithParam<way_case> {};

TEST_P(read_ways, follow_the_mode_the_input_and_its_share) {
  const way_case& c = GetParam();
  const temp_dir dir;
  const std::string bytes = fifty_lines();
  write_file(dir.file("s"), bytes);
  platform::file signatures = open_input(dir.file("s"));
  std::thread feeder;
  if (c.from == source::pipe) {
    platform::file write_end;
    make_pipe(signatures, write_end);
    feeder = std::thread([end = std::move(write_end), &bytes] {
      EXPECT_TRUE(platform::write_fully(end, bytes.data(), bytes.size()));
    });
  }
  // Handed over after its first line, as a stream part-way through a file.
  if (c.from == source::file_part_way) {
    ASSERT_EQ(platform::seek(signatures, 20), 0);
  }
  signature_table table;
  const outcome failed =
      load_signatures(signatures, "s", c.mode, {c.share, c.share}, table, block_size, 128);
  if (feeder.joinable()) feeder.join();
  ASSERT_FALSE(failed) << message_line(*failed);
  EXPECT_STREQ(name_of(table.way), name_of(c.way));
  EXPECT_EQ(table.contents, c.contents);
  // What selection reads once is counted only then.
  if (c.contents != table_contents::unread) {
    EXPECT_EQ(table.count, c.from == source::file_part_way ? 49u : 50u);
  }
  if (c.mode == load_mode::lookup) {
    EXPECT_EQ(selected_in_one_pass(table.way), c.contents == table_contents::unread);
  }
}

INSTANTIATE_TEST_SUITE_P(
    cases, read_ways,
    testing::Values(
        way_case{"a_file_counted_is_read_again", source::file, load_mode::count_if_rereadable,
                 no_limit, read_way::count_by_rereading, table_contents::counts_only},
        way_case{"a_file_counted_past_its_share_is_still_read_again", source::file,
                 load_mode::count_if_rereadable, 0, read_way::count_by_rereading,
                 table_contents::counts_only},
        way_case{"a_file_with_room_is_mapped_for_lookups", source::file, load_mode::lookup,
                 no_limit, read_way::map_whole, table_contents::every_byte},
        way_case{"a_file_past_its_share_is_read_in_one_pass", source::file, load_mode::lookup,
                 small_share, read_way::one_pass, table_contents::unread},
        way_case{"a_file_part_way_is_held_as_a_stream", source::file_part_way,
                 load_mode::count_if_rereadable, no_limit, read_way::hold_in_memory,
                 table_contents::every_byte},
        way_case{"a_stream_with_room_is_held_to_be_counted", source::pipe,
                 load_mode::count_if_rereadable, no_limit, read_way::hold_in_memory,
                 table_contents::every_byte},
        way_case{"a_stream_with_room_is_held_for_lookups", source::pipe, load_mode::lookup,
                 no_limit, read_way::hold_in_memory, table_contents::every_byte},
        way_case{"a_stream_past_its_share_is_copied_and_counted", source::pipe,
                 load_mode::count_if_rereadable, small_share, read_way::copy_then_reread,
                 table_contents::counts_only},
        way_case{"a_stream_past_its_share_is_copied_for_one_pass", source::pipe, load_mode::lookup,
                 small_share, read_way::copy_then_reread, table_contents::unread},
        way_case{"a_file_part_way_past_its_share_is_copied", source::file_part_way,
                 load_mode::lookup, small_share, read_way::copy_then_reread,
                 table_contents::unread}),
    [](const testing::TestParamInfo<way_case>& info) { return std::string(info.param.name); });

TEST(read_ways, a_file_shorter_than_its_size_is_read_whole_instead) {
  // sysfs says 4,096 bytes of a file of a few, and maps none of them: the
  // count by reading again is refused, then the mapping, and the file is
  // held as a stream is.
  const std::string path = "/sys/devices/system/cpu/online";
  const platform::file signatures = open_input(path);
  if (!signatures.is_open()) GTEST_SKIP() << path << " is not there";
  signature_table table;
  const outcome failed =
      load_signatures(signatures, path, load_mode::count_if_rereadable, {}, table, block_size, 128);
  ASSERT_FALSE(failed) << message_line(*failed);
  EXPECT_STREQ(name_of(table.way), name_of(read_way::hold_in_memory));
  EXPECT_EQ(table.contents, table_contents::every_byte);
  EXPECT_EQ(table.count, 1u);
  EXPECT_LT(table.size, 4096u);
}

/// The ways chosen before a byte is read, from the input as it stands:
/// the way it starts with, the way it takes next where memory is
/// outgrown, what memory may take of it first, and the bytes it has left.
struct choice_case {
  const char* name;
  load_mode mode;
  std::uint64_t size;   // as the input's status says
  std::int64_t offset;  // where it stands; not_a_file for a pipe
  table_share share;
  read_way first;
  read_way past_memory;
  std::uint64_t hold;   // bytes memory may take before it is outgrown
  std::uint64_t bytes;  // from where it stands to its end, where known
};

/// The offset handed over for a pipe, or any input but a regular file.
constexpr std::int64_t not_a_file = -1;
constexpr auto counted = load_mode::count_if_rereadable;
constexpr auto lookup = load_mode::lookup;
/// A file's share larger than a stream's, so that each shows.
constexpr table_share shares{1000, 600};
constexpr table_share none{0, 0};
constexpr table_share unlimited{};
constexpr table_share stream_less{1000, 999};
constexpr table_share stream_more{1000, 1001};
constexpr std::uint64_t tib = std::uint64_t{1} << 40;

TEST(read_ways, are_chosen_from_the_mode_the_input_and_its_share) {
  using enum read_way;
  const choice_case cases[] = {
      {"counted, a file of one byte is read again", counted, 1, 0, shares,  //
       count_by_rereading, copy_then_reread, 600, 1},
      {"counted, a file past its share is still read again", counted, 1001, 0, shares,  //
       count_by_rereading, copy_then_reread, 600, 1001},
      {"counted with no share, a file is still read again", counted, 1, 0, none,  //
       count_by_rereading, copy_then_reread, 0, 1},
      {"counted, a file that says it is empty is held", counted, 0, 0, shares,  //
       hold_in_memory, copy_then_reread, 600, 0},
      {"counted, a file one byte in is held as a stream", counted, 1001, 1, shares,  //
       hold_in_memory, copy_then_reread, 600, 1000},
      {"counted, a pipe is held", counted, 0, not_a_file, shares,  //
       hold_in_memory, copy_then_reread, 600, 0},
      {"a file one byte below its share is mapped", lookup, 999, 0, shares,  //
       map_whole, one_pass, 1000, 999},
      {"a file at its share is mapped", lookup, 1000, 0, shares,  //
       map_whole, one_pass, 1000, 1000},
      {"a file one byte past its share is read in one pass", lookup, 1001, 0, shares,  //
       one_pass, one_pass, 1000, 1001},
      {"a file of one byte is mapped", lookup, 1, 0, shares,  //
       map_whole, one_pass, 1000, 1},
      {"with no share, a file of one byte is read in one pass", lookup, 1, 0, none,  //
       one_pass, one_pass, 0, 1},
      {"with no limit, a file of a TiB is mapped", lookup, tib, 0, unlimited,  //
       map_whole, one_pass, no_limit, tib},
      {"a file that says it is empty is held as a stream", lookup, 0, 0, shares,  //
       hold_in_memory, copy_then_reread, 600, 0},
      {"a file one byte in is held as a stream, even past its share", lookup, 5000, 1, shares,  //
       hold_in_memory, copy_then_reread, 600, 4999},
      {"a file one byte before its end has a byte left", lookup, 1000, 999, shares,  //
       hold_in_memory, copy_then_reread, 600, 1},
      {"a file at its end has none left", lookup, 1000, 1000, shares,  //
       hold_in_memory, copy_then_reread, 600, 0},
      {"a file past its end has none left", lookup, 1000, 1001, shares,  //
       hold_in_memory, copy_then_reread, 600, 0},
      {"a pipe is held within the smaller share", lookup, 0, not_a_file, shares,  //
       hold_in_memory, copy_then_reread, 600, 0},
      {"a pipe whose status counts the bytes waiting is held", lookup, 5000, not_a_file, shares,  //
       hold_in_memory, copy_then_reread, 600, 0},
      {"a pipe, its stream share a byte less", lookup, 0, not_a_file, stream_less,  //
       hold_in_memory, copy_then_reread, 999, 0},
      {"a pipe, its stream share a byte more", lookup, 0, not_a_file, stream_more,  //
       hold_in_memory, copy_then_reread, 1000, 0},
  };
  for (const choice_case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::file_status status;
    status.kind = c.offset == not_a_file ? platform::file_kind::pipe : platform::file_kind::regular;
    status.size = c.size;
    const input_facts facts = facts_of(status, c.offset);
    EXPECT_STREQ(name_of(choose_read_way(c.mode, facts, c.share)), name_of(c.first));
    EXPECT_STREQ(name_of(way_past_memory(c.mode, facts)), name_of(c.past_memory));
    EXPECT_EQ(hold_limit(c.mode, facts, c.share), c.hold);
    EXPECT_EQ(facts.size_hint, c.bytes);
  }
}

}  // namespace
