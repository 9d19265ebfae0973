#include "topic_writer.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "byte_scan.h"
#include "decimal.h"
#include "file_io.h"

namespace {

/// Copies a line's bytes; short ones, the hot case, by one fixed-size move.
/// Reads up to 32 bytes at from, which scan_padding allows.
bool put_bytes(topic_output& topic, const char* from, std::size_t size) {
  if (size <= 32) {
    char* to = topic.room(32);
    if (to == nullptr) return false;
    std::memcpy(to, from, 32);
    topic.advance(size);
    return true;
  }
  return topic.append(from, size);
}

/// Writes the records of a stream of bytes handed over in pieces; a line may
/// span pieces.
class numbering_copier {
 public:
  explicit numbering_copier(topic_output& topic) : topic_(topic) {}

  /// Reads up to scan_padding bytes past end.
  bool copy(const char* from, const char* end) {
    const char* line = from;
    // Hot loop: walks the line feeds of each 64-byte block by their bits.
    for (const char* block = from; block < end; block += 64) {
      std::uint64_t bits = newline_bits64(block);
      if (end - block < 64) bits &= (std::uint64_t{1} << (end - block)) - 1;
      for (; bits != 0; bits &= bits - 1) {
        const char* stop = block + __builtin_ctzll(bits) + 1;
        if (!put_line_part(line, static_cast<std::size_t>(stop - line))) return false;
        at_line_start_ = true;
        ++lines_;
        number_.increment();
        line = stop;
      }
    }
    return line == end || put_line_part(line, static_cast<std::size_t>(end - line));
  }

  /// Lines begun so far.
  std::uint64_t lines() const { return lines_ + (at_line_start_ ? 0 : 1); }

 private:
  /// Writes bytes of one line, its number first if the line starts here.
  bool put_line_part(const char* bytes, std::size_t size) {
    if (!at_line_start_) return put_bytes(topic_, bytes, size);
    at_line_start_ = false;
    const std::size_t number_size = number_.size();
    if (size <= 32) {
      // The short line, number and all, by two fixed-size moves.
      char* to = topic_.room(number_size + size);
      if (to == nullptr) return false;
      number_.put(to);
      std::memcpy(to + number_size, bytes, 32);
      topic_.advance(number_size + size);
      return true;
    }
    char* to = topic_.room(number_size);
    if (to == nullptr) return false;
    number_.put(to);
    topic_.advance(number_size);
    return topic_.append(bytes, size);
  }

  topic_output& topic_;
  decimal_counter number_;
  bool at_line_start_ = true;
  std::uint64_t lines_ = 0;
};

outcome rewrite_counted_file(const signature_table& table, int fd, const std::string& path,
                             topic_output& topic, std::size_t block_size) {
  std::unique_ptr<char[]> block(new (std::nothrow) char[block_size + scan_padding]);
  if (!block) return system_failure("cannot read signature file", path, ENOMEM);
  numbering_copier copier(topic);
  for (std::uint64_t offset = 0; offset < table.size;) {
    const std::uint64_t left = table.size - offset;
    const std::size_t wanted = left < block_size ? static_cast<std::size_t>(left) : block_size;
    const ssize_t got = pread_fully(fd, block.get(), wanted, offset);
    if (got < 0) return system_failure("cannot read signature file", path, errno);
    if (got == 0) break;
    if (!copier.copy(block.get(), block.get() + got)) return topic.write_failure();
    offset += static_cast<std::uint64_t>(got);
  }
  // The count is already reported: a file that changed since must not pass
  // for the one that was counted.
  if (copier.lines() != table.count)
    return failure{"signature file changed while being read", path,
                   std::to_string(table.count) + " signatures counted, " +
                       std::to_string(copier.lines()) + " read again"};
  return std::nullopt;
}

}  // namespace

outcome write_all_records(const signature_table& table, int signature_fd,
                          const std::string& signature_path, topic_output& topic,
                          std::size_t block_size) {
  if (!table.bytes)
    return rewrite_counted_file(table, signature_fd, signature_path, topic, block_size);
  numbering_copier copier(topic);
  const char* bytes = table.bytes.get();
  if (!copier.copy(bytes, bytes + table.size)) return topic.write_failure();
  return std::nullopt;
}

namespace {

/// Numbers looked up together, so that their cache misses overlap.
constexpr std::size_t lookup_batch = 32;

/// The start of signature number (a 1-based number no greater than count).
const char* signature_start(const signature_table& table, std::uint64_t number) {
  const char* bytes = table.bytes.get();
  const char* end = bytes + table.size;
  const char* line = bytes + table.line_starts.get()[(number - 1) / line_stride];
  for (std::uint64_t skip = (number - 1) % line_stride; skip > 0; --skip)
    line = find_newline(line, end) + 1;
  return line;
}

bool put_record(const signature_table& table, std::uint64_t number, const char* line,
                topic_output& topic) {
  const char* end = table.bytes.get() + table.size;
  const char* newline = find_newline(line, end);
  const char* stop = newline < end ? newline + 1 : end;
  char* to = topic.room(24);
  if (to == nullptr) return false;
  char* after = put_decimal(to, number);
  *after++ = ' ';
  topic.advance(static_cast<std::size_t>(after - to));
  return put_bytes(topic, line, static_cast<std::size_t>(stop - line));
}

failure no_such_signature(const signature_table& table, const index_reader& index) {
  return failure{"index number names no signature", index.text(),
                 "line " + std::to_string(index.line()) + " of " + index.path() + ", " +
                     std::to_string(table.count) + " signatures counted"};
}

}  // namespace

outcome write_selected_records(const signature_table& table, index_reader& index,
                               topic_output& topic) {
  std::uint64_t numbers[lookup_batch];
  const char* lines[lookup_batch];
  for (;;) {
    std::size_t taken = 0;
    index_reader::item item = index_reader::item::number;
    while (taken < lookup_batch) {
      item = index.next();
      if (item != index_reader::item::number) break;
      const std::uint64_t number = index.value();
      if (number < 1 || number > table.count) break;
      numbers[taken++] = number;
    }
    for (std::size_t i = 0; i < taken; ++i)
      __builtin_prefetch(table.line_starts.get() + (numbers[i] - 1) / line_stride);
    for (std::size_t i = 0; i < taken; ++i) {
      lines[i] = table.bytes.get() + table.line_starts.get()[(numbers[i] - 1) / line_stride];
      __builtin_prefetch(lines[i]);
    }
    for (std::size_t i = 0; i < taken; ++i) {
      if (numbers[i] % line_stride != 1) lines[i] = signature_start(table, numbers[i]);
      if (!put_record(table, numbers[i], lines[i], topic)) return topic.write_failure();
    }
    if (taken == lookup_batch) continue;
    switch (item) {
      case index_reader::item::end:
        return std::nullopt;
      case index_reader::item::failed:
        return index.read_failure();
      case index_reader::item::number:
      case index_reader::item::too_large:
        if (!topic.flush()) return topic.write_failure();
        return no_such_signature(table, index);
    }
  }
}
