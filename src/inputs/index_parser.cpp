#include "inputs/index_parser.h"

#include <algorithm>

#include "scan/utf8.h"

index_parser::item index_parser::read_too_large(std::uint64_t leading) {
  // Keep enough of the digits to name the number in a message.
  static constexpr std::size_t shown_digits = 40;
  long_digits_ = std::to_string(leading);
  for (int c = peek(); is_digit(c); ++position_, c = peek()) {
    if (long_digits_.size() < shown_digits)
      long_digits_.push_back(static_cast<char>(c));
    else if (long_digits_.size() == shown_digits)
      long_digits_ += "...";
  }
  too_large_ = true;
  return item::too_large;
}

std::string index_parser::text() const {
  if (too_large_) return negative_ ? "-" + long_digits_ : long_digits_;
  const std::string digits = std::to_string(magnitude_);
  return negative_ && magnitude_ != 0 ? "-" + digits : digits;
}

std::size_t index_parser::cut_near(const char* bytes, std::size_t most, std::size_t size) {
  std::size_t start = most;  // of the item at most
  while (start > 0 && !is_space(static_cast<unsigned char>(bytes[start - 1]))) --start;
  if (start == most) return most;
  // A sign starts the next number only after numbers from the item's start:
  // within ":3-4" a cut would change the item a notice shows.
  std::size_t last = start;
  for (index_parser chain(bytes + start, bytes + size);
       chain.next() == item::number && is_sign(chain.peek());) {
    const auto at = static_cast<std::size_t>(chain.position_ - bytes);
    if (at > most) return last > 0 ? last : at;
    last = at;
  }
  if (last > 0) return last;
  while (most < size && !is_space(static_cast<unsigned char>(bytes[most]))) ++most;
  return most < size ? most + 1 : 0;
}

std::size_t index_parser::keep_open_item(char* item, std::size_t size, bool& stops) {
  // Chosen, not measured: a number is shortened past 96 bytes; after a stop,
  // the 32 bytes a message shows are kept, and the rest of a character.
  constexpr std::size_t longest_kept = 96;
  constexpr std::ptrdiff_t kept_after_stop = 36;
  index_parser open(item, item + size);
  static_cast<void>(open.next());
  stops = !open.may_go_on();
  if (stops)
    return std::min(size, static_cast<std::size_t>(open.position_ - item + kept_after_stop));
  if (size <= longest_kept) return size;
  // Its sign and leading zeros as typed, as many as a message shows, then
  // the digits text() shows, and one more where it cut them: a message
  // shows its first bytes as they were.
  std::size_t typed = is_sign(*item) ? 1 : 0;
  while (typed < kept_after_stop && item[typed] == '0') ++typed;
  std::string same = open.too_large_ ? open.long_digits_ : std::to_string(open.magnitude_);
  if (same.ends_with("...")) same.replace(same.size() - 3, 3, "0");
  if (same == "0" && typed > 0 && item[typed - 1] == '0') same.clear();
  same.insert(0, item, typed);
  return static_cast<std::size_t>(std::copy(same.begin(), same.end(), item) - item);
}

namespace {

/// Whether bytes, fewer than a character takes, are the start of one: its
/// second byte lies in a range that holds 0x80 or 0xbf, the others in
/// [0x80, 0xbf], so one of the two completes it where anything does.
bool starts_a_character(std::string_view bytes) {
  if (bytes.size() >= 4) return false;
  for (const char filler : {'\x80', '\xbf'}) {
    std::string whole(bytes);
    whole.append(4 - bytes.size(), filler);
    if (utf8_character_size(whole) > bytes.size()) return true;
  }
  return false;
}

/// The bytes of item a message shows: its first 32, never cut inside a
/// UTF-8 character, and "..." where it is longer. Where it may go on past
/// its end, a character it cuts short is left out and "..." follows too.
std::string shown_item(std::string_view item, bool may_go_on) {
  constexpr std::size_t shown_bytes = 32;
  // Whole characters, a byte that starts none counting as one; at the end
  // of an item that may go on, such a byte may start one still to come.
  std::size_t shown = 0;
  while (shown < item.size()) {
    const std::string_view rest = item.substr(shown);
    std::size_t next = utf8_character_size(rest);
    if (next == 0 && may_go_on && starts_a_character(rest)) break;
    next = std::max<std::size_t>(next, 1);
    if (shown + next > shown_bytes) break;
    shown += next;
  }
  const bool cut = shown < item.size() || may_go_on;
  return std::string(item.substr(0, shown)) + (cut ? "..." : "");
}

}  // namespace

std::string index_parser::item_text() const {
  const char* end = item_start_;
  while (end < end_ && !is_space(static_cast<unsigned char>(*end))) ++end;
  return shown_item(std::string_view(item_start_, static_cast<std::size_t>(end - item_start_)),
                    end == end_ && around_.ends_open);
}

std::string index_parser::typed() const {
  const char* start = item_start_;
  while (start > begin_ && !is_space(static_cast<unsigned char>(start[-1]))) --start;
  const char* end = item_start_;
  while (end < end_ && !is_space(static_cast<unsigned char>(*end))) ++end;
  const bool before = start == begin_ && around_.starts_inside_item;
  // Appended piece by piece: GCC 12 at -O3 takes "\"" + a temporary for
  // an overlapping copy (-Wrestrict).
  std::string shown(1, '"');
  if (before) shown += "...";
  shown += shown_item(std::string_view(start, static_cast<std::size_t>(end - start)),
                      end == end_ && around_.ends_open);
  shown += '"';
  return shown;
}

std::string index_parser::read_before(const char* until) const {
  // Chosen, not measured: a list as long as the item a message shows.
  constexpr std::size_t longest_list = 32;
  const char* start = item_start_;
  while (start > begin_ && !is_space(static_cast<unsigned char>(start[-1]))) --start;
  std::string list;
  for (index_parser again(start, until); again.next() != item::end;) {
    if (list.size() > longest_list) return list + ", ...";
    list += (list.empty() ? "" : ", ") + again.text();
  }
  return list;
}

std::string index_parser::number_subject() const {
  if (typed_plainly()) return text();
  return typed() + " (read as " + read_before(position_) + ")";
}

std::string index_parser::stop_subject() const {
  const std::string read = read_before(item_start_);
  return typed() + (read.empty() ? "" : " (read as " + read + ")");
}
