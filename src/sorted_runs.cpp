/*
 * Sorts keyed byte strings that may outgrow memory by means of an external merge sort. Entries are
 * packed into blocks, with a slot of key and pointer for each, so sorting moves slots and not
 * bytes. When the limit would be passed, the slots are sorted and written as one run at the end of
 * a shared temporary file. Adding must end with one call that sorts what is left or opens a reader
 * per run; after it, entries are drawn one at a time, from the slots if nothing was spilled, else
 * from a heap of readers.
 */
#include "sorted_runs.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

/// Entries are held in blocks of a sixteenth of the limit, within these
/// bounds, so that holding more never copies what is held. Chosen, not
/// measured.
constexpr std::size_t least_block_size = std::size_t{4} * 1024;
constexpr std::size_t most_block_size = std::size_t{1024} * 1024;
/// Bytes written to the temporary file at once. Chosen, not measured.
constexpr std::size_t write_size = std::size_t{1024} * 1024;
/// Each run spilled is read back through a buffer of its share of the
/// limit, within these bounds. Chosen, not measured.
constexpr std::size_t least_read_size = std::size_t{16} * 1024;
constexpr std::size_t most_read_size = std::size_t{1024} * 1024;

/// An entry's size, before its bytes, in memory and in a run.
using entry_size = std::uint64_t;

}  // namespace

/// Reads one run back, an entry at a time.
struct sorted_runs::run_reader {
  // Position in the shared temporary file of the next byte to read; it runs ahead of the entries
  // handed out by whatever the buffer still holds.
  std::uint64_t offset;
  std::uint64_t end;
  std::vector<char> buffer;
  // Bytes [at, filled) of buffer are read but not yet consumed.
  std::size_t at = 0;
  std::size_t filled = 0;
  std::uint64_t key = 0;
  // Points into buffer, so the next gather() may move or free what it refers to.
  std::string_view bytes;

  /// Makes wanted bytes from at on readable; false at the run's end, with
  /// error 0 where the run ends inside them.
  bool gather(const platform::file& file, std::size_t wanted, platform::error_code& error) {
    if (filled - at >= wanted) return true;
    // Unconsumed bytes slide to the front to make room; source and target can overlap, hence
    // memmove.
    std::memmove(buffer.data(), buffer.data() + at, filled - at);
    filled -= at;
    at = 0;
    if (buffer.size() < wanted) buffer.resize(wanted);
    // A read may return less than asked, so it repeats until enough is there. Asking for no more
    // than end - offset keeps it out of the following run.
    while (filled < wanted) {
      const auto asked =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - filled, end - offset));
      const std::int64_t got =
          asked == 0 ? 0 : platform::read_at(file, buffer.data() + filled, asked, offset);
      if (got <= 0) {
        error = got < 0 ? platform::last_error() : 0;
        return false;
      }
      filled += static_cast<std::size_t>(got);
      offset += static_cast<std::uint64_t>(got);
    }
    return true;
  }

  /// Reads the next entry: false at the run's end, or with failed set.
  bool advance(const platform::file& file, const std::string& folder, outcome& failed) {
    // Only a run that stops exactly between two entries ends cleanly; stopping inside one is
    // reported as a failure below.
    if (at == filled && offset == end) return false;
    platform::error_code error = 0;
    constexpr std::size_t header = sizeof key + sizeof(entry_size);
    if (!gather(file, header, error)) {
      failed = temporary_file_failure("read", folder, error);
      return false;
    }
    entry_size size = 0;
    std::memcpy(&key, buffer.data() + at, sizeof key);
    std::memcpy(&size, buffer.data() + at + sizeof key, sizeof size);
    // Key and size are copied out by now, so the next gather() is free to overwrite the header.
    at += header;
    if (size > SIZE_MAX - header) throw std::bad_alloc();
    if (!gather(file, static_cast<std::size_t>(size), error)) {
      failed = temporary_file_failure("read", folder, error);
      return false;
    }
    bytes = std::string_view(buffer.data() + at, static_cast<std::size_t>(size));
    at += static_cast<std::size_t>(size);
    return true;
  }
};

// A limit of 1 MiB gives blocks of 64 KiB; 32 KiB would give 2 KiB, which is raised to 4 KiB.
sorted_runs::sorted_runs(std::uint64_t memory_limit)
    : limit_(memory_limit),
      block_size_(static_cast<std::size_t>(
          std::clamp<std::uint64_t>(memory_limit / 16, least_block_size, most_block_size))) {}

sorted_runs::~sorted_runs() = default;

void sorted_runs::sort_by_key(std::vector<slot>& slots) {
  std::sort(slots.begin(), slots.end(),
            [](const slot& one, const slot& other) { return one.key < other.key; });
}

// Counts the slots' capacity rather than their number, since that is the memory they occupy.
std::uint64_t sorted_runs::held() const { return held_ + slots_.capacity() * sizeof(slot); }

outcome sorted_runs::add(std::uint64_t key, std::string_view head, std::string_view tail) {
  const std::size_t size = head.size() + tail.size();
  if (size > SIZE_MAX - sizeof(entry_size) - block_size_) throw std::bad_alloc();
  const std::size_t needed = sizeof(entry_size) + size;
  // A full list of slots doubles at the next one.
  const std::uint64_t growth = slots_.size() == slots_.capacity()
                                   ? std::max<std::size_t>(slots_.capacity(), 1) * sizeof(slot)
                                   : 0;
  // With no slots there is nothing to spill, so a single entry larger than the limit is still
  // held.
  if (!slots_.empty() && held() + needed + growth > limit_) {
    if (outcome failed = spill()) return failed;
  }
  if (blocks_.empty() || block_capacity_ - block_used_ < needed) {
    // An entry larger than a block gets one of its own.
    block_capacity_ = std::max(block_size_, needed);
    // Growing blocks_ moves only the pointers, so the entry addresses kept in slots stay valid.
    blocks_.emplace_back(new char[block_capacity_]);
    held_ += block_capacity_;
    block_used_ = 0;
  }
  char* entry = blocks_.back().get() + block_used_;
  const auto stored_size = static_cast<entry_size>(size);
  // Entries are packed without alignment: one of 5 bytes takes 13, and the next size starts at
  // offset 13. That is why sizes are copied with memcpy, here and when read.
  std::memcpy(entry, &stored_size, sizeof stored_size);
  if (!head.empty()) std::memcpy(entry + sizeof stored_size, head.data(), head.size());
  if (!tail.empty())
    std::memcpy(entry + sizeof stored_size + head.size(), tail.data(), tail.size());
  block_used_ += needed;
  slots_.push_back({key, entry});
  return std::nullopt;
}

// Writes key, size and bytes per entry, the layout that run_reader::advance() expects. Memory is
// given up only after the whole run is written, because the slots point into the blocks.
outcome sorted_runs::spill() {
  if (!spilled_.is_open()) {
    if (const platform::error_code error = platform::open_temporary_file(folder_, spilled_))
      return temporary_file_failure("open", folder_, error);
  }
  sort_by_key(slots_);
  std::vector<char> out;
  out.reserve(write_size);
  const auto write = [&](const char* bytes, std::size_t size) {
    if (platform::write_fully(spilled_, bytes, size)) {
      spilled_size_ += size;
      return true;
    }
    return false;
  };
  const std::uint64_t start = spilled_size_;
  bool written = true;
  for (const slot& held_slot : slots_) {
    entry_size size = 0;
    std::memcpy(&size, held_slot.entry, sizeof size);
    const std::size_t whole = sizeof held_slot.key + sizeof size + static_cast<std::size_t>(size);
    // With 1,000,000 bytes waiting, an entry of 60,000 would pass 1,048,576, so the waiting bytes
    // go first. An entry larger than write_size goes out whole in a write of its own.
    if (out.size() + whole > write_size && !out.empty()) {
      written = write(out.data(), out.size());
      if (!written) break;
      out.clear();
    }
    const char* key = reinterpret_cast<const char*>(&held_slot.key);
    out.insert(out.end(), key, key + sizeof held_slot.key);
    out.insert(out.end(), held_slot.entry, held_slot.entry + sizeof size + size);
  }
  if (written && !out.empty()) written = write(out.data(), out.size());
  if (!written) return temporary_file_failure("write", folder_, platform::last_error());
  runs_.push_back({start, spilled_size_});
  blocks_.clear();
  held_ = 0;
  block_used_ = 0;
  // The slots are kept for the next run only where they leave it room.
  slots_.clear();
  if (slots_.capacity() * sizeof(slot) > limit_ / 2) slots_ = std::vector<slot>();
  return std::nullopt;
}

// Once anything was spilled, the remaining entries become a last run too, so that next() has a
// single source to draw from.
outcome sorted_runs::finish() {
  if (runs_.empty()) {
    sort_by_key(slots_);
    return std::nullopt;
  }
  if (!slots_.empty()) {
    if (outcome failed = spill()) return failed;
  }
  slots_ = std::vector<slot>();
  // A limit of 64 MiB over 128 runs gives each reader 512 KiB; over 8,192 runs the share of 8 KiB
  // is raised to 16 KiB.
  const std::size_t read_size = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(limit_ / runs_.size(), least_read_size, most_read_size));
  for (const run_range& range : runs_) {
    auto reader = std::make_unique<run_reader>();
    reader->offset = range.start;
    reader->end = range.end;
    reader->buffer.resize(read_size);
    outcome failed;
    if (reader->advance(spilled_, folder_, failed)) {
      readers_.push_back(std::move(reader));
      heap_.push_back(readers_.size() - 1);
    } else if (failed) {
      return failed;
    }
  }
  // Standard heaps keep the greatest element in front, so the comparison is reversed: of keys 5, 2
  // and 9, the reader with 2 comes first.
  std::make_heap(heap_.begin(), heap_.end(), [&](std::size_t one, std::size_t other) {
    return readers_[one]->key > readers_[other]->key;
  });
  return std::nullopt;
}

bool sorted_runs::next(std::uint64_t& key, std::string_view& bytes, outcome& failed) {
  if (runs_.empty()) {
    if (next_slot_ == slots_.size()) return false;
    const slot& taken = slots_[next_slot_++];
    entry_size size = 0;
    std::memcpy(&size, taken.entry, sizeof size);
    key = taken.key;
    bytes = std::string_view(taken.entry + sizeof size, static_cast<std::size_t>(size));
    return true;
  }
  const auto later = [&](std::size_t one, std::size_t other) {
    return readers_[one]->key > readers_[other]->key;
  };
  // The reader handed out last moves on only now, since doing so earlier would overwrite the bytes
  // the caller was still using.
  if (advance_top_) {
    advance_top_ = false;
    // This puts that reader at the back, outside the heap, where its key can change without
    // breaking the heap's order. It is pushed in again with its new key, or dropped when its run
    // is used up.
    std::pop_heap(heap_.begin(), heap_.end(), later);
    if (readers_[heap_.back()]->advance(spilled_, folder_, failed)) {
      std::push_heap(heap_.begin(), heap_.end(), later);
    } else {
      if (failed) return false;
      heap_.pop_back();
    }
  }
  if (heap_.empty()) return false;
  const run_reader& top = *readers_[heap_.front()];
  key = top.key;
  bytes = top.bytes;
  advance_top_ = true;
  return true;
}
