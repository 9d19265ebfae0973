#include "topic_writer.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "byte_scan.h"
#include "decimal.h"
#include "file_io.h"
#include "workers.h"

namespace {

/// Copies a line's bytes; short ones, the hot case, by one fixed-size move.
/// Reads up to 32 bytes at from, which scan_padding allows.
template <typename sink>
bool put_bytes(sink& out, const char* from, std::size_t size) {
  if (size <= 32) {
    char* to = out.room(32);
    if (to == nullptr) return false;
    std::memcpy(to, from, 32);
    out.advance(size);
    return true;
  }
  return out.append(from, size);
}

/// Writes the records of a stream of bytes handed over in pieces; a line may
/// span pieces. The sink is a topic_output or a memory_sink.
template <typename sink>
class numbering_copier {
 public:
  /// number is that of the line the first byte belongs to; at_line_start
  /// tells whether that line starts there.
  explicit numbering_copier(sink& out, std::uint64_t number = 1, bool at_line_start = true)
      : out_(out), number_(number), at_line_start_(at_line_start) {}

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
        ++newlines_;
        number_.increment();
        line = stop;
      }
    }
    return line == end || put_line_part(line, static_cast<std::size_t>(end - line));
  }

  /// Line feeds copied so far.
  std::uint64_t newlines() const { return newlines_; }

 private:
  /// Writes bytes of one line, its number first if the line starts here.
  bool put_line_part(const char* bytes, std::size_t size) {
    if (!at_line_start_) return put_bytes(out_, bytes, size);
    at_line_start_ = false;
    const std::size_t number_size = number_.size();
    if (size <= 32) {
      // The short line, number and all, by two fixed-size moves.
      char* to = out_.room(number_size + size);
      if (to == nullptr) return false;
      number_.put(to);
      std::memcpy(to + number_size, bytes, 32);
      out_.advance(number_size + size);
      return true;
    }
    char* to = out_.room(number_size);
    if (to == nullptr) return false;
    number_.put(to);
    out_.advance(number_size);
    return out_.append(bytes, size);
  }

  sink& out_;
  decimal_counter number_;
  bool at_line_start_;
  std::uint64_t newlines_ = 0;
};

/// Records gathered in memory, for one piece of a counted file. Growing
/// throws std::bad_alloc.
class memory_sink {
 public:
  char* room(std::size_t wanted) {
    if (capacity_ - used_ < wanted + topic_output::overrun) grow(wanted);
    return bytes_.get() + used_;
  }
  void advance(std::size_t size) { used_ += size; }
  bool append(const char* bytes, std::size_t size) {
    std::memcpy(room(size), bytes, size);
    used_ += size;
    return true;
  }
  const char* data() const { return bytes_.get(); }
  std::size_t size() const { return used_; }
  void clear() { used_ = 0; }

 private:
  void grow(std::size_t wanted) {
    const std::size_t capacity =
        std::max(capacity_ * 2, used_ + wanted + topic_output::overrun + 64 * 1024);
    std::unique_ptr<char[]> larger(new char[capacity]);
    if (used_ > 0) std::memcpy(larger.get(), bytes_.get(), used_);
    bytes_ = std::move(larger);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

/// Writes a counted file again, several pieces at once: each thread takes
/// the next piece, reads it, builds its records in memory and writes them
/// when every earlier piece is written. The count of line feeds before each
/// piece, known from counting, gives its first number.
class parallel_rewrite {
 public:
  parallel_rewrite(const signature_table& table, int fd, const std::string& path,
                   topic_output& topic, std::size_t block_size)
      : table_(table), fd_(fd), path_(path), topic_(topic), block_size_(block_size) {}

  outcome run() {
    run_workers(worker_count(), [this] {
      try {
        work();
      } catch (const std::bad_alloc&) {
        stop(system_failure("cannot hold topic records", path_, ENOMEM));
      }
    });
    return failure_;
  }

 private:
  struct piece {
    std::uint64_t chunk;
    std::uint64_t newlines_before;
  };

  /// The next piece to work on; false when none is left or the run stopped.
  bool take(piece& taken) {
    std::lock_guard lock(mutex_);
    if (failure_ || next_chunk_ >= table_.chunk_newlines.size()) return false;
    taken = {next_chunk_, newlines_before_};
    newlines_before_ += table_.chunk_newlines[next_chunk_++];
    return true;
  }

  void stop(failure why) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(why);
    turn_changed_.notify_all();
  }

  void work() {
    std::unique_ptr<char[]> block(new char[block_size_ + scan_padding]);
    memory_sink records;
    piece taken{};
    while (take(taken)) {
      records.clear();
      outcome failed = build(taken, block.get(), records);
      // Pieces are written in file order: wait for this one's turn.
      std::unique_lock lock(mutex_);
      turn_changed_.wait(lock, [&] { return failure_ || written_chunks_ == taken.chunk; });
      if (failure_) return;
      // What was built before a read failed is written all the same.
      lock.unlock();
      const bool written = topic_.write_through(records.data(), records.size());
      lock.lock();
      if (failed && !failure_) failure_ = std::move(failed);
      if (!written && !failure_) failure_ = topic_.write_failure();
      ++written_chunks_;
      turn_changed_.notify_all();
    }
  }

  /// Reads one piece and builds its records.
  outcome build(const piece& taken, char* block, memory_sink& records) {
    const std::uint64_t start = taken.chunk * table_.chunk_size;
    const std::uint64_t end = std::min(table_.size, start + table_.chunk_size);
    char before = '\n';
    if (start > 0) {
      const ssize_t got = pread_fully(fd_, &before, 1, start - 1);
      if (got < 0) return system_failure("cannot read signature file", path_, errno);
      if (got == 0) return changed();
    }
    numbering_copier copier(records, taken.newlines_before + 1, before == '\n');
    for (std::uint64_t offset = start; offset < end;) {
      const std::size_t wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, block_size_));
      const ssize_t got = pread_fully(fd_, block, wanted, offset);
      if (got < 0) return system_failure("cannot read signature file", path_, errno);
      copier.copy(block, block + got);
      if (static_cast<std::size_t>(got) < wanted) return changed();
      offset += wanted;
    }
    // The count is already reported: a file that changed since must not
    // pass for the one that was counted.
    if (copier.newlines() != table_.chunk_newlines[taken.chunk]) return changed();
    return std::nullopt;
  }

  failure changed() const {
    return failure{
        "signature file changed while being read", path_,
        "it no longer holds the " + std::to_string(table_.count) + " signatures counted"};
  }

  const signature_table& table_;
  const int fd_;
  const std::string& path_;
  topic_output& topic_;
  const std::size_t block_size_;

  std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::uint64_t next_chunk_ = 0;       // guarded by mutex_
  std::uint64_t newlines_before_ = 0;  // guarded by mutex_
  std::uint64_t written_chunks_ = 0;   // guarded by mutex_
  outcome failure_;                    // guarded by mutex_
};

}  // namespace

outcome write_all_records(const signature_table& table, int signature_fd,
                          const std::string& signature_path, topic_output& topic,
                          std::size_t block_size) {
  if (!table.bytes)
    return parallel_rewrite(table, signature_fd, signature_path, topic, block_size).run();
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
