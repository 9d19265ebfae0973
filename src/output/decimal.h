// Decimal text for record numbers without a division per record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "scan/cpu_ops.h"

/// "00" to "99", two characters a number.
inline constexpr char decimal_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

/// The eight decimal digits of value < 100,000,000 as numbers 0 to 9 in
/// the bytes of the result, the most significant in the lowest: all digits
/// at once, by multiplications on lanes of the word, where a division per
/// digit waits on the one before. Each lane's product stays below its next
/// lane; x * 5243 >> 19 is x / 100 for x < 10,000, x * 103 >> 10 is x / 10
/// for x < 100.
inline std::uint64_t eight_digits(std::uint64_t value) {
  std::uint64_t lanes = value / 10'000 | (value % 10'000) << 32;
  std::uint64_t high = (lanes * 5243 >> 19) & 0x0000'007f'0000'007fu;
  lanes = high | (lanes - high * 100) << 16;
  high = (lanes * 103 >> 10) & 0x000f'000f'000f'000fu;
  return high | (lanes - high * 10) << 8;
}

/// Writes value in decimal at out; returns the end. Needs 20 bytes, which
/// it may write past the end.
inline char* put_decimal(char* out, std::uint64_t value) {
  constexpr std::uint64_t eight_places = 100'000'000;
  constexpr std::uint64_t zeros = 0x3030'3030'3030'3030u;
  if (value >= eight_places) {
    char* const after_high = put_decimal(out, value / eight_places);
    store_lowest_first(after_high, eight_digits(value % eight_places) + zeros);
    return after_high + 8;
  }
  const std::uint64_t digits = eight_digits(value);
  // The zeros before the first digit that is not, leaving the last for 0.
  const unsigned leading = lowest_set_bit(digits | std::uint64_t{1} << 56) / 8;
  store_lowest_first(out, (digits + zeros) >> (8 * leading));
  return out + 8 - leading;
}

/// A record number counted up from 1, written with its trailing space.
///
/// The digits above the last two are kept as text and carried in place, once
/// every hundred numbers; the last two come from a table. Copying text that
/// was just changed one byte at a time stalls the store buffer, which made a
/// count of every number three times slower on short lines.
class decimal_counter {
 public:
  explicit decimal_counter(std::uint64_t first_value = 1)
      : value_(first_value), low_(static_cast<std::size_t>(first_value % 100)) {
    std::memset(text_, '0', sizeof text_);
    text_[last_high_digit + 3] = ' ';
    if (first_value >= 100) {
      char high[20];
      const std::size_t digits =
          static_cast<std::size_t>(put_decimal(high, first_value / 100) - high);
      first_ = last_high_digit + 1 - digits;
      std::memcpy(text_ + first_, high, digits);
    }
  }

  /// Bytes put() writes: the digits and the space.
  std::size_t size() const {
    if (value_ < 100) return value_ < 10 ? 2 : 3;
    return last_high_digit + 4 - first_;
  }

  /// Writes the number and a space at out, which has 32 writable bytes.
  void put(char* out) const {
    if (value_ < 100) {
      *put_decimal(out, value_) = ' ';
      return;
    }
    std::memcpy(out, text_ + first_, 32);
    std::memcpy(out + size() - 3, decimal_pairs + 2 * low_, 2);
  }

  void increment() {
    ++value_;
    if (++low_ < 100) return;
    low_ = 0;
    std::size_t digit = last_high_digit;
    while (text_[digit] == '9') text_[digit--] = '0';
    ++text_[digit];
    if (digit < first_) first_ = digit;
  }

 private:
  // text_ holds value_ / 100 ending at last_high_digit, two places for the
  // last digits and the space; twenty digits hold any 64-bit value, and the
  // rest lets put() copy a fixed 32-byte block.
  static constexpr std::size_t last_high_digit = 28;
  char text_[64];
  std::size_t first_ = last_high_digit;
  std::uint64_t value_;
  std::size_t low_;
};
