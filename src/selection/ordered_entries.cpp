#include "selection/ordered_entries.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "messages/temporary_file_messages.h"
#include "plan/sizes.h"

namespace {

/// An entry's size, before its bytes, in memory and in a run.
using entry_size = std::uint64_t;
/// An entry in a run: its key and its size, then its bytes.
constexpr std::size_t run_header = sizeof(std::uint64_t) + sizeof(entry_size);

/// Entries are held in blocks of a sixteenth of the limit, so that holding
/// more never copies what is held; runs are written through a buffer of a
/// sixteenth too, and each of the fan_in runs merged at once is read
/// through an equal part of what is left.
std::size_t within_bounds(std::uint64_t size) {
  return static_cast<std::size_t>(std::clamp(size, least_sort_part, most_sort_part));
}

/// The bytes of an entry held in memory, after its size.
std::string_view held_bytes(const char* entry) {
  entry_size size = 0;
  std::memcpy(&size, entry, sizeof size);
  return {entry + sizeof size, static_cast<std::size_t>(size)};
}

}  // namespace

/// Reads one run back, an entry at a time.
struct ordered_entries::run_reader {
  std::uint64_t offset = 0;  // of the next byte to read
  std::uint64_t end = 0;
  std::vector<char> buffer;
  std::vector<char> own;  // an entry longer than buffer
  std::size_t at = 0;
  std::size_t filled = 0;
  std::uint64_t key = 0;
  std::string_view bytes;

  /// Makes wanted bytes from at readable in buffer.
  outcome fill(const temporary_file& file, std::size_t wanted) {
    if (filled - at >= wanted) return std::nullopt;
    std::memmove(buffer.data(), buffer.data() + at, filled - at);
    filled -= at;
    at = 0;
    const auto asked =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - filled, end - offset));
    // A run that ends inside an entry holds less than was written to it.
    if (filled + asked < wanted)
      return temporary_file_failure(file, temporary_file_error::held_less());
    if (outcome failed =
            temporary_file_outcome(file, file.read(buffer.data() + filled, asked, offset)))
      return failed;
    filled += asked;
    offset += asked;
    return std::nullopt;
  }
};

/// Writes entries to a temporary file as one run, through one buffer.
class ordered_entries::run_writer {
 public:
  run_writer(temporary_file& file, std::size_t size) : file_(file), size_(size) {
    buffer_.reserve(size);
  }

  outcome write(std::uint64_t key, std::string_view bytes) {
    const auto size = static_cast<entry_size>(bytes.size());
    char header[run_header];
    std::memcpy(header, &key, sizeof key);
    std::memcpy(header + sizeof key, &size, sizeof size);
    if (buffer_.size() + run_header + bytes.size() > size_) {
      if (outcome failed = flush()) return failed;
    }
    buffer_.insert(buffer_.end(), header, header + run_header);
    // An entry longer than the buffer is written from where it lies.
    if (run_header + bytes.size() > size_) {
      if (outcome failed = flush()) return failed;
      return temporary_file_outcome(file_, file_.append(bytes.data(), bytes.size()));
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return std::nullopt;
  }

  outcome flush() {
    outcome failed = temporary_file_outcome(file_, file_.append(buffer_.data(), buffer_.size()));
    buffer_.clear();
    return failed;
  }

 private:
  temporary_file& file_;
  std::size_t size_;
  std::vector<char> buffer_;
};

ordered_entries::ordered_entries(std::uint64_t memory_limit, std::uint64_t write_back_step)
    : limit_(memory_limit),
      block_size_(within_bounds(memory_limit / 16)),
      write_size_(within_bounds(memory_limit / 16)),
      read_size_(within_bounds((memory_limit - std::min<std::uint64_t>(memory_limit, write_size_)) /
                               fan_in)),
      files_{temporary_file(write_back_step), temporary_file(write_back_step)} {}

ordered_entries::~ordered_entries() = default;

std::size_t ordered_entries::largest_entry() const { return read_size_ - run_header; }

void ordered_entries::sort_by_key(std::vector<slot>& slots) {
  std::sort(slots.begin(), slots.end(),
            [](const slot& one, const slot& other) { return one.key < other.key; });
}

std::uint64_t ordered_entries::entries_held() const {
  return blocks_held_ + slots_.capacity() * sizeof(slot);
}

outcome ordered_entries::add(std::uint64_t key, std::string_view head, std::string_view tail) {
  const std::size_t size = head.size() + tail.size();
  if (size > SIZE_MAX - sizeof(entry_size) - block_size_) throw std::bad_alloc();
  const std::size_t needed = sizeof(entry_size) + size;
  // A full list of slots doubles at the next one.
  const std::uint64_t growth = slots_.size() == slots_.capacity()
                                   ? std::max<std::size_t>(slots_.capacity(), 1) * sizeof(slot)
                                   : 0;
  // Spilling writes through a buffer of its own, within the limit too.
  if (!slots_.empty() && entries_held() + needed + growth + write_size_ > limit_) {
    if (outcome failed = spill()) return failed;
  }
  if (blocks_.empty() || block_capacity_ - block_used_ < needed) {
    // An entry larger than a block gets one of its own.
    block_capacity_ = std::max(block_size_, needed);
    blocks_.emplace_back(new char[block_capacity_]);
    blocks_held_ += block_capacity_;
    block_used_ = 0;
  }
  char* entry = blocks_.back().get() + block_used_;
  const auto stored_size = static_cast<entry_size>(size);
  std::memcpy(entry, &stored_size, sizeof stored_size);
  std::copy(head.begin(), head.end(), entry + sizeof stored_size);
  std::copy(tail.begin(), tail.end(), entry + sizeof stored_size + head.size());
  block_used_ += needed;
  slots_.push_back({key, entry});
  peak_ = std::max(peak_, entries_held());
  return std::nullopt;
}

outcome ordered_entries::spill() {
  sort_by_key(slots_);
  run_writer writer(files_[current_], write_size_);
  peak_ = std::max(peak_, entries_held() + write_size_);
  const std::uint64_t start = files_[current_].size();
  for (const slot& held_slot : slots_) {
    if (outcome failed = writer.write(held_slot.key, held_bytes(held_slot.entry))) return failed;
  }
  if (outcome failed = writer.flush()) return failed;
  runs_.push_back({start, files_[current_].size()});
  ++spilled_runs_;
  blocks_.clear();
  blocks_held_ = 0;
  block_used_ = 0;
  // The slots are kept for the next run only where they leave it room.
  slots_.clear();
  if (slots_.capacity() * sizeof(slot) > limit_ / 2) slots_ = std::vector<slot>();
  return std::nullopt;
}

outcome ordered_entries::finish() {
  if (runs_.empty()) {
    sort_by_key(slots_);
    return std::nullopt;
  }
  if (!slots_.empty()) {
    if (outcome failed = spill()) return failed;
  }
  slots_ = std::vector<slot>();
  while (runs_.size() > fan_in) {
    if (outcome failed = merge_level()) return failed;
  }
  return start_merge(0, runs_.size());
}

outcome ordered_entries::merge_level() {
  temporary_file& into = files_[1 - current_];
  std::vector<run_range> merged;
  merged.reserve((runs_.size() + fan_in - 1) / fan_in);
  run_writer writer(into, write_size_);
  merge_held_ += write_size_;
  for (std::size_t first = 0; first < runs_.size(); first += fan_in) {
    if (outcome failed = start_merge(first, std::min(fan_in, runs_.size() - first))) return failed;
    const std::uint64_t start = into.size();
    std::uint64_t key = 0;
    std::string_view bytes;
    outcome failed;
    while (next(key, bytes, failed)) {
      if (outcome unwritten = writer.write(key, bytes)) return unwritten;
    }
    if (failed) return failed;
    if (outcome unwritten = writer.flush()) return unwritten;
    merged.push_back({start, into.size()});
  }
  merge_held_ -= write_size_;
  if (outcome failed = temporary_file_outcome(files_[current_], files_[current_].empty()))
    return failed;
  current_ = 1 - current_;
  runs_ = std::move(merged);
  return std::nullopt;
}

outcome ordered_entries::start_merge(std::size_t first, std::size_t count) {
  heap_.clear();
  advance_top_ = false;
  while (readers_.size() < count) {
    readers_.emplace_back().buffer.resize(read_size_);
    merge_held_ += read_size_;
  }
  peak_ = std::max(peak_, merge_held_);
  for (std::size_t k = 0; k < count; ++k) {
    run_reader& reader = readers_[k];
    reader.offset = runs_[first + k].start;
    reader.end = runs_[first + k].end;
    reader.at = 0;
    reader.filled = 0;
    bool more = false;
    if (outcome failed = advance(reader, more)) return failed;
    if (more) heap_.push_back(k);
  }
  std::make_heap(heap_.begin(), heap_.end(), [&](std::size_t one, std::size_t other) {
    return readers_[one].key > readers_[other].key;
  });
  return std::nullopt;
}

outcome ordered_entries::advance(run_reader& reader, bool& more) {
  if (!reader.own.empty()) {
    merge_held_ -= reader.own.size();
    reader.own = std::vector<char>();
  }
  more = reader.at < reader.filled || reader.offset < reader.end;
  if (!more) return std::nullopt;
  if (outcome failed = reader.fill(files_[current_], run_header)) return failed;
  entry_size size = 0;
  std::memcpy(&reader.key, reader.buffer.data() + reader.at, sizeof reader.key);
  std::memcpy(&size, reader.buffer.data() + reader.at + sizeof reader.key, sizeof size);
  reader.at += run_header;
  if (size > reader.end - reader.offset + (reader.filled - reader.at))
    return temporary_file_failure(files_[current_], temporary_file_error::held_less());
  const auto whole = static_cast<std::size_t>(size);
  if (whole <= reader.buffer.size()) {
    if (outcome failed = reader.fill(files_[current_], whole)) return failed;
    reader.bytes = std::string_view(reader.buffer.data() + reader.at, whole);
    reader.at += whole;
    return std::nullopt;
  }
  // Longer than the buffer: what it holds of the entry, then the rest
  // straight from the file.
  reader.own.resize(whole);
  merge_held_ += whole;
  peak_ = std::max(peak_, merge_held_);
  const std::size_t held = reader.filled - reader.at;
  std::memcpy(reader.own.data(), reader.buffer.data() + reader.at, held);
  reader.at = reader.filled;
  const temporary_file& runs = files_[current_];
  if (outcome failed = temporary_file_outcome(
          runs, runs.read(reader.own.data() + held, whole - held, reader.offset)))
    return failed;
  reader.offset += whole - held;
  reader.bytes = std::string_view(reader.own.data(), whole);
  return std::nullopt;
}

bool ordered_entries::next(std::uint64_t& key, std::string_view& bytes, outcome& failed) {
  if (runs_.empty()) {
    if (next_slot_ == slots_.size()) return false;
    const slot& taken = slots_[next_slot_++];
    key = taken.key;
    bytes = held_bytes(taken.entry);
    return true;
  }
  // The entry handed out last is the top reader's: it reads its next one.
  const auto later = [&](std::size_t one, std::size_t other) {
    return readers_[one].key > readers_[other].key;
  };
  if (advance_top_) {
    advance_top_ = false;
    std::pop_heap(heap_.begin(), heap_.end(), later);
    bool more = false;
    failed = advance(readers_[heap_.back()], more);
    if (failed) return false;
    if (more) {
      std::push_heap(heap_.begin(), heap_.end(), later);
    } else {
      heap_.pop_back();
    }
  }
  if (heap_.empty()) return false;
  const run_reader& top = readers_[heap_.front()];
  key = top.key;
  bytes = top.bytes;
  advance_top_ = true;
  return true;
}
