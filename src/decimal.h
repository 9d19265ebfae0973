// Decimal text for record numbers without a division per record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

/// A record number and its trailing space as text, counted up in place:
/// most increments touch one digit.
class decimal_counter {
 public:
  decimal_counter() {
    std::memset(text_, '0', sizeof text_);
    text_[last_digit] = '1';
    text_[last_digit + 1] = ' ';
  }

  void increment() {
    std::size_t digit = last_digit;
    while (text_[digit] == '9') text_[digit--] = '0';
    ++text_[digit];
    if (digit < first_) first_ = digit;
  }

  /// The digits and the space; text() has 32 readable bytes.
  const char* text() const { return text_ + first_; }
  std::size_t size() const { return last_digit + 2 - first_; }

 private:
  static constexpr std::size_t last_digit = 30;
  // Twenty digits hold any 64-bit count; the rest lets text() be copied as a
  // fixed 32-byte block.
  char text_[64];
  std::size_t first_ = last_digit;
};

/// Writes value in decimal at out; returns the end. Needs 20 bytes.
inline char* put_decimal(char* out, std::uint64_t value) {
  static constexpr char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  std::size_t digits = 1;
  for (std::uint64_t rest = value; rest >= 10; rest /= 10) ++digits;
  char* end = out + digits;
  char* at = end;
  while (value >= 100) {
    const std::size_t pair = static_cast<std::size_t>(value % 100) * 2;
    value /= 100;
    *--at = pairs[pair + 1];
    *--at = pairs[pair];
  }
  if (value >= 10) {
    *--at = pairs[value * 2 + 1];
    *--at = pairs[value * 2];
  } else {
    *--at = static_cast<char>('0' + value);
  }
  return end;
}
