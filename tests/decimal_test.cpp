/*
 * Checks decimal formatting against std::to_string, both for single values and for a counter
 * stepped upwards.
 */
#include "output/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

std::string put(std::uint64_t value) {
  char text[32];
  return std::string(text, put_decimal(text, value));
}

TEST(decimal, put_decimal_at_every_width) {
  std::uint64_t power = 1;
  for (int digits = 1; digits <= 20; ++digits, power *= 10) {
    // The pair straddles each change of width: at digits 3 it is 100 and 99.
    EXPECT_EQ(put(power), std::to_string(power));
    EXPECT_EQ(put(power - 1), std::to_string(power - 1));
    // 10^19 is the largest power of ten in 64 bits, so leave before the multiplication wraps.
    if (digits == 20) break;
  }
  EXPECT_EQ(put(0), "0");
  EXPECT_EQ(put(12'345'678'901'234'567'890u), "12345678901234567890");
  EXPECT_EQ(put(10'203'040), "10203040");
  EXPECT_EQ(put(UINT64_MAX), "18446744073709551615");
}

TEST(decimal, counter_matches_to_string_from_any_start) {
  // Starts where chunks of a file may start, across the carries of the
  // digits kept as text.
  for (const std::uint64_t first :
       {std::uint64_t{1}, std::uint64_t{95}, std::uint64_t{990}, std::uint64_t{99'950},
        std::uint64_t{123'456'789}, std::uint64_t{9'999'999'999'999'999'950u}, UINT64_MAX - 120}) {
    decimal_counter counter(first);
    // Starting at UINT64_MAX - 120 puts this bound exactly at UINT64_MAX; a later start would wrap
    // it and skip the loop.
    for (std::uint64_t value = first; value < first + 120; ++value) {
      char text[64];
      counter.put(text);
      // size() covers the trailing space too, so 95 gives 3.
      ASSERT_EQ(std::string(text, counter.size()), std::to_string(value) + " ") << first;
      counter.increment();
    }
  }
}

}  // namespace
