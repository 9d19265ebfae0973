// Entries handed back in the order of their keys, however many there are:
// held in memory up to a limit, and past it sorted into runs in a temporary
// file and merged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "failure.h"
#include "platform.h"

class sorted_runs {
 public:
  /// Holds at most about memory_limit bytes of entries, and the buffers that
  /// read back runs spilled.
  explicit sorted_runs(std::uint64_t memory_limit);
  sorted_runs(const sorted_runs&) = delete;
  sorted_runs& operator=(const sorted_runs&) = delete;
  ~sorted_runs();

  /// Adds an entry of the bytes of head and then tail. A failure is that
  /// of the temporary file. Throws std::bad_alloc.
  outcome add(std::uint64_t key, std::string_view head, std::string_view tail = {});
  /// Ends adding. Entries of the same key come back in any order.
  outcome finish();
  /// The next entry in key order: false when none is left, or with failed
  /// set when a run cannot be read. bytes stays valid until the next call.
  bool next(std::uint64_t& key, std::string_view& bytes, outcome& failed);

  /// Runs spilled so far, for tests.
  std::size_t runs() const { return runs_.size(); }

 private:
  struct slot {
    std::uint64_t key;
    const char* entry;  // its size, then its bytes
  };
  struct run_reader;

  /// Entries of one key stay in any order.
  static void sort_by_key(std::vector<slot>& slots);
  /// Sorts the entries held and writes them to the temporary file as a run.
  outcome spill();
  std::uint64_t held() const;

  std::uint64_t limit_;
  std::size_t block_size_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_capacity_ = 0;  // of blocks_.back()
  std::size_t block_used_ = 0;
  std::uint64_t held_ = 0;  // bytes of blocks_
  std::vector<slot> slots_;
  std::size_t next_slot_ = 0;  // after finish(), when nothing was spilled

  platform::file spilled_;
  std::string folder_;
  std::uint64_t spilled_size_ = 0;
  struct run_range {
    std::uint64_t start;
    std::uint64_t end;
  };
  std::vector<run_range> runs_;
  std::vector<std::unique_ptr<run_reader>> readers_;
  std::vector<std::size_t> heap_;  // readers with an entry, least key first
  bool advance_top_ = false;       // the top reader's entry was handed out
};
