// Decimal text for record numbers without a division per record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

/// "00" to "99", two characters a number.
inline constexpr char decimal_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

/// Writes value in decimal at out; returns the end. Needs 20 bytes.
inline char* put_decimal(char* out, std::uint64_t value) {
  // Compares, not divisions: they do not wait on each other.
  std::size_t digits = 1;
  for (std::uint64_t bound = 10; digits < 20 && value >= bound; bound *= 10) ++digits;
  char* end = out + digits;
  char* at = end;
  while (value >= 100) {
    const std::size_t pair = static_cast<std::size_t>(value % 100) * 2;
    value /= 100;
    *--at = decimal_pairs[pair + 1];
    *--at = decimal_pairs[pair];
  }
  if (value >= 10) {
    *--at = decimal_pairs[value * 2 + 1];
    *--at = decimal_pairs[value * 2];
  } else {
    *--at = static_cast<char>('0' + value);
  }
  return end;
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
