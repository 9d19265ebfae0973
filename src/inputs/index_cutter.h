// The index file cut into pieces that end at white space, for the workers
// to parse at once. One thread of its own reads the file, a regular one or
// a stream alike, so that a run that stops never waits on a read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "inputs/index_parser.h"
#include "messages/failure.h"
#include "plan/sizes.h"
#include "plan/threads.h"
#include "platform/platform.h"

/// Bytes of the index that a piece refers to where they were read, in a
/// block it shares with the cutter and the pieces cut before and after it.
class piece_bytes {
 public:
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  friend class index_cutter;
  std::shared_ptr<const char> block_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

struct index_piece {
  piece_bytes bytes;
  std::uint64_t lines_before = 0;  // line feeds in the index before bytes
  std::uint64_t order = 0;         // pieces taken before this one
  index_parser::bounds around;     // where the items at its ends go on
  outcome failed_after;            // a read failure met after bytes
};

/// What ended the numbers of a piece short of its end.
struct index_stop {
  enum class kind { none, names_no_signature, not_a_number } why = kind::none;
  std::uint64_t line = 0;  // of the index, from 1, where the item starts
  std::string text;        // the number or the item as a message shows it
};

/// Hands each number of piece in order to take(number, line, parser),
/// which returns false to end reading, up to the first item that is not a
/// number from 1 to most, told in stop.
template <typename take_function>
void read_numbers(const index_piece& piece, std::uint64_t most, index_stop& stop,
                  const take_function& take) {
  index_parser numbers(piece.bytes.data(), piece.bytes.data() + piece.bytes.size(), piece.around);
  for (;;) {
    const index_parser::item item = numbers.next();
    const std::uint64_t line = piece.lines_before + numbers.line();
    if (item != index_parser::item::number || numbers.value() < 1 || numbers.value() > most) {
      if (item != index_parser::item::end)
        stop = {index_stop::kind::names_no_signature, line, numbers.number_subject()};
      if (item == index_parser::item::end && !numbers.at_bytes_end())
        stop = {index_stop::kind::not_a_number, line, numbers.stop_subject()};
      return;
    }
    if (!take(numbers.value(), line, numbers)) return;
  }
}

class index_cutter {
 public:
  using piece = index_piece;

  static constexpr std::size_t default_piece_size = index_piece_size;
  static constexpr std::size_t default_read_size = index_read_size;

  /// Reads index, which it owns from now on. What a read brings is cut at
  /// once, so that from a pipe the records for the numbers received are
  /// written before the next read waits for more.
  index_cutter(platform::file index, std::string path, std::size_t piece_size = default_piece_size,
               std::size_t read_size = default_read_size);
  index_cutter(const index_cutter&) = delete;
  index_cutter& operator=(const index_cutter&) = delete;
  /// A read still waiting for its input is left to end with the process.
  ~index_cutter();

  /// The next piece; false when none is left, or once stop() was called.
  /// Not for two threads at once. Throws std::bad_alloc.
  bool take(index_piece& taken);
  /// Ends reading, and a take() waiting for input, from any thread.
  void stop();

  const std::string& path() const { return path_; }

 private:
  struct feed;  // what the reading thread hands over
  struct block_pool;
  struct arrival;

  /// Adds what arrived to what is held; false once nothing more will.
  bool receive();
  /// Holds what arrived after the open item, which is all that is left.
  void join(arrival& arrived);
  /// Looks at the item still open at the end of held_: reading ends at a
  /// byte that cannot continue a number, and a run of digits is kept short.
  void check_open_item();
  /// The bytes held that the next piece takes, or 0.
  std::size_t next_piece_size() const;

  std::string path_;
  std::size_t piece_size_;
  std::shared_ptr<feed> feed_;
  side_thread reader_;
  // What is held: [held_, held_ + held_end_) of block_, received; from
  // held_start_ on, not yet taken.
  std::shared_ptr<char> block_;
  char* held_ = nullptr;
  std::size_t held_start_ = 0;
  std::size_t held_end_ = 0;
  const char* received_end_ = nullptr;  // where the last bytes received end
  bool regular_;                        // reads of the index end
  std::size_t open_start_ = 0;          // in what is held: after the last place a piece may end
  bool ending_ = false;                 // the open item ends reading
  bool open_item_goes_on_ = false;      // reading ended before the item did
  bool last_ended_inside_item_ = false;
  bool received_all_ = false;  // held_ is all the index the run will use
  outcome read_failed_;
  bool failure_taken_ = false;
  std::uint64_t lines_taken_ = 0;
  std::uint64_t pieces_taken_ = 0;
};
