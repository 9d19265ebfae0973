// The index as the tool reads it: cut into pieces at white space, each
// parsed on its own, the way repeated scanf("%d") reads the whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "inputs/index_cutter.h"
#include "inputs/index_parser.h"
#include "temp_dir.h"
#include "test_files.h"

namespace {

struct reader_case {
  const char* name;
  std::string bytes;
  std::vector<std::string> numbers;  // text() of each number, line appended as "@line"
  // What ended the run. It is end both when the input ran out and when an item was no number; only
  // stop tells those two apart.
  index_parser::item last;
  std::string stop = {};  // the item that is not a number, as a notice shows it
};

// GoogleTest prints a case through this operator, so a failure shows its name instead of a dump of
// its bytes.
std::ostream& operator<<(std::ostream& out, const reader_case& c) { return out << c.name; }

struct parsed {
  std::vector<std::string> numbers;
  index_parser::item last = index_parser::item::end;
  std::string stop;
  // Set from the after of the last piece taken, and empty when no read failed.
  outcome failed;
};

/// Takes every piece of index and parses it as selection does, up to the
/// first item that ends the run.
parsed cut_and_parse(index_cutter& index) {
  parsed result;
  index_piece piece;
  while (index.take(piece)) {
    index_parser numbers(piece.bytes.data(), piece.bytes.data() + piece.bytes.size());
    index_parser::item item;
    while ((item = numbers.next()) == index_parser::item::number)
      result.numbers.push_back(numbers.text() + "@" +
                               std::to_string(piece.lines_before + numbers.line()));
    if (item == index_parser::item::too_large) {
      result.numbers.push_back(numbers.text() + "@" +
                               std::to_string(piece.lines_before + numbers.line()));
      result.last = item;
      return result;
    }
    if (!numbers.at_bytes_end()) {
      result.stop = numbers.item_text();
      return result;
    }
    if (piece.failed_after) {
      result.failed = piece.failed_after;
      return result;
    }
  }
  return result;
}

class index_reading : public testing::TestWithParam<reader_case> {};

TEST_P(index_reading, reads_numbers_and_stops_like_scanf) {
  const reader_case& c = GetParam();
  // The parser reads up to 19 digits of a number, or to the end of its
  // piece, before it checks for overflow. Padded, in one piece, no item
  // ends the bytes: 64 blanks follow them, and a 0 before them takes the
  // first call.
  std::vector<std::string> padded_numbers{"0@1"};
  padded_numbers.insert(padded_numbers.end(), c.numbers.begin(), c.numbers.end());
  const std::string padded = "0 " + c.bytes + std::string(64, ' ');
  struct variant {
    std::string bytes;
    std::vector<std::string> numbers;
    std::size_t piece_size;
    std::size_t read_size;
  };
  // Tiny pieces and reads split numbers, signs and white space.
  const variant variants[] = {
      {c.bytes, c.numbers, 1, 1},       {c.bytes, c.numbers, 2, 3},
      {c.bytes, c.numbers, 3, 1},       {c.bytes, c.numbers, 4096, 2},
      {c.bytes, c.numbers, 4096, 4096}, {padded, padded_numbers, 4096, 4096}};
  // A mark counts only at the start.
  const bool marked =
      !c.bytes.empty() && (c.bytes[0] == '\xEF' || c.bytes[0] == '\xFF' || c.bytes[0] == '\xFE');
  temp_dir dir;
  for (const variant& v : variants) {
    if (marked && v.bytes == padded) continue;
    SCOPED_TRACE("pieces of " + std::to_string(v.piece_size) + ", reads of " +
                 std::to_string(v.read_size) + ", " + std::to_string(v.bytes.size()) + " bytes");
    write_file(dir.file("i"), v.bytes);
    index_cutter index(open_input(dir.file("i")), "i", v.piece_size, v.read_size);
    const parsed seen = cut_and_parse(index);
    EXPECT_EQ(seen.numbers, v.numbers);
    EXPECT_EQ(seen.last, c.last);
    EXPECT_EQ(seen.stop, c.stop);
    EXPECT_FALSE(seen.failed.has_value());
  }
  // From a pipe written three bytes at a time, reads come short and fill
  // a block together. Reading ends at once at an item that is no number,
  // shown as far as it arrived; few bytes follow one, so the writer never
  // waits on a full pipe.
  const auto unmarked = [](std::string shown) {
    if (shown.ends_with("...")) shown.resize(shown.size() - 3);
    return shown;
  };
  for (const std::size_t piece_size : {std::size_t{2}, std::size_t{4096}}) {
    SCOPED_TRACE("from a pipe, pieces of " + std::to_string(piece_size));
    platform::file read_end;
    platform::file write_end;
    make_pipe(read_end, write_end);
    std::thread writer([&c, out = std::move(write_end)] {
      for (std::size_t at = 0; at < c.bytes.size(); at += 3) {
        const std::size_t size = std::min<std::size_t>(3, c.bytes.size() - at);
        if (!platform::write_fully(out, c.bytes.data() + at, size)) return;
        std::this_thread::yield();
      }
    });
    parsed seen;
    {
      index_cutter index(std::move(read_end), "p", piece_size, 4096);
      seen = cut_and_parse(index);
      writer.join();
    }
    EXPECT_EQ(seen.numbers, c.numbers);
    EXPECT_EQ(seen.last, c.last);
    EXPECT_TRUE(unmarked(c.stop).starts_with(unmarked(seen.stop))) << seen.stop;
    EXPECT_FALSE(seen.failed.has_value());
  }
}

using item = index_parser::item;

INSTANTIATE_TEST_SUITE_P(
    cases, index_reading,
    testing::Values(
        reader_case{"empty", "", {}, item::end},
        reader_case{"one_per_line", "3\n1\n", {"3@1", "1@2"}, item::end},
        reader_case{
            "signs_and_zeros", "+7 -3 007 -0 +0", {"7@1", "-3@1", "7@1", "0@1", "0@1"}, item::end},
        reader_case{"blank_lines_count", "\n\n5\r\n\n6", {"5@3", "6@5"}, item::end},
        reader_case{
            "vertical_tab_and_form_feed", "1\v2\f3\t4", {"1@1", "2@1", "3@1", "4@1"}, item::end},
        reader_case{"stops_at_letters_after_digits", "12abc 4", {"12@1"}, item::end, "abc"},
        reader_case{"sign_after_digits_starts_a_number",
                    "7777-5+6 +-1",
                    {"7777@1", "-5@1", "6@1"},
                    item::end,
                    "+-1"},
        // A sign inside an item that stops is no place to cut it.
        reader_case{
            "sign_inside_an_item_that_is_no_number", "12:3-4 5", {"12@1"}, item::end, ":3-4"},
        reader_case{"sign_inside_an_item_after_numbers",
                    "5-2x3-4+1 6",
                    {"5@1", "-2@1"},
                    item::end,
                    "x3-4+1"},
        reader_case{"long_item_with_signs_is_shown_cut",
                    "1\n:3" + std::string(40, '-') + "4 5",
                    {"1@1"},
                    item::end,
                    ":3" + std::string(30, '-') + "..."},
        reader_case{"stops_at_lone_sign", "1 - 2", {"1@1"}, item::end, "-"},
        reader_case{"stops_at_sign_before_space", "1 +\n2", {"1@1"}, item::end, "+"},
        reader_case{"stops_at_double_sign", "--1", {}, item::end, "--1"},
        reader_case{"stops_at_control_z",
                    "1\r\n\x1a",
                    {"1@1"},
                    item::end,
                    platform::text_mode_line_ends ? "" : "\x1a"},
        reader_case{"stops_at_hex_prefix", "0x10", {"0@1"}, item::end, "x10"},
        reader_case{
            "largest_64_bit_value", "18446744073709551615", {"18446744073709551615@1"}, item::end},
        reader_case{"past_64_bits",
                    "1\n\n18446744073709551616",
                    {"1@1", "18446744073709551616@3"},
                    item::too_large},
        reader_case{"past_64_bits_negative",
                    "-000123456789012345678901",
                    {"-123456789012345678901@1"},
                    item::too_large},
        reader_case{"very_long_number_is_shortened",
                    std::string(100, '9'),
                    {std::string(40, '9') + "...@1"},
                    item::too_large},
        reader_case{"thousands_of_digits_are_shortened",
                    "\n" + std::string(5000, '1') + "2 3",
                    {std::string(40, '1') + "...@2"},
                    item::too_large},
        // Too long to be carried before the next read: copied with it.
        reader_case{"stops_after_thousands_of_digits",
                    std::string(4090, '1') + "x" + std::string(30, 'y') + " 5",
                    {std::string(40, '1') + "...@1"},
                    item::too_large},
        reader_case{"thousands_of_leading_zeros",
                    "-" + std::string(5000, '0') + "5\n6",
                    {"-5@1", "6@2"},
                    item::end},
        // Past 96 bytes the open item is trimmed of its leading zeros; a
        // run of zeros alone keeps one.
        reader_case{
            "long_run_of_zeros_is_zero", "1 " + std::string(100, '0'), {"1@1", "0@1"}, item::end},
        reader_case{"utf8_mark_skipped",
                    "\xEF\xBB\xBF"
                    "4\n5",
                    {"4@1", "5@2"},
                    item::end},
        reader_case{"utf16_little_endian",
                    std::string("\xFF\xFE"
                                "1\0\r\0\n\0"
                                "2\0"
                                "3\0",
                                12),
                    {"1@1", "23@2"},
                    item::end},
        reader_case{"utf16_big_endian",
                    std::string("\xFE\xFF\0"
                                "7\0 \0"
                                "8",
                                8),
                    {"7@1", "8@1"},
                    item::end},
        reader_case{"utf16_stops_outside_ascii",
                    std::string("\xFF\xFE"
                                "9\0 \0\x10\x04"
                                "1\0",
                                10),
                    {"9@1"},
                    item::end,
                    "\xd0\x90"
                    "1"},
        reader_case{"mark_only_at_the_start",
                    "1 \xEF\xBB\xBF"
                    "2",
                    {"1@1"},
                    item::end,
                    "\xEF\xBB\xBF"
                    "2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(index_pieces, keep_their_bytes_and_lines_while_later_ones_are_taken) {
  // Numbers of every width on lines of every length, blank lines among
  // them: nothing the cutter rewrites, so the pieces put together are the
  // file.
  std::string bytes;
  for (unsigned n = 1; bytes.size() < 300 * 1024; ++n) {
    bytes += std::to_string(n * 7919 % 100003);
    bytes += n % 5 == 0 ? "\n\n" : n % 3 == 0 ? " " : "\n";
  }
  const struct {
    std::size_t piece_size, read_size;
  } sizes[] = {{2, 3}, {5, 7}, {64, 3}, {4096, 4096}, {65536, 256 * 1024}, {65536, 1000}};
  temp_dir dir;
  write_file(dir.file("i"), bytes);
  for (const auto& size : sizes) {
    SCOPED_TRACE("pieces of " + std::to_string(size.piece_size) + ", reads of " +
                 std::to_string(size.read_size));
    index_cutter index(open_input(dir.file("i")), "i", size.piece_size, size.read_size);
    std::vector<index_piece> pieces(1);
    while (index.take(pieces.back())) pieces.emplace_back();
    pieces.pop_back();
    std::string joined;
    std::uint64_t lines = 0;
    for (std::size_t at = 0; at < pieces.size(); ++at) {
      const index_piece& piece = pieces[at];
      ASSERT_EQ(piece.order, at);
      ASSERT_FALSE(piece.failed_after.has_value());
      ASSERT_EQ(piece.lines_before, lines);
      lines += static_cast<std::uint64_t>(
          std::count(piece.bytes.data(), piece.bytes.data() + piece.bytes.size(), '\n'));
      joined.append(piece.bytes.data(), piece.bytes.size());
    }
    // Where they differ, not the whole of both.
    const auto differ = std::mismatch(joined.begin(), joined.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(differ.first - joined.begin(), static_cast<std::ptrdiff_t>(bytes.size()));
    EXPECT_EQ(joined.size(), bytes.size());
  }
}

TEST(index_reading_failure, directory_read_is_reported) {
  temp_dir dir;
  platform::file folder = open_input(dir.path());
  // POSIX systems open a folder for reading and fail only at the read, which is the failure wanted
  // here; where opening itself fails there is nothing to test.
  if (!folder.is_open()) GTEST_SKIP() << "folders do not open as files here";
  index_cutter index(std::move(folder), "d");
  // failed is set only inside the take loop, so a read that fails at once must still hand over a
  // piece, with its after set.
  const parsed seen = cut_and_parse(index);
  ASSERT_TRUE(seen.failed.has_value());
  EXPECT_EQ(seen.failed->what, "cannot read index file");
  EXPECT_FALSE(seen.failed->reason.empty());
}

TEST(index_reading_failure, a_trailer_that_is_no_number_ends_reading_at_its_first_byte) {
  // The rest never comes: a take waiting for it would wait forever.
  platform::file read_end;
  platform::file write_end;
  make_pipe(read_end, write_end);
  const std::string sent = "1\n2 xy";
  ASSERT_TRUE(platform::write_fully(write_end, sent.data(), sent.size()));
  index_cutter index(std::move(read_end), "p");
  const parsed seen = cut_and_parse(index);
  EXPECT_EQ(seen.numbers, (std::vector<std::string>{"1@1", "2@2"}));
  index_piece piece;
  EXPECT_FALSE(index.take(piece));
}

#ifndef _WIN32
TEST(index_reading_failure, a_number_cut_off_by_a_failed_read_is_dropped) {
  // A socket whose reads time out: the bytes sent, then a read error.
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  const timeval wait{0, 100 * 1000};
  ASSERT_EQ(setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  const platform::file write_end(ends[1]);
  const std::string sent = "1\n23";
  ASSERT_TRUE(platform::write_fully(write_end, sent.data(), sent.size()));
  index_cutter index{platform::file(ends[0]), "s"};
  const parsed seen = cut_and_parse(index);
  EXPECT_EQ(seen.numbers, (std::vector<std::string>{"1@1"}));
  ASSERT_TRUE(seen.failed.has_value());
  EXPECT_EQ(seen.failed->what, "cannot read index file");
}
#endif

#ifdef F_GETPIPE_SZ
TEST(index_reading_ahead, holds_a_few_reads_while_no_piece_is_taken) {
  // Nothing is taken: once a few reads are held the reading thread waits,
  // and the writer only fills the pipe. Written until it has waited half a
  // second, or far past what the reads may hold.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const platform::file write_end(ends[1]);
  ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  const int pipe_size = fcntl(ends[1], F_GETPIPE_SZ);
  ASSERT_GT(pipe_size, 0);
  constexpr std::size_t read_size = 4096;
  index_cutter index{platform::file(ends[0]), "p", 4096, read_size};
  std::string numbers;
  while (numbers.size() < read_size) numbers += "12\n";
  numbers.resize(read_size);
  std::size_t written = 0;
  for (int waited = 0; waited < 50 && written < 64 * read_size;) {
    const ssize_t wrote = write(ends[1], numbers.data(), numbers.size());
    if (wrote > 0) {
      written += static_cast<std::size_t>(wrote);
      waited = 0;
      continue;
    }
    ASSERT_EQ(errno, EAGAIN);
    ++waited;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT(written, static_cast<std::size_t>(pipe_size) + (index_reads_ahead + 1) * read_size);
}
#endif

TEST(index_reading_failure, stop_ends_a_take_that_waits_for_input) {
  platform::file read_end;
  platform::file write_end;
  make_pipe(read_end, write_end);
  index_cutter index(std::move(read_end), "p");
  // The delay gives the take below time to start waiting on the empty pipe, so that stop has to
  // wake it.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    index.stop();
  });
  index_piece piece;
  // Nothing is ever written and write_end stays open, so only stop can end this call. An EXPECT
  // lets the test go on to the join even when it fails.
  EXPECT_FALSE(index.take(piece));
  // The thread uses index by reference, so it must finish before index is destroyed; destroying a
  // thread that was not joined would also end the program.
  stopper.join();
}

}  // namespace
