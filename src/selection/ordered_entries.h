// Entries handed back in the order of their keys, however many there are:
// held in memory up to a limit, and past it sorted into runs in a temporary
// file and merged, at most fan_in runs at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "messages/failure.h"
#include "platform/temporary_file.h"

class ordered_entries {
 public:
  /// Runs merged at once: more are merged in levels, groups of this many
  /// into one run, until no more than this many are left. sort's figure.
  static constexpr std::size_t fan_in = 16;

  /// Holds at most about memory_limit bytes: the entries, then the buffers
  /// that read back and merge the runs spilled; its temporary files are
  /// written back every write_back_step bytes.
  explicit ordered_entries(std::uint64_t memory_limit,
                           std::uint64_t write_back_step = platform::no_limit);
  ordered_entries(const ordered_entries&) = delete;
  ordered_entries& operator=(const ordered_entries&) = delete;
  ~ordered_entries();

  /// Adds an entry of the bytes of head and then tail. A failure is that
  /// of the temporary file. Throws std::bad_alloc.
  outcome add(std::uint64_t key, std::string_view head, std::string_view tail = {});
  /// Ends adding. Entries of the same key come back in any order.
  outcome finish();
  /// The next entry in key order: false when none is left, or with failed
  /// set when a run cannot be read. bytes stays valid until the next call.
  bool next(std::uint64_t& key, std::string_view& bytes, outcome& failed);

  /// The longest entry read back through its reader's share of the limit;
  /// a longer one takes a buffer of its own, let go at the next entry.
  std::size_t largest_entry() const;

  /// Runs spilled, for tests.
  std::size_t runs() const { return spilled_runs_; }
  /// The most bytes held at once, for tests.
  std::uint64_t peak_held() const { return peak_; }

 private:
  struct slot {
    std::uint64_t key;
    const char* entry;  // its size, then its bytes
  };
  struct run_range {
    std::uint64_t start;
    std::uint64_t end;
  };
  struct run_reader;
  class run_writer;

  /// Entries of one key stay in any order.
  static void sort_by_key(std::vector<slot>& slots);
  /// Sorts the entries held and writes them to the temporary file as a run.
  outcome spill();
  /// Merges groups of fan_in runs into the other temporary file, once.
  outcome merge_level();
  /// Starts merging runs_[first, first + count).
  outcome start_merge(std::size_t first, std::size_t count);
  /// Reads a reader's next entry; more is false at its run's end.
  outcome advance(run_reader& reader, bool& more);
  /// Bytes held while adding.
  std::uint64_t entries_held() const;

  std::uint64_t limit_;
  std::size_t block_size_;
  std::size_t write_size_;  // bytes written to a temporary file at once
  std::size_t read_size_;   // each reader's buffer
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_capacity_ = 0;  // of blocks_.back()
  std::size_t block_used_ = 0;
  std::uint64_t blocks_held_ = 0;  // bytes of blocks_
  std::vector<slot> slots_;
  std::size_t next_slot_ = 0;  // after finish(), when nothing was spilled

  // The runs lie in files_[current_]; a level merges them into the other.
  temporary_file files_[2];
  std::size_t current_ = 0;
  std::vector<run_range> runs_;
  std::size_t spilled_runs_ = 0;
  std::vector<run_reader> readers_;
  std::vector<std::size_t> heap_;  // readers with an entry, least key first
  bool advance_top_ = false;       // the top reader's entry was handed out
  std::uint64_t merge_held_ = 0;   // the readers' buffers and the writer's
  std::uint64_t peak_ = 0;
};
