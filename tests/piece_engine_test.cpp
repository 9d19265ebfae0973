// Pieces built on several threads reach the topic file in order, written or
// through memory: whatever stops the run, the file holds the pieces before
// the stop, and the stop told is the first piece's.

#include "output/piece_engine.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "test_files.h"

namespace {

/// Piece n's records: a few KiB, so that pieces share pages.
std::string records_of(int n) {
  std::string bytes;
  while (bytes.size() < 3000) bytes += "piece " + std::to_string(n) + "\n";
  return bytes;
}

/// A piece holds its records' bytes, which they may refer to until they
/// are in the file.
struct numbered_piece {
  int number = 0;
  std::string bytes;
  outcome failed_after;
};

struct numbered_pieces {
  using piece = numbered_piece;
  int next = 0;
  int count = 40;
  bool take(numbered_piece& taken) {
    if (next == count) return false;
    taken.number = next++;
    taken.bytes = records_of(taken.number);
    return true;
  }
  void stop() {}
};

/// Piece n's records, the first bytes copied and the rest referred to
/// where the piece holds them.
void add_records(const numbered_piece& taken, record_buffer& records) {
  records.append(taken.bytes.data(), 100);
  records.refer(taken.bytes.data() + 100, taken.bytes.size() - 100);
}

struct stop_case {
  const char* name;
  int thrown_at;         // build runs out of memory at this piece, or -1
  int failed_at;         // build fails at this piece, after its records, or -1
  int also_failed_at;    // and at this one, with another message, or -1
  int last_at;           // the run ends quietly after this piece, or -1
  std::uint64_t mapped;  // bytes; what goes past them is written
  int pieces_kept;       // of 40
  const char* what;      // of the failure, or nullptr
};

/// Where piece n's records start, after those of every piece before it.
std::uint64_t place_of(int n) {
  std::uint64_t place = 0;
  for (int before = 0; before < n; ++before) place += records_of(before).size();
  return place;
}

/// Runs the pieces of c into the file out of dir, through memory or not,
/// on workers holding pieces_held pieces at once; placed, each piece knows
/// where its records go before its turn.
outcome run_pieces(const stop_case& c, topic_sink& topic, bool placed = false,
                   unsigned workers = max_workers, unsigned pieces_held = max_workers) {
  numbered_pieces pieces;
  const auto build = [&](const numbered_piece& taken, record_buffer& records,
                         bool& last) -> outcome {
    if (placed) records.place_at(place_of(taken.number));
    if (taken.number == c.thrown_at) throw std::bad_alloc();
    // A failure decided in its turn, late: later pieces are built meanwhile.
    if (taken.number == c.failed_at && c.thrown_at > c.failed_at)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    add_records(taken, records);
    last = taken.number == c.last_at;
    if (taken.number == c.failed_at) return failure{"piece failed", "out", ""};
    if (taken.number == c.also_failed_at) return failure{"other piece failed", "out", ""};
    return std::nullopt;
  };
  return write_pieces(topic, pieces, build, failure{"out of memory", "", ""}, workers, pieces_held);
}

TEST(write_pieces, keeps_the_pieces_before_what_stopped_the_run) {
  const stop_case cases[] = {
      {"every piece", -1, -1, -1, -1, 1 << 20, 40, nullptr},
      {"records past the mapped room", -1, -1, -1, -1, 5000, 40, nullptr},
      {"out of memory", 17, -1, -1, -1, 1 << 20, 17, "out of memory"},
      {"a failure after a piece's records", -1, 23, -1, -1, 1 << 20, 24, "piece failed"},
      // Built at once, the later piece may fail first: the earlier is told.
      {"two failures", -1, 12, 31, -1, 1 << 20, 13, "piece failed"},
      {"a failure after memory ran out", 9, 30, -1, -1, 1 << 20, 9, "out of memory"},
      {"memory running out after a failure, first in time", 14, 12, -1, -1, 1 << 20, 13,
       "piece failed"},
      {"a quiet end", -1, -1, 35, 8, 1 << 20, 9, nullptr},
  };
  enum way { in_order, through_memory, placed };
  // As many pieces held as workers, and more: parked ones wait for their
  // turns while their workers build the next.
  const unsigned holding[][2] = {{max_workers, max_workers}, {3, 2 * max_workers}};
  for (const auto& [workers, pieces_held] : holding)
    for (const way each : {in_order, through_memory, placed}) {
      for (const stop_case& c : cases) {
        SCOPED_TRACE(std::string(c.name) +
                     (each == in_order         ? ", in order"
                      : each == through_memory ? ", through memory"
                                               : ", placed before its turn") +
                     ", " + std::to_string(workers) + " workers holding " +
                     std::to_string(pieces_held));
        temp_dir dir;
        outcome result;
        {
          const platform::file file = open_output(dir.file("out"));
          topic_sink topic(file, "out");
          if (each != in_order && !topic.map(c.mapped, each == placed ? place_of(40) : 0))
            GTEST_SKIP() << "no writing through memory here";
          if (each == placed) {
            ASSERT_TRUE(topic.stores_placed());
          }
          result = run_pieces(c, topic, each == placed, workers, pieces_held);
        }
        std::string expected;
        for (int n = 0; n < c.pieces_kept; ++n) expected += records_of(n);
        EXPECT_EQ(read_file(dir.file("out")), expected);
        ASSERT_EQ(result.has_value(), c.what != nullptr);
        if (result) {
          EXPECT_EQ(result->what, c.what);
        }
      }
    }
}

TEST(write_pieces, a_stalled_piece_holds_up_no_other_build_within_the_pieces_held) {
  // Piece 0's build waits until the other buffers are all built into:
  // their pieces wait for their turns while the workers go on, and no
  // more than pieces_held are taken.
  constexpr unsigned workers = 3;
  constexpr unsigned pieces_held = 7;
  for (const bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "through memory" : "in order");
    temp_dir dir;
    std::atomic<unsigned> begun{0};
    unsigned begun_while_stalled = 0;
    unsigned begun_a_while_after = 0;
    {
      const platform::file file = open_output(dir.file("out"));
      topic_sink topic(file, "out");
      if (mapped && !topic.map(1 << 20)) GTEST_SKIP() << "no writing through memory here";
      numbered_pieces pieces;
      const auto build = [&](const numbered_piece& taken, record_buffer& records,
                             bool&) -> outcome {
        ++begun;
        if (taken.number == 0) {
          const auto given_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (begun < pieces_held && std::chrono::steady_clock::now() < given_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          begun_while_stalled = begun;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          begun_a_while_after = begun;
        }
        add_records(taken, records);
        return std::nullopt;
      };
      EXPECT_FALSE(write_pieces(topic, pieces, build, failure{}, workers, pieces_held));
    }
    EXPECT_EQ(begun_while_stalled, pieces_held);
    EXPECT_EQ(begun_a_while_after, pieces_held);
    std::string expected;
    for (int n = 0; n < 40; ++n) expected += records_of(n);
    EXPECT_EQ(read_file(dir.file("out")), expected);
  }
}

/// Every sink_facts of a grid of values, each field varied.
std::vector<sink_facts> every_sink_facts() {
  const std::uint64_t mib = std::uint64_t{1} << 20;
  std::vector<sink_facts> all;
  for (const bool emptied : {false, true})
    for (const char* file_system : {"tmpfs", "ext4", "xfs", "btrfs", "nfs", ""})
      for (const bool enough_workers : {false, true})
        for (const bool selection : {false, true})
          for (const std::uint64_t average_line : {0, 6, 63, 64, 100, 4096})
            for (const std::uint64_t records : {std::uint64_t{0}, 5 * mib, 300 * mib, 900 * mib})
              for (const std::uint64_t every_line_once : {std::uint64_t{0}, 400 * mib, 2000 * mib})
                for (const std::uint64_t share : {std::uint64_t{0}, 1024 * mib})
                  all.push_back({emptied, file_system, enough_workers, selection, average_line,
                                 records, every_line_once, share});
  return all;
}

std::string described(const sink_facts& facts) {
  return std::string(facts.emptied_regular_file ? "emptied file" : "not emptied") + " on \"" +
         facts.file_system + "\"" + (facts.enough_workers ? ", enough workers" : "") +
         (facts.selection ? ", selection" : ", count mode") + ", lines of " +
         std::to_string(facts.average_line) + ", records " + std::to_string(facts.records) +
         ", every line once " + std::to_string(facts.every_line_once) + ", share " +
         std::to_string(facts.mapping_share);
}

TEST(choose_sink, maps_or_sets_aside_room_only_where_it_is_safe_and_measured_to_pay) {
  for (const sink_facts& facts : every_sink_facts()) {
    const sink_choice chosen = choose_sink(facts);
    SCOPED_TRACE(described(facts));
    // Only a file the tool emptied is mapped or given room: others' bytes
    // and streams are written where they stand.
    if (!facts.emptied_regular_file) {
      EXPECT_EQ(chosen.way, sink_way::in_order);
      continue;
    }
    // A shared mapping costs more than writing on the disks' file systems,
    // and pays only with enough workers storing at once.
    if (facts.file_system != "tmpfs" || !facts.enough_workers) {
      EXPECT_NE(chosen.way, sink_way::through_memory);
    }
    if (chosen.way == sink_way::into_reserved_space) {
      EXPECT_LE(chosen.size, facts.records) << "room set aside past the records";
    }
    if (chosen.way == sink_way::through_memory) {
      if (!facts.selection) {
        EXPECT_GE(chosen.size, facts.records) << "count mode's records past the mapping";
      } else {
        // Every line once fits, and the likely records stay within the share.
        EXPECT_GE(chosen.size, facts.every_line_once);
        EXPECT_LE(chosen.size, std::max(facts.every_line_once, facts.mapping_share));
      }
      // Longer lines pay no less.
      sink_facts longer = facts;
      longer.average_line *= 2;
      EXPECT_EQ(choose_sink(longer).way, sink_way::through_memory);
    }
  }
  // Where it was measured to pay, a way other than writing in order.
  const std::uint64_t mib = std::uint64_t{1} << 20;
  EXPECT_EQ(choose_sink({true, "tmpfs", true, false, 100, 300 * mib, 0, 1024 * mib}).way,
            sink_way::through_memory);
  for (const char* file_system : {"ext4", "xfs"}) {
    EXPECT_EQ(choose_sink({true, file_system, true, true, 64, 900 * mib, 0, 1024 * mib}).way,
              sink_way::into_reserved_space)
        << file_system;
  }
}

#ifdef __linux__
TEST(topic_sink, sets_aside_room_in_steps_ahead_of_what_is_written) {
  // Room for 1 GiB of records is not taken at once: one step ahead of the
  // first MiB written, 32 MiB and a sixteenth of it.
  temp_dir dir;
  struct statfs where {};
  ASSERT_EQ(statfs(dir.path().c_str(), &where), 0);
  if (where.f_type != EXT4_SUPER_MAGIC && where.f_type != XFS_SUPER_MAGIC)
    GTEST_SKIP() << "room is set aside on ext4 and xfs only";
  const platform::file file = open_output(dir.file("out"));
  topic_sink topic(file, "out");
  topic.start({sink_way::into_reserved_space, std::uint64_t{1} << 30});
  const std::string bytes(std::size_t{1} << 20, 'x');
  record_buffer records;
  records.append(bytes.data(), bytes.size());
  std::uint64_t place = 0;
  const auto room_past_the_end = [&] {
    struct stat status {};
    EXPECT_EQ(stat(dir.file("out").c_str(), &status), 0);
    return static_cast<std::int64_t>(status.st_blocks) * 512 - status.st_size;
  };
  ASSERT_EQ(topic.take_turn(records, place), 0);
  EXPECT_GE(room_past_the_end(), 31 << 20);
  EXPECT_LE(room_past_the_end(), (32 << 20) + (1 << 16));
  ASSERT_EQ(topic.finish(), 0);
  EXPECT_LE(room_past_the_end(), 4096);
}
#endif

#ifndef _WIN32
TEST(write_pieces, a_failed_write_wins_over_what_ended_its_piece) {
  platform::file full;
  ASSERT_EQ(platform::open_for_writing("/dev/full", full), 0);
  topic_sink topic(full, "/dev/full");
  const outcome result = run_pieces({"full", -1, 0, -1, -1, 0, 0, nullptr}, topic);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(message_line(*result), "topic_builder: cannot write topic file: /dev/full: " +
                                       platform::error_text(ENOSPC) + "\n");
}
#endif

}  // namespace
