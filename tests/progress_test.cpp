/*
 * Checks the text of the progress line, and the topic size worked out ahead in count mode. Each
 * state is given to the formatter with a column limit and a caller-owned buffer, and the returned
 * text is compared whole, so spacing, rounding and units all count. The last test instead adds up
 * a topic's bytes record by record and compares the sum with the computed size.
 */
#include "progress/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "output/topic_records.h"
#include "platform/platform.h"
#include "signatures/signature_table.h"

namespace {

TEST(progress_line_text, says_the_activity_its_bytes_of_how_many_and_the_rate_in_three_figures) {
  struct text_case {
    progress::activity now;
    std::uint64_t done;
    std::uint64_t total;
    double rate;
    std::string text;
  };
  constexpr std::uint64_t mib = 1024 * 1024;
  // A total of 0 leaves out the "of" part and a negative rate leaves out the rate, while a rate of
  // 0 is still shown. Units change before a fourth digit is needed: 1000 bytes is 1000 / 1024 =
  // 0.98 KiB.
  const text_case cases[] = {
      {progress::activity::none, 5, 10, 1, ""},
      {progress::activity::sorting_records, 0, 0, 0, "topic_builder: sorting the records"},
      {progress::activity::reading_signatures, 512, 0, -1,
       "topic_builder: reading the signature file: 512 B"},
      {progress::activity::sorting_index, 999, 1000, 0,
       "topic_builder: sorting the index: 999 B of "
       "0.98 KiB, 0 B/s"},
      {progress::activity::writing_topic, 3 * mib / 2, 8192 * mib, 410.4 * mib,
       "topic_builder: writing the topic: 1.50 MiB of 8.00 GiB, 410 MiB/s"},
      {progress::activity::reading_signatures, 12 * 1024 * mib + 300 * mib, 0, 99.5 * 1024,
       "topic_builder: reading the signature file: 12.3 GiB, 99.5 KiB/s"},
      {progress::activity::writing_topic, UINT64_MAX, 0, -1,
       "topic_builder: writing the topic: 16.0 EiB"},
  };
  for (const text_case& c : cases) {
    char text[160];
    EXPECT_EQ(progress::line_text({c.now, c.done, c.total, c.rate}, 79, text, sizeof text), c.text);
  }
}

// Narrower, the line drops the tool's name, then the words after the
// figures, then the activity, then every figure but the rate; then it is cut.
TEST(progress_line_text, drops_words_before_figures_and_keeps_the_rate) {
  constexpr std::uint64_t mib = 1024 * 1024;
  const progress::line_state selecting{progress::activity::writing_topic, 953 * mib, 0, 317 * mib,
                                       34};
  // The last field puts the words about waiting in place of the rate, so the 2 given here never
  // shows.
  const progress::line_state waiting{progress::activity::writing_topic, 4, 0, 2, 0, true};
  const progress::line_state counting{progress::activity::reading_signatures, 1802 * mib / 1024, 0,
                                      317 * 1024, -1};
  // The full line is 70 characters long, so 69 columns is the first width that loses the tool's
  // name.
  const std::pair<std::size_t, std::string> selecting_cases[] = {
      {79, "topic_builder: writing the topic: 953 MiB, 34% of the index, 317 MiB/s"},
      {69, "writing the topic: 953 MiB, 34% of the index, 317 MiB/s"},
      {50, "writing the topic: 953 MiB, 34%, 317 MiB/s"},
      {39, "953 MiB, 34%, 317 MiB/s"},
      {20, "34%, 317 MiB/s"},
      {12, "317 MiB/s"},
      {5, "317 M"},
  };
  char text[160];
  for (const auto& [columns, shown] : selecting_cases)
    EXPECT_EQ(progress::line_text(selecting, columns, text, sizeof text), shown) << columns;
  EXPECT_EQ(progress::line_text(waiting, 79, text, sizeof text),
            "topic_builder: writing the topic: 4 B, 0% of the index, waiting for the index");
  EXPECT_EQ(progress::line_text(waiting, 39, text, sizeof text),
            "writing the topic: 4 B, 0%, waiting");
  EXPECT_EQ(progress::line_text(counting, 39, text, sizeof text), "1.76 MiB, 317 KiB/s");
  // The buffer limits the line as the columns do: 20 bytes cannot hold the activity with its
  // figures, though 79 columns could, and the 17 characters left fit.
  char small[20];
  EXPECT_EQ(
      progress::line_text({progress::activity::writing_topic, 1, 2, 3}, 79, small, sizeof small),
      "1 B of 2 B, 3 B/s");
}

TEST(progress_line_text, count_mode_knows_its_topic_size_where_line_ends_are_not_translated) {
  // The counts lie on both sides of where numbers gain a digit. For 10, the numbers take 9 + 2 =
  // 11 bytes and the rest 10 * 8 = 80, 91 in all.
  for (const std::uint64_t count : {0, 1, 9, 10, 99, 100, 1000, 12345}) {
    signature_table table;
    table.count = count;
    table.size = 7 * count;
    std::uint64_t expected = 0;
    for (std::uint64_t number = 1; number <= count; ++number)
      expected += std::to_string(number).size() + 1 + 7;
    // Where line ends are translated the expected size is 0, the same value that makes the
    // progress line show no total.
    EXPECT_EQ(all_records_size(table), platform::text_mode_line_ends ? 0 : expected) << count;
  }
}

}  // namespace
