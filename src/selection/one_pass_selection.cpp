#include "selection/one_pass_selection.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "inputs/input_end.h"
#include "messages/index_messages.h"
#include "plan/threads.h"
#include "progress/progress.h"
#include "scan/byte_scan.h"

namespace {

std::string_view bytes_of(const std::uint64_t& value) {
  return {reinterpret_cast<const char*>(&value), sizeof value};
}

std::uint64_t value_at(std::string_view bytes, std::size_t at = 0) {
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

/// Set in a record's number where its line is referred to, not held: no
/// number is that large, since none is larger than the file has bytes.
constexpr std::uint64_t referred_line = std::uint64_t{1} << 63;

/// The start of the line lines line feeds after p, or nullptr where [p,
/// end) holds fewer: lines is then less those it holds.
const char* skip_lines(const char* p, const char* end, std::uint64_t& lines) {
  if (lines == 0) return p;
  for (; p < end; p += 64) {
    std::uint64_t bits = newline_bits64(p, end);
    const auto found = static_cast<std::uint64_t>(std::popcount(bits));
    if (found < lines) {
      lines -= found;
      continue;
    }
    for (; lines > 1; --lines) bits &= bits - 1;
    lines = 0;
    return p + lowest_set_bit(bits) + 1;
  }
  return nullptr;
}

/// The wanted numbers in order, each with its place, handed to the lines
/// they name; a number larger than all before it also with its line. Read
/// its fields; advance() and give() move it on.
struct wanted_numbers {
  explicit wanted_numbers(ordered_entries& sorted) : sorted(sorted) { advance(); }

  /// Adds a record for each place that wants the line number, of size
  /// bytes at offset: held, where held has them, else referred to. A
  /// failure is that of either sort.
  outcome give(std::uint64_t offset, std::uint64_t size, std::string_view held,
               ordered_entries& records) {
    const bool referred = held.size() < size;
    const std::uint64_t record[] = {referred ? number | referred_line : number, offset, size};
    const std::string_view head(reinterpret_cast<const char*>(record),
                                referred ? sizeof record : sizeof record[0]);
    for (const std::uint64_t wanted = number; more && number == wanted; advance()) {
      if (outcome unwritten = records.add(place, head, referred ? std::string_view() : held))
        return unwritten;
    }
    return failed;
  }

  void advance() {
    std::string_view entry;
    more = sorted.next(number, entry, failed);
    if (more) place = value_at(entry);
    if (more && entry.size() > sizeof place) line = value_at(entry, sizeof place);
    // Rare: only a number typed otherwise than "%d" prints it has one.
    if (more && entry.size() > 2 * sizeof place) {
      subject.assign(entry.substr(2 * sizeof place));
    } else if (!subject.empty()) {
      subject.clear();
    }
  }

  ordered_entries& sorted;
  bool more = false;
  std::uint64_t number = 0;
  std::uint64_t place = 0;
  std::uint64_t line = 0;
  std::string subject;  // how the number was typed, where a message shows that
  outcome failed;
};

/// A cursor over the lines of the file as its blocks come in order: it
/// skips to each wanted line and gives it its records. A wanted line is
/// held while records take it whole; a longer one is referred to where it
/// lies.
class wanted_line_cursor {
 public:
  wanted_line_cursor(wanted_numbers& wanted, ordered_entries& records)
      : wanted_(wanted),
        records_(records),
        held_most_(records.largest_entry() - sizeof(std::uint64_t)) {}

  /// Moves over [p, end), bytes of the block that starts at block and at
  /// block_start in the file; reads up to scan_padding bytes past end.
  outcome pass(const char* block, const char* end, std::uint64_t block_start) {
    if (end > block) last_byte_ = end[-1];
    for (const char* p = block; p < end;) {
      if (in_wanted_line_) {
        if (outcome failed = take_wanted_line(p, end)) return failed;
      } else if (!wanted_.more) {
        line_ += count_newlines(p, static_cast<std::size_t>(end - p));
        break;
      } else {
        std::uint64_t lines = wanted_.number - line_;
        const char* start = skip_lines(p, end, lines);
        line_ = wanted_.number - lines;
        if (start == nullptr) break;
        in_wanted_line_ = true;
        line_start_ = block_start + static_cast<std::uint64_t>(start - block);
        p = start;
      }
    }
    return std::nullopt;
  }

  /// After the last block: gives a wanted last line without a line feed its
  /// records, and returns the lines of the file in count.
  outcome finish(std::uint64_t& count) {
    if (in_wanted_line_ && open_size_ > 0) {
      if (outcome failed = give_line(open_size_, open_line_)) return failed;
    }
    // line_ is the one after the last line feed, a line of the file where
    // bytes follow it.
    count = last_byte_ == '\n' ? line_ - 1 : line_;
    return std::nullopt;
  }

 private:
  /// In a wanted line: takes its bytes from p up to its line feed, and
  /// moves p past them, to end where the line runs on past the block.
  outcome take_wanted_line(const char*& p, const char* end) {
    const char* newline = find_newline(p, end);
    const char* after = newline < end ? newline + 1 : end;
    const auto part = static_cast<std::size_t>(after - p);
    const char* line = p;
    p = after;
    if (newline == end || open_size_ > 0) hold_open_part(line, part);
    if (newline == end) return std::nullopt;
    if (outcome failed = open_size_ > 0 ? give_line(open_size_, open_line_)
                                        : give_line(part, std::string_view(line, part)))
      return failed;
    open_line_.clear();
    open_size_ = 0;
    in_wanted_line_ = false;
    ++line_;
    return std::nullopt;
  }

  /// Adds a part of a wanted line that runs on past its block: its bytes
  /// are kept while the line may still be held whole.
  void hold_open_part(const char* bytes, std::size_t size) {
    open_size_ += size;
    if (open_size_ <= held_most_) {
      open_line_.append(bytes, size);
    } else if (!open_line_.empty()) {
      open_line_ = std::string();
    }
  }

  outcome give_line(std::uint64_t size, std::string_view bytes) {
    return wanted_.give(line_start_, size, size <= held_most_ ? bytes : std::string_view(),
                        records_);
  }

  wanted_numbers& wanted_;
  ordered_entries& records_;
  std::size_t held_most_;
  std::uint64_t line_ = 1;  // that of the next byte
  bool in_wanted_line_ = false;
  std::uint64_t line_start_ = 0;  // of the wanted line, in the file
  std::uint64_t open_size_ = 0;   // of a wanted line that runs on past its block
  std::string open_line_;         // its bytes, while it may be held
  char last_byte_ = '\n';
};

/// Reads [0, end) of a file by offset as platform::read_range does, in
/// blocks handed to use in order, with several reads under way at once:
/// copying a file's cached pages takes longer than the pass over them. Each
/// reader reads every readers-th block into a block of its own, once the
/// one it read before was used, so readers blocks are held.
class blocks_ahead {
 public:
  blocks_ahead(const platform::file& source, std::size_t block_size, unsigned readers,
               std::uint64_t end)
      : source_(source), block_size_(block_size), end_(end), slots_(readers) {
    for (slot& each : slots_) each.bytes.reset(new char[block_size + scan_padding]);
  }
  blocks_ahead(const blocks_ahead&) = delete;
  blocks_ahead& operator=(const blocks_ahead&) = delete;
  /// The readers stop, and are waited for.
  ~blocks_ahead() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (side_thread& reader : readers_) reader.join();
  }

  /// Starts the readers; false where a thread could not be started: the
  /// file is then read on this one.
  bool start() {
    readers_.resize(slots_.size());
    for (std::size_t r = 0; r < readers_.size(); ++r) {
      if (!readers_[r].start([this, r] { read_every(r); })) return false;
    }
    return true;
  }

  template <typename function>
  platform::blocks_read hand_over(const function& use) {
    for (std::uint64_t number = 0, offset = 0; offset < end_; ++number, offset += block_size_) {
      slot& taken = slots_[number % slots_.size()];
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return taken.read; });
      }
      if (taken.got < 0) return {platform::blocks_read::failed, taken.error};
      const auto size = static_cast<std::size_t>(taken.got);
      if (!use(taken.bytes.get(), size)) return {platform::blocks_read::stopped};
      if (size < std::min<std::uint64_t>(block_size_, end_ - offset))
        return {platform::blocks_read::ended_early};
      {
        const std::lock_guard lock(mutex_);
        taken.read = false;
      }
      changed_.notify_all();
    }
    return {};
  }

 private:
  struct slot {
    std::unique_ptr<char[]> bytes;
    bool read = false;  // bytes hold the block to use next from this slot
    std::int64_t got = 0;
    platform::error_code error = 0;
  };

  /// Reader r: blocks r, r + readers, and so on, until one is short.
  void read_every(std::size_t r) {
    slot& own = slots_[r];
    const std::uint64_t stride = block_size_ * slots_.size();
    for (std::uint64_t offset = block_size_ * r; offset < end_; offset += stride) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || !own.read; });
        if (stopping_) return;
      }
      const auto wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(block_size_, end_ - offset));
      const std::int64_t got = platform::read_at(source_, own.bytes.get(), wanted, offset);
      const platform::error_code error = got < 0 ? platform::last_error() : 0;
      {
        const std::lock_guard lock(mutex_);
        own.got = got;
        own.error = error;
        own.read = true;
      }
      changed_.notify_all();
      if (got < static_cast<std::int64_t>(wanted)) return;
    }
  }

  const platform::file& source_;
  std::size_t block_size_;
  std::uint64_t end_;
  std::vector<slot> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;  // guarded by mutex_, as each slot's read and result
  std::vector<side_thread> readers_;
};

/// Reads [0, end) of source through reads_at_once blocks that take
/// block_size bytes together, and hands them to use in order.
template <typename function>
platform::blocks_read read_in_order(const platform::file& source, std::size_t block_size,
                                    unsigned reads_at_once, std::uint64_t end,
                                    const function& use) {
  const auto readers = static_cast<unsigned>(std::clamp<std::size_t>(block_size, 1, reads_at_once));
  if (readers > 1) {
    blocks_ahead ahead(source, block_size / readers, readers, end);
    if (ahead.start()) return ahead.hand_over(use);
  }
  const std::unique_ptr<char[]> block(new char[block_size + scan_padding]);
  return platform::read_range(source, block.get(), block_size, 0, end, use);
}

/// Reads the file once, giving each wanted line its records; count is set
/// to the lines read.
outcome pass_over(const signature_table& table, const platform::file& source,
                  std::size_t block_size, unsigned reads_at_once, wanted_numbers& wanted,
                  ordered_entries& records, std::uint64_t& count) {
  wanted_line_cursor cursor(wanted, records);
  std::uint64_t block_start = 0;
  outcome failed;
  const platform::blocks_read read = read_in_order(
      source, block_size, reads_at_once, table.size, [&](const char* bytes, std::size_t size) {
        progress::add(size);
        // Where the input ends short of the file, the pass ends there.
        const std::size_t before_end = bytes_before_end(bytes, size);
        failed = cursor.pass(bytes, bytes + before_end, block_start);
        block_start += size;
        return !failed && before_end == size;
      });
  if (read.end == platform::blocks_read::failed) return reread_failure(table, read.error);
  if (read.end == platform::blocks_read::ended_early) return reread_failure(table, 0);
  if (failed) return failed;
  return cursor.finish(count);
}

}  // namespace

gathered_record read_gathered_record(std::string_view entry) {
  const std::uint64_t number = value_at(entry);
  if ((number & referred_line) == 0)
    return {number, entry.substr(sizeof number), false, 0, entry.size() - sizeof number};
  return {number & ~referred_line, {}, true, value_at(entry, 8), value_at(entry, 16)};
}

outcome select_in_one_pass(const signature_table& table, const platform::file& signatures,
                           index_cutter& index, const sort_shares& shares,
                           gathered_records& selected, std::size_t block_size,
                           unsigned reads_at_once) {
  ordered_entries wanted_places(shares.numbers, shares.write_back_step);
  std::uint64_t places = 0;
  std::uint64_t highest = 0;
  index_stop stop;
  index_piece piece;
  while (stop.why == index_stop::kind::none && !selected.stop && index.take(piece)) {
    progress::add(piece.bytes.size());
    outcome failed;
    // No signature has a number larger than the file has bytes.
    read_numbers(piece, table.size, stop,
                 [&](std::uint64_t number, std::uint64_t line, const index_parser& numbers) {
                   const std::uint64_t place = places++;
                   // The first number past the count, if any, is one of the
                   // numbers larger than all before them: with its line, and
                   // how it was typed where that is not as "%d" prints it.
                   if (number <= highest) {
                     failed = wanted_places.add(number, bytes_of(place), "");
                   } else if (numbers.typed_plainly()) {
                     failed = wanted_places.add(number, bytes_of(place), bytes_of(line));
                   } else {
                     const std::string typed(bytes_of(line));
                     failed = wanted_places.add(number, bytes_of(place),
                                                typed + numbers.number_subject());
                   }
                   highest = std::max(highest, number);
                   return !failed;
                 });
    if (failed) return failed;
    if (stop.why == index_stop::kind::none) selected.stop = std::move(piece.failed_after);
  }
  if (stop.why != index_stop::kind::none || selected.stop) selected.records_end = places;
  index.stop();

  if (outcome failed = wanted_places.finish()) return failed;
  selected.records = std::make_unique<ordered_entries>(shares.records, shares.write_back_step);
  wanted_numbers wanted(wanted_places);
  if (wanted.failed) return wanted.failed;
  progress::begin(progress::activity::reading_signatures, table.size);
  if (outcome failed = pass_over(table, file_to_reread(table, signatures), block_size,
                                 reads_at_once, wanted, *selected.records, selected.count))
    return failed;
  progress::begin(progress::activity::sorting_records);
  if (outcome failed = selected.records->finish()) return failed;

  // Every number left is past the count: the first of them in the index
  // ends the records, if it comes before what ended the index.
  for (; wanted.more; wanted.advance()) {
    if (wanted.place >= selected.records_end) continue;
    selected.records_end = wanted.place;
    stop = {index_stop::kind::names_no_signature, wanted.line,
            wanted.subject.empty() ? std::to_string(wanted.number) : wanted.subject};
  }
  if (wanted.failed) return wanted.failed;
  if (stop.why == index_stop::kind::names_no_signature)
    selected.stop = no_such_signature(stop.text, stop.line, index.path(), selected.count);
  if (stop.why == index_stop::kind::not_a_number)
    selected.stop_notice =
        quiet_stop_notice(index.path(), stop.line, stop.text, selected.records_end);
  return std::nullopt;
}
