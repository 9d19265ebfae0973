/*
 * Runs index_reader over small inputs and compares the numbers it yields, each with its line, and
 * the item that ends the run. Each case is written to a file and read at several block sizes with
 * the same result expected, so the place where a block ends must not show. text() and line() tell
 * of the item next() has just returned, so they are read before the next call. The last test reads
 * a folder, to see a read error reported with its cause.
 */
#include "index_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.h"
#include "test_files.h"

namespace {

struct reader_case {
  const char* name;
  std::string bytes;
  std::vector<std::string> numbers;  // text() of each number, line appended as "@line"
  // The first item that is not a number. A case that stops at letters or a lone sign expects end,
  // just as one whose input runs out.
  index_reader::item last;
};

std::ostream& operator<<(std::ostream& out, const reader_case& c) { return out << c.name; }

class index_reading : public testing::TestWithParam<reader_case> {};

TEST_P(index_reading, reads_numbers_and_stops_like_scanf) {
  const reader_case& c = GetParam();
  // next() reads without a bounds check per byte only while 32 bytes or more
  // remain in its buffer, which no case's bytes hold alone. Padded, in one
  // block, every item is read that way: 64 blanks after the bytes give the
  // margin, and a 0 before them takes the first call, which starts on an
  // empty buffer and so always reads with checks.
  std::vector<std::string> padded_numbers{"0@1"};
  // The added 0 shares the first line with the case's bytes, so their expected lines do not shift.
  padded_numbers.insert(padded_numbers.end(), c.numbers.begin(), c.numbers.end());
  const std::string padded = "0 " + c.bytes + std::string(64, ' ');
  struct variant {
    std::string bytes;
    std::vector<std::string> numbers;
    std::size_t block_size;
  };
  // Tiny blocks split numbers, signs and white space across reads.
  const variant variants[] = {{c.bytes, c.numbers, 1},
                              {c.bytes, c.numbers, 2},
                              {c.bytes, c.numbers, 3},
                              {c.bytes, c.numbers, 4096},
                              {padded, padded_numbers, padded.size()}};
  temp_dir dir;
  for (const variant& v : variants) {
    SCOPED_TRACE("block size " + std::to_string(v.block_size) + ", " +
                 std::to_string(v.bytes.size()) + " bytes");
    write_file(dir.file("i"), v.bytes);
    const platform::file index = open_input(dir.file("i"));
    ASSERT_TRUE(index.is_open());
    index_reader reader(index, "i", v.block_size);
    std::vector<std::string> seen;
    // Declared outside the loop because the item that ended it is checked afterwards.
    index_reader::item item;
    while ((item = reader.next()) == index_reader::item::number)
      seen.push_back(reader.text() + "@" + std::to_string(reader.line()));
    // The loop leaves out a number past 64 bits, yet its text and line are still available and
    // belong to the expected list.
    if (item == index_reader::item::too_large)
      seen.push_back(reader.text() + "@" + std::to_string(reader.line()));
    EXPECT_EQ(seen, v.numbers);
    EXPECT_EQ(item, c.last);
  }
}

using item = index_reader::item;

// After a stop nothing more is read: "12abc 4" gives 12 and then end, and the 4 is never seen.
// "0x10" gives 0 and stops at the x. In "-000123456789012345678901" the zeros are dropped and the
// sign is kept.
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
        reader_case{"stops_at_letters_after_digits", "12abc 4", {"12@1"}, item::end},
        reader_case{"stops_at_lone_sign", "1 - 2", {"1@1"}, item::end},
        reader_case{"stops_at_sign_before_space", "1 +\n2", {"1@1"}, item::end},
        reader_case{"stops_at_double_sign", "--1", {}, item::end},
        reader_case{"stops_at_control_z", "1\r\n\x1a", {"1@1"}, item::end},
        reader_case{"stops_at_hex_prefix", "0x10", {"0@1"}, item::end},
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
                    item::too_large}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(index_reading_failure, directory_read_is_reported) {
  temp_dir dir;
  const platform::file folder = open_input(dir.path());
  if (!folder.is_open()) GTEST_SKIP() << "folders do not open as files here";
  index_reader reader(folder, "d");
  // A read error has an item of its own, so a caller can tell it from the end of the index;
  // read_failure() is asked only after it.
  EXPECT_EQ(reader.next(), index_reader::item::failed);
  EXPECT_EQ(reader.read_failure().what, "cannot read index file");
  EXPECT_FALSE(reader.read_failure().reason.empty());
}

}  // namespace
