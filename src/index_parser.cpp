#include "index_parser.h"

index_parser::item index_parser::read_too_large(std::uint64_t leading) {
  // Keep enough of the digits to name the number in a message.
  static constexpr std::size_t shown_digits = 40;
  long_digits_ = std::to_string(leading);
  int c = peek();
  while (is_digit(c)) {
    if (long_digits_.size() < shown_digits)
      long_digits_.push_back(static_cast<char>(c));
    else if (long_digits_.size() == shown_digits)
      long_digits_ += "...";
    ++position_;
    c = peek();
  }
  too_large_ = true;
  return item::too_large;
}

std::string index_parser::text() const {
  if (too_large_) return negative_ ? "-" + long_digits_ : long_digits_;
  const std::string digits = std::to_string(magnitude_);
  return negative_ && magnitude_ != 0 ? "-" + digits : digits;
}
