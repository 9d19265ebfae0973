#include "progress/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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
    EXPECT_EQ(progress::line_text(c.now, c.done, c.total, c.rate, text, sizeof text), c.text);
  }
  char small[20];
  EXPECT_EQ(progress::line_text(progress::activity::writing_topic, 1, 2, 3, small, sizeof small),
            "topic_builder: writ");
}

TEST(progress_line_text, count_mode_knows_its_topic_size_where_line_ends_are_not_translated) {
  for (const std::uint64_t count : {0, 1, 9, 10, 99, 100, 1000, 12345}) {
    signature_table table;
    table.count = count;
    table.size = 7 * count;
    std::uint64_t expected = 0;
    for (std::uint64_t number = 1; number <= count; ++number)
      expected += std::to_string(number).size() + 1 + 7;
    EXPECT_EQ(all_records_size(table), platform::text_mode_line_ends ? 0 : expected) << count;
  }
}

}  // namespace
