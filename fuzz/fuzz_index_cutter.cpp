// Index numbers cut into pieces of any size, read in reads of any size and
// parsed piece by piece, as selection does, match a plain reading of the
// whole input: the same numbers, the same lines, the same stopping point.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "inputs/index_cutter.h"
#include "inputs/index_parser.h"

namespace {

// The first two bytes of an input pick the piece and read sizes, and the rest becomes index text
// in a memory file. index_cutter hands that text out in pieces, a new index_parser reads each
// piece, and plain_reading goes through the same bytes on its own. Both sides list seen entries in
// reading order, and any difference between the lists aborts the run.
struct seen {
  index_parser::item item;
  std::string text;
  std::uint64_t line;
  bool operator==(const seen&) const = default;
};

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

/// The whole input at once, character by character, as scanf's %d reads it.
std::vector<seen> plain_reading(const std::string& bytes) {
  std::vector<seen> items;
  std::size_t at = 0;
  std::uint64_t line = 1;
  for (;;) {
    while (at < bytes.size() && is_space(static_cast<unsigned char>(bytes[at])))
      line += bytes[at++] == '\n';
    bool negative = false;
    // The sign is used up even when no digit follows: "+-5" ends the reading, while "5-3" gives 5
    // and then -3.
    if (at < bytes.size() && (bytes[at] == '+' || bytes[at] == '-')) negative = bytes[at++] == '-';
    if (at == bytes.size() || !is_digit(static_cast<unsigned char>(bytes[at]))) {
      items.push_back({index_parser::item::end, "", line});
      return items;
    }
    std::string digits;
    while (at < bytes.size() && is_digit(static_cast<unsigned char>(bytes[at])))
      digits += bytes[at++];
    // For all zeros the search gives npos, and min then keeps the last one: "000" becomes "0",
    // "007" becomes "7".
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    const std::string largest = "18446744073709551615";
    const bool too_large =
        digits.size() > largest.size() || (digits.size() == largest.size() && digits > largest);
    if (too_large && digits.size() > 40) digits = digits.substr(0, 40) + "...";
    const std::string text = (negative && digits != "0" ? "-" : "") + digits;
    items.push_back(
        {too_large ? index_parser::item::too_large : index_parser::item::number, text, line});
    if (too_large) return items;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece_size = 1 + data[0] % 64;
  const std::size_t read_size = 1 + data[1] % 64;
  std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  // A mark at the start would change how the rest is read.
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 || bytes.compare(0, 2, "\xFF\xFE") == 0 ||
      bytes.compare(0, 2, "\xFE\xFF") == 0)
    bytes.insert(0, 1, 'x');

  const int fd = memfd_create("index", MFD_CLOEXEC);
  if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    std::abort();
  std::vector<seen> items;
  {
    index_cutter index(platform::file(fd), "index", piece_size, read_size);
    // Every other piece is kept: its bytes stay as they were taken while
    // the blocks of the others are read into again.
    std::vector<std::pair<index_piece, std::string>> kept;
    index_piece piece;
    bool ended = false;
    while (!ended && index.take(piece)) {
      if (piece.failed_after) std::abort();
      if (piece.order % 2 == 0)
        kept.emplace_back(piece, std::string(piece.bytes.data(), piece.bytes.size()));
      index_parser numbers(piece.bytes.data(), piece.bytes.data() + piece.bytes.size());
      for (;;) {
        const index_parser::item item = numbers.next();
        if (item == index_parser::item::end && numbers.at_bytes_end()) break;
        items.push_back(
            {item, item == index_parser::item::end ? "" : numbers.text(),
             item == index_parser::item::end ? 0 : piece.lines_before + numbers.line()});
        if (item != index_parser::item::number) {
          ended = true;
          break;
        }
      }
    }
    if (!ended) items.push_back({index_parser::item::end, "", 0});
    for (const auto& [taken, bytes_then] : kept)
      if (std::string(taken.bytes.data(), taken.bytes.size()) != bytes_then) std::abort();
  }

  std::vector<seen> expected = plain_reading(bytes);
  expected.back().line = expected.back().item == index_parser::item::end ? 0 : expected.back().line;
  if (items != expected) std::abort();
  return 0;
}
