// Signature numbers in bytes of an index file, parsed the way repeated
// fscanf("%d\n") reads them: white space, an optional sign, decimal digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// Where bytes parsed lie among the items of the index.
struct index_bounds {
  bool starts_inside_item = false;  // bytes of the first item come before them
  bool ends_open = false;           // the item at their end may go on past it
};

class index_parser {
 public:
  enum class item {
    number,     // value() holds it
    too_large,  // its digits do not fit in 64 bits; text() shows it
    end,        // the bytes ran out, or an item that is not a number
  };

  using bounds = index_bounds;

  /// Parses [begin, end); lines count from 1 at begin.
  index_parser(const char* begin, const char* end, bounds around = {})
      : begin_(begin), position_(begin), end_(end), around_(around) {}

  /// After item::end: whether the end came from the bytes running out
  /// rather than from an item that is no number. A lone sign at the end is
  /// such an item.
  bool at_bytes_end() const { return position_ == end_; }
  /// After item::end: whether bytes added after end could still make the
  /// item a number: nothing but white space or a lone sign is left.
  bool may_go_on() const {
    return position_ == end_ || (end_ - position_ == 1 && is_sign(*position_));
  }

  item next() {
    const char* at = position_;
    while (at != end_ && is_space(static_cast<unsigned char>(*at))) {
      line_ += static_cast<std::uint64_t>(*at == '\n');
      ++at;
    }
    number_line_ = line_;
    item_start_ = at;
    negative_ = at != end_ && *at == '-';
    if (at != end_ && is_sign(*at)) ++at;
    // 19 digits cannot overflow 64 bits: most numbers are read without the
    // check per digit.
    const char* first_digit = at;
    const char* unchecked_end = end_ - at > 19 ? at + 19 : end_;
    std::uint64_t value = 0;
    while (at != unchecked_end && is_digit(static_cast<unsigned char>(*at)))
      value = value * 10 + static_cast<std::uint64_t>(*at++ - '0');
    // An item that is no number starts where it stood, its sign included.
    position_ = at == first_digit ? item_start_ : at;
    if (at == first_digit) return item::end;
    return read_digits(value);
  }

  /// The number last read, when it is not negative; else 0.
  std::uint64_t value() const { return negative_ ? 0 : magnitude_; }
  /// The number last read as "%d" would print it.
  std::string text() const;
  /// The line of the index file where the item last read starts, from 1.
  std::uint64_t line() const { return number_line_; }
  /// The item last read, up to white space, its first 32 bytes and "..."
  /// where it is longer, never cut inside a UTF-8 character.
  std::string item_text() const;
  /// The number last read as a message names it: as "%d" prints it where
  /// that is how it was typed, else its item as typed, quoted, and the
  /// numbers read of it: "0x3" (read as 0).
  std::string number_subject() const;
  /// After item::end short of the bytes' end: the item as typed, quoted,
  /// and the numbers read of it before it stopped: "1O" (read as 1).
  std::string stop_subject() const;
  /// Whether the number last read was typed as "%d" prints it, alone
  /// between white space: its number_subject() is then its text().
  bool typed_plainly() const {
    const char* digits = item_start_ + (*item_start_ == '-' ? 1 : 0);
    const bool alone =
        (item_start_ == begin_ ? !around_.starts_inside_item
                               : is_space(static_cast<unsigned char>(item_start_[-1]))) &&
        (position_ == end_ ? !around_.ends_open : is_space(static_cast<unsigned char>(*position_)));
    // No plus sign, no leading zero, no "-0".
    return alone && is_digit(static_cast<unsigned char>(*digits)) &&
           (*digits != '0' || (digits == item_start_ && position_ - digits == 1));
  }
  /// Whether c separates numbers: a blank, tab, line end, form feed or
  /// vertical tab.
  static bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
  static bool is_digit(int c) { return c >= '0' && c <= '9'; }
  static bool is_sign(int c) { return c == '+' || c == '-'; }
  /// Of bytes, size of them held from a place where an item starts: the
  /// last place at most most (0 < most <= size) where they may be cut and
  /// read the same, after white space or where a sign after the digits of
  /// a number starts the next; else the first past it; else 0.
  static std::size_t cut_near(const char* bytes, std::size_t most, std::size_t size);
  /// Of an item without white space at the end of what was read so far: the
  /// bytes worth keeping, a long number rewritten in fewer that read the
  /// same; stops is set where reading ends in it.
  static std::size_t keep_open_item(char* item, std::size_t size, bool& stops);

 private:
  int peek() const { return position_ == end_ ? -1 : static_cast<unsigned char>(*position_); }

  /// Reads the rest of a number's digits, value being those before.
  item read_digits(std::uint64_t value) {
    for (int c = peek(); is_digit(c); c = peek()) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (value > (UINT64_MAX - digit) / 10) return read_too_large(value);
      value = value * 10 + digit;
      ++position_;
    }
    magnitude_ = value;
    too_large_ = false;
    return item::number;
  }
  item read_too_large(std::uint64_t leading);

  /// The item between white space that holds the one last read: its
  /// first 32 bytes and its marks, quoted.
  std::string typed() const;
  /// The numbers of the item that holds the one last read, those before
  /// until: "1", "2, 3".
  std::string read_before(const char* until) const;

  const char* begin_;
  const char* position_;
  const char* end_;
  bounds around_;
  const char* item_start_ = nullptr;
  std::uint64_t line_ = 1;
  std::uint64_t number_line_ = 1;
  bool negative_ = false;
  std::uint64_t magnitude_ = 0;
  bool too_large_ = false;
  std::string long_digits_;  // the shown part of a number that is too large
};
