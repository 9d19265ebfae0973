// Index numbers read through any block size match a plain reading of the
// whole input: the same numbers, the same lines, the same stopping point.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "index_reader.h"

namespace {

// The first byte of an input sets the block size, from 1 to 64, and the rest is index text put in
// a memory file that is reused between runs. index_reader reads it item by item up to the first
// one that is not a number, while plain_reading works out the expected list from the same bytes in
// memory. The two lists must be equal in item, text and line.
struct seen {
  index_reader::item item;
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
    if (at < bytes.size() && (bytes[at] == '+' || bytes[at] == '-')) negative = bytes[at++] == '-';
    // Running out of bytes and meeting some other character give the same entry, so "7 x" and "7"
    // differ only in what is left unread.
    if (at == bytes.size() || !is_digit(static_cast<unsigned char>(bytes[at]))) {
      items.push_back({index_reader::item::end, "", line});
      return items;
    }
    std::string digits;
    while (at < bytes.size() && is_digit(static_cast<unsigned char>(bytes[at])))
      digits += bytes[at++];
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    const std::string largest = "18446744073709551615";
    // With leading zeros gone, texts of equal length compare as numbers do: 18446744073709551615
    // still fits, and 18446744073709551616 does not.
    const bool too_large =
        digits.size() > largest.size() || (digits.size() == largest.size() && digits > largest);
    // The sign is added after the cut and does not count towards the 40 digits; a text of exactly
    // 40 stays whole.
    if (too_large && digits.size() > 40) digits = digits.substr(0, 40) + "...";
    const std::string text = (negative && digits != "0" ? "-" : "") + digits;
    items.push_back(
        {too_large ? index_reader::item::too_large : index_reader::item::number, text, line});
    if (too_large) return items;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t block_size = 1 + data[0] % 64;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  // One file for every run, emptied and filled again.
  static const int fd = memfd_create("index", 0);
  // Emptying comes first, or a shorter input would keep the tail of a longer one. pwrite does not
  // move the offset, so lseek must undo the last run's reads.
  if (fd < 0 || ftruncate(fd, 0) != 0 ||
      pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
      lseek(fd, 0, SEEK_SET) != 0)
    std::abort();
  platform::file index(fd);
  index_reader reader(index, "index", block_size);
  std::vector<seen> items;
  for (;;) {
    const index_reader::item item = reader.next();
    // plain_reading has no entry for a failed read, so one ends the run here.
    if (item == index_reader::item::failed) std::abort();
    items.push_back({item, item == index_reader::item::end ? "" : reader.text(),
                     item == index_reader::item::end ? 0 : reader.line()});
    if (item != index_reader::item::number) break;
  }

  std::vector<seen> expected = plain_reading(bytes);
  expected.back().line = expected.back().item == index_reader::item::end ? 0 : expected.back().line;
  static_cast<void>(index.release());  // kept for the next run
  if (items != expected) std::abort();
  return 0;
}
