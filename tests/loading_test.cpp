// Loading and writing through odd block sizes, against a plain split of the
// same bytes at line feeds.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "counting/all_records.h"
#include "inputs/index_cutter.h"
#include "output/topic_records.h"
#include "output/topic_sink.h"
#include "plan/workers.h"
#include "selection/one_pass_selection.h"
#include "selection/selected_records.h"
#include "signatures/signature_table.h"
#include "temp_dir.h"
#include "test_files.h"

namespace {

/// The sorts of a selection in one pass, each holding 4 MiB.
constexpr sort_shares least_sorts{std::uint64_t{4} << 20, std::uint64_t{4} << 20};

std::vector<std::string> split_lines(const std::string& bytes) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < bytes.size();) {
    std::size_t end = bytes.find('\n', start);
    end = end == std::string::npos ? bytes.size() : end + 1;
    lines.push_back(bytes.substr(start, end - start));
    start = end;
  }
  return lines;
}

/// The record of line as the topic file holds it: where text mode writes
/// line ends, a line feed not after a carriage return is written as both.
std::string record(std::size_t number, const std::string& line) {
  std::string shown = line;
  if (platform::text_mode_line_ends && !shown.empty() && shown.back() == '\n' &&
      (shown.size() < 2 || shown[shown.size() - 2] != '\r'))
    shown.insert(shown.size() - 1, "\r");
  return std::to_string(number) + " " + shown;
}

/// Lines of random lengths, some long enough to cross any block (unless
/// short_only: then so short that lookups skip lines from a stored start),
/// with NUL and CR bytes; open_end leaves the last one without its line feed.
std::string random_signatures(unsigned random_start, std::size_t lines, bool open_end,
                              bool short_only = false) {
  std::mt19937 random(random_start);
  std::string bytes;
  for (std::size_t k = 0; k < lines; ++k) {
    const std::size_t length = short_only          ? random() % 12
                               : random() % 8 == 0 ? random() % 3000
                                                   : random() % 20;
    for (std::size_t i = 0; i < length; ++i) {
      const char pick = static_cast<char>(random() % 40);
      bytes.push_back(pick == 0 ? '\0' : pick == 1 ? '\r' : static_cast<char>('a' + pick % 26));
    }
    bytes.push_back('\n');
  }
  if (open_end && !bytes.empty()) bytes.pop_back();
  return bytes;
}

struct loaded {
  outcome result;
  std::string topic;
};

/// A pipe past the budget is held for about two blocks, then copied to a
/// temporary file; a regular file past it is left for selection to read in
/// one pass.
enum class source { regular_file, pipe, pipe_past_budget, file_past_budget };

const char* name_of(source from) {
  switch (from) {
    case source::regular_file:
      return "file";
    case source::pipe:
      return "pipe";
    case source::pipe_past_budget:
      return "pipe past budget";
    case source::file_past_budget:
      break;
  }
  return "file past budget";
}

/// How the records reach the topic file: through memory where the system
/// allows it here, else written in order as well.
enum class writing { in_order, through_memory };

const char* name_of(writing way) {
  return way == writing::in_order ? "in order" : "through memory";
}

/// The ways to write here: through memory only where a topic is mapped
/// (not on Windows); elsewhere that way writes in order once more.
std::vector<writing> ways_here() {
  const temp_dir dir;
  const platform::file topic_file = open_output(dir.file("t"));
  platform::output_mapping mapping;
  if (!mapping.map(topic_file, 4096)) return {writing::in_order};
  return {writing::in_order, writing::through_memory};
}

/// The index file i in dir, cut for selection in pieces of piece_size.
index_cutter index_of(const temp_dir& dir,
                      std::size_t piece_size = index_cutter::default_piece_size) {
  return index_cutter(open_input(dir.file("i")), "i", piece_size);
}

/// Loads the file s in dir, from the file itself or through a pipe, then
/// writes it with write_records.
template <typename writer>
loaded load_and_write(const temp_dir& dir, source from, load_mode mode, std::size_t block_size,
                      std::uint64_t chunk_size, writing way, writer&& write_records) {
  platform::file signatures = open_input(dir.file("s"));
  std::thread feeder;
  if (from == source::pipe || from == source::pipe_past_budget) {
    platform::file write_end;
    make_pipe(signatures, write_end);
    feeder = std::thread([end = std::move(write_end), bytes = read_file(dir.file("s"))] {
      EXPECT_TRUE(platform::write_fully(end, bytes.data(), bytes.size()));
    });
  }
  loaded result;
  {
    const platform::file topic_file = open_output(dir.file("out"));
    signature_table table;
    const std::uint64_t budget = from == source::pipe_past_budget   ? 2 * block_size + 1
                                 : from == source::file_past_budget ? 0
                                                                    : platform::no_limit;
    result.result =
        load_signatures(signatures, "s", mode, {budget, budget}, table, block_size, chunk_size);
    if (from == source::pipe_past_budget && mode == load_mode::count_if_rereadable &&
        table.size > budget) {
      EXPECT_TRUE(table.stream_copy.is_open());
    }
    if (feeder.joinable()) feeder.join();
    if (!result.result) {
      topic_sink topic(topic_file, "out");
      // Selection's records go past a room this small; count mode's are
      // placed before they are built, as the run places them.
      if (way == writing::through_memory)
        static_cast<void>(mode == load_mode::lookup
                              ? topic.map(table.size + 64)
                              : topic.map(all_records_bound(table), all_records_size(table)));
      result.result = write_records(table, signatures, topic, block_size);
    }
  }
  result.topic = read_file(dir.file("out"));
  return result;
}

/// The records of the numbers in the index file i in dir, as the run
/// selects them: by lookups where the table holds its file, else in one
/// pass, reading block_size bytes at a time, reads_at_once reads under way
/// at once.
outcome select_records(const temp_dir& dir, const signature_table& table,
                       const platform::file& signatures, topic_sink& topic, std::size_t block_size,
                       const piece_share& share = {}, unsigned reads_at_once = 1) {
  index_cutter index = index_of(dir, share.index_bytes);
  std::optional<notice> notice;
  if (table.contents == table_contents::every_byte)
    return write_selected_records(table, index, topic, notice, share);
  gathered_records gathered;
  if (outcome failed = select_in_one_pass(table, signatures, index, least_sorts, gathered,
                                          block_size, reads_at_once))
    return failed;
  return write_gathered_records(table, signatures, gathered, topic, share);
}

/// Loads bytes every way, through the given read block and chunk sizes, and
/// compares both modes with a plain split at line feeds; the pieces are
/// built within share.
void expect_plain_split(const std::string& bytes,
                        std::initializer_list<std::pair<std::size_t, std::uint64_t>> sizes,
                        const piece_share& share = {}) {
  temp_dir dir;
  write_file(dir.file("s"), bytes);
  const std::vector<std::string> lines = split_lines(bytes);
  std::string all_topic;
  for (std::size_t k = 0; k < lines.size(); ++k) all_topic += record(k + 1, lines[k]);
  // Reversed numbers reach every line from its stored start and past it.
  std::string index_text;
  std::string selected_topic;
  for (std::size_t k = lines.size(); k >= 1; --k) {
    index_text += std::to_string(k) + "\n";
    selected_topic += record(k, lines[k - 1]);
    // A last line without a line feed gets one before the next record.
    if (lines[k - 1].back() != '\n' && k > 1)
      selected_topic += platform::text_mode_line_ends ? "\r\n" : "\n";
  }
  write_file(dir.file("i"), index_text);

  const auto all = [&](const signature_table& table, const platform::file& signatures,
                       topic_sink& topic, std::size_t block_size) {
    return write_all_records(table, signatures, topic, block_size, share);
  };
  // The pass reads its block in two or three parts under way at once.
  const auto selected = [&](const signature_table& table, const platform::file& signatures,
                            topic_sink& topic, std::size_t block_size) {
    return select_records(dir, table, signatures, topic, block_size, share,
                          2 + static_cast<unsigned>(block_size % 2));
  };
  const std::vector<writing> ways = ways_here();
  for (const auto& [block_size, chunk_size] : sizes) {
    for (const source from :
         {source::regular_file, source::pipe, source::pipe_past_budget, source::file_past_budget}) {
      SCOPED_TRACE("block " + std::to_string(block_size) + ", chunk " + std::to_string(chunk_size) +
                   ", " + name_of(from));
      for (const load_mode mode : {load_mode::lookup, load_mode::count_if_rereadable}) {
        // What selection leaves unread is never written in count mode.
        if (mode == load_mode::lookup &&
            (from == source::file_past_budget || from == source::pipe_past_budget))
          continue;
        for (const writing way : ways) {
          SCOPED_TRACE(name_of(way));
          const loaded written = load_and_write(dir, from, mode, block_size, chunk_size, way, all);
          EXPECT_FALSE(written.result.has_value());
          EXPECT_EQ(written.topic, all_topic);
        }
      }
      for (const writing way : ways) {
        SCOPED_TRACE(std::string("selected ") + name_of(way));
        const loaded picked =
            load_and_write(dir, from, load_mode::lookup, block_size, chunk_size, way, selected);
        EXPECT_FALSE(picked.result.has_value());
        EXPECT_EQ(picked.topic, selected_topic);
      }
    }
  }
}

/// Lines read a byte at a time in the test below. Under Wine each read of a
/// pipe took some 80 us, and the 400 lines 157 s of the test's 225: there
/// the first 100 of them, 12 and 15 longer than their 64-byte chunks.
#ifdef _WIN32
constexpr std::size_t lines_read_by_the_byte = 100;
#else
constexpr std::size_t lines_read_by_the_byte = 400;
#endif

/// Random lines of one kind, read through one block and chunk size: a case
/// of its own each, so that they run side by side.
struct random_lines_case {
  const char* name;
  unsigned random_start;  // where the generator of its lines starts
  std::size_t lines;
  bool open_end;
  /// Lines that start and end on either side of a 64-byte scan.
  bool short_only;
  std::size_t block_size;
  std::uint64_t chunk_size;
};

void PrintTo(const random_lines_case& c, std::ostream* out) {
  *out << c.lines << " " << c.name << " lines, random start " << c.random_start;
}

class random_lines : public testing::TestWithParam<random_lines_case> {};

TEST_P(random_lines, through_a_block_and_chunk_size) {
  // Lines cross reads and chunks, and some are longer than several chunks.
  const random_lines_case& c = GetParam();
  expect_plain_split(random_signatures(c.random_start, c.lines, c.open_end, c.short_only),
                     {{c.block_size, c.chunk_size}});
}

/// name_block_B_chunk_C, and _open_end where the last line has no line feed.
std::string case_name(const testing::TestParamInfo<random_lines_case>& info) {
  const random_lines_case& c = info.param;
  return std::string(c.name) + "_block_" + std::to_string(c.block_size) + "_chunk_" +
         std::to_string(c.chunk_size) + (c.open_end ? "_open_end" : "");
}

/// Each kind of lines with a line feed at the end (random starts 11 and 3)
/// and without (7 and 5).
std::vector<random_lines_case> random_lines_cases() {
  std::vector<random_lines_case> cases;
  for (const bool open_end : {false, true}) {
    const unsigned mixed = open_end ? 7 : 11;
    const unsigned short_start = open_end ? 5 : 3;
    cases.push_back({"by_the_byte", mixed, lines_read_by_the_byte, open_end, false, 1, 64});
    for (const auto& [block_size, chunk_size] : {std::pair<std::size_t, std::uint64_t>{63, 5},
                                                 {1000, 1000},
                                                 {64 * 1024, 7},
                                                 {1 << 20, 1 << 18}})
      cases.push_back({"mixed", mixed, 400, open_end, false, block_size, chunk_size});
    for (const auto& [block_size, chunk_size] :
         {std::pair<std::size_t, std::uint64_t>{7, 64}, {1000, 1000}, {64 * 1024, 7}})
      cases.push_back({"short", short_start, 1000, open_end, true, block_size, chunk_size});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(loading, random_lines, testing::ValuesIn(random_lines_cases()), case_name);

TEST(loading, pieces_held_to_a_small_share_give_the_same_records) {
  // Two pieces in flight, each copying 100 bytes of lines at most and
  // referring to the rest, from index pieces of 4 KiB and gathered pieces
  // of 64 bytes.
  const piece_share small{0, 2, 100, 4096, 64};
  expect_plain_split(random_signatures(13, 3000, true), {{1000, 1000}, {1 << 20, 1 << 18}}, small);
}

TEST(loading, lines_ending_on_block_and_chunk_boundaries) {
  const std::string fixtures[] = {
      std::string(63, 'x') + "\n",                         // line feed on the last byte
      std::string(64, 'x'),                                // open last line fills the chunk
      std::string(63, 'a') + "\n" + std::string(64, 'b'),  // open line in a chunk of its own
      std::string(127, 'x') + "\n" + "y",                  // one byte past the boundary
      std::string(128, '\n'),                              // empty lines only
      "",
  };
  for (const std::string& bytes : fixtures) {
    SCOPED_TRACE(std::to_string(bytes.size()) + " bytes");
    expect_plain_split(bytes, {{64, 64}, {1, 64}, {32, 128}});
  }
}

/// A counted file changed before it is read again, in the middle of
/// write_all_records, each way of writing: the same message, and the same
/// records before it.
struct changed_case {
  const char* name;
  std::size_t block_and_chunk_size;
  std::string rewritten;  // written over s; empty: s cut to 2 bytes
  std::string topic;
};

TEST(loading, counted_file_changed_before_it_is_read_again) {
  const changed_case cases[] = {
      {"shrinks", 4096, "", record(1, "a\n")},
      // Chunks of 2 bytes: one line feed each when counted, none in the
      // first when read again. The size and the number of line feeds stay.
      {"line feeds moved between chunks", 2, "ab\n\nc\n", "1 ab"},
      // Chunks of 3 bytes: the same line feeds in each, other bytes; only
      // what was read tells.
      {"same line feeds, other bytes", 3, "a\nx\ny\n", record(1, "a\n") + "2 x"},
  };
  for (const changed_case& c : cases) {
    for (const writing way : {writing::in_order, writing::through_memory}) {
      SCOPED_TRACE(std::string(c.name) + ", " + name_of(way));
      temp_dir dir;
      write_file(dir.file("s"), "a\nb\nc\n");
      const loaded written =
          load_and_write(dir, source::regular_file, load_mode::count_if_rereadable,
                         c.block_and_chunk_size, c.block_and_chunk_size, way,
                         [&](const signature_table& table, const platform::file& signatures,
                             topic_sink& topic, std::size_t block_size) {
                           EXPECT_EQ(table.count, 3u);
                           if (c.rewritten.empty()) {
                             std::filesystem::resize_file(dir.file("s"), 2);
                           } else {
                             write_file(dir.file("s"), c.rewritten);
                           }
                           return write_all_records(table, signatures, topic, block_size);
                         });
      ASSERT_TRUE(written.result.has_value());
      EXPECT_EQ(written.result->what, "signature file changed while being read");
      EXPECT_EQ(written.result->reason, "it no longer holds the signatures counted");
      EXPECT_EQ(written.topic, c.topic);
    }
  }
}

TEST(loading, a_pass_over_a_file_cut_short_fails_at_every_read) {
  // The file loses its end, or all of it, after it was sized: whichever of
  // the reads under way meets the end first, the pass fails there, and
  // writes nothing.
  std::string bytes;
  for (int k = 1; k <= 3000; ++k) bytes += "line " + std::to_string(k) + "\n";
  for (const unsigned reads : {1u, 2u, 3u}) {
    for (const std::uint64_t kept :
         {std::uint64_t{0}, std::uint64_t{bytes.size() / 2}, std::uint64_t{bytes.size() - 1}}) {
      SCOPED_TRACE(std::to_string(reads) + " reads at once, " + std::to_string(kept) + " kept");
      temp_dir dir;
      write_file(dir.file("s"), bytes);
      write_file(dir.file("i"), "3000\n1\n");
      const loaded written = load_and_write(
          dir, source::file_past_budget, load_mode::lookup, 600, count_chunk_size,
          writing::in_order,
          [&](const signature_table& table, const platform::file& signatures, topic_sink& topic,
              std::size_t block_size) {
            std::filesystem::resize_file(dir.file("s"), kept);
            return select_records(dir, table, signatures, topic, block_size, {}, reads);
          });
      ASSERT_TRUE(written.result.has_value());
      EXPECT_EQ(written.result->what, "signature file changed while being read");
      EXPECT_EQ(written.result->reason, "it was truncated or could not be read");
      EXPECT_EQ(written.topic, "");
    }
  }
}

TEST(loading, file_of_whole_pages_with_a_short_last_line) {
  // Scans read up to scan_padding bytes past the end of the file, which here
  // ends on a page boundary (of 4 KiB or 64 KiB pages): readable bytes must
  // follow the mapping.
  for (const std::size_t size : {std::size_t{4096}, std::size_t{3 * 4096}, std::size_t{65536}}) {
    std::string bytes;
    while (bytes.size() < size - 3) bytes += "0123456789abcdef\n";
    bytes.resize(size - 3);
    bytes += "\nyz";
    SCOPED_TRACE(std::to_string(bytes.size()) + " bytes");
    expect_plain_split(bytes, {{64 * 1024, 256 * 1024}});
  }
}

/// Selects the index i from s in dir every way: the records and the failure
/// of each are those of selection in order; records is how many lines that
/// topic has.
void expect_every_way_alike(const temp_dir& dir, std::size_t records) {
  std::vector<loaded> ways;
  for (const auto& [from, way] : {std::pair{source::regular_file, writing::in_order},
                                  {source::regular_file, writing::through_memory},
                                  {source::file_past_budget, writing::in_order}}) {
    ways.push_back(
        load_and_write(dir, from, load_mode::lookup, 100, count_chunk_size, way,
                       [&](const signature_table& table, const platform::file& signatures,
                           topic_sink& topic, std::size_t block_size) {
                         return select_records(dir, table, signatures, topic, block_size);
                       }));
  }
  EXPECT_EQ(std::count(ways[0].topic.begin(), ways[0].topic.end(), '\n'), records);
  for (std::size_t way = 1; way < ways.size(); ++way) {
    SCOPED_TRACE("way " + std::to_string(way));
    EXPECT_EQ(ways[way].topic, ways[0].topic);
    ASSERT_EQ(ways[way].result.has_value(), ways[0].result.has_value());
    if (ways[0].result) {
      EXPECT_EQ(message_line(*ways[way].result), message_line(*ways[0].result));
    }
  }
}

TEST(loading, selection_every_way_stops_where_selection_in_order_does) {
  // An index of many pieces, with a stop in one of the middle ones: the
  // records before it in every way, the same failure, nothing after it.
  // In one pass, 301 is known to be past the count only after the pass.
  // Odd numbers only: the pass skips lines between those it keeps.
  temp_dir dir;
  std::string signatures;
  for (int k = 1; k <= 300; ++k) signatures += "s" + std::to_string(k) + "\n";
  write_file(dir.file("s"), signatures);
  std::mt19937 random(3);
  std::string before;
  std::string after;
  for (int k = 0; k < 40'000; ++k)
    (k < 30'000 ? before : after) +=
        std::to_string(1 + 2 * (random() % 150)) + (k % 7 ? " " : "\n");
  const std::pair<std::string, std::size_t> stops[] = {
      {"", 40'000}, {"301", 30'000}, {"x", 30'000}, {"0", 30'000}};
  for (const auto& [stop, records] : stops) {
    SCOPED_TRACE("stop \"" + stop + "\"");
    write_file(dir.file("i"), before + stop + "\n" + after);
    expect_every_way_alike(dir, records);
  }
}

TEST(loading, control_z_ends_the_signatures_every_way) {
  // Where text mode ends a file at a Ctrl-Z, two signatures and 3 names
  // none; elsewhere the byte is part of line 2, and all three are written.
  temp_dir dir;
  write_file(dir.file("s"), std::string(150, 'a') + "\nb\x1a" + "c\nd\n");
  write_file(dir.file("i"), "2 1 3");
  expect_every_way_alike(dir, platform::text_mode_line_ends ? 2 : 3);
}

TEST(loading, a_stream_ends_at_control_z_without_reading_on) {
  // The writer stays after the Ctrl-Z, with more to send: the load ends at
  // the byte, held or copied, without waiting for the stream's end.
  if (!platform::text_mode_line_ends) GTEST_SKIP() << "no Ctrl-Z ends an input here";
  const std::string before_end = "a\nb\n" + std::string(500, 'x') + "\n";
  const std::string bytes = before_end + "\x1a" + std::string(1000, 'y') + "\n";
  constexpr std::size_t block_size = 64;
  for (const std::uint64_t budget : {platform::no_limit, std::uint64_t{2 * block_size + 1}}) {
    for (const load_mode mode : {load_mode::lookup, load_mode::count_if_rereadable}) {
      SCOPED_TRACE((budget == platform::no_limit ? "held, " : "copied, ") +
                   std::string(mode == load_mode::lookup ? "lookup" : "count"));
      platform::file signatures;
      platform::file write_end;
      make_pipe(signatures, write_end);
      signature_table table;
      auto loading = std::async(std::launch::async, [&] {
        return load_signatures(signatures, "s", mode, {budget, budget}, table, block_size);
      });
      ASSERT_TRUE(platform::write_fully(write_end, bytes.data(), bytes.size()));
      const bool ended = loading.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      static_cast<void>(platform::close_file(write_end));
      EXPECT_FALSE(loading.get().has_value());
      EXPECT_TRUE(ended) << "the load waited for the stream's end";
      EXPECT_EQ(table.size, before_end.size());
      if (table.contents != table_contents::unread) {
        EXPECT_EQ(table.count, 3u);
      }
    }
  }
}

TEST(loading, the_failure_told_is_the_first_chunks_whichever_fails_first) {
  // Eight chunks on eight threads, all begun at once; two fail, one of
  // them 50 ms after the other. Chunk 2's failure is told either way.
  struct failing_pair {
    std::uint64_t sooner;
    std::uint64_t later;
  };
  for (const failing_pair pair : {failing_pair{2, 5}, failing_pair{5, 2}}) {
    SCOPED_TRACE("chunk " + std::to_string(pair.sooner) + " fails first");
    const int told = for_each_piece(
        8,
        [&](std::uint64_t chunk) {
          // Long enough for every thread to take a chunk of its own.
          std::this_thread::sleep_for(std::chrono::milliseconds(chunk == pair.later ? 60 : 10));
          return chunk == pair.sooner || chunk == pair.later ? static_cast<int>(100 + chunk) : 0;
        },
        8);
    EXPECT_EQ(told, 102);
  }
}

}  // namespace
