// How the records reach the topic file: written in order where it stands,
// or stored through a shared mapping at places given out in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "failure.h"
#include "platform.h"
#include "record_buffer.h"

/// Pieces of records reach the file in two steps: take_turn(), one piece
/// at a time in piece order, then store(), several pieces at once. Written
/// in order, the turn writes the piece; through memory, the turn gives it
/// its place after the piece before, and the store puts it there. The sink
/// keeps the first error.
class topic_sink {
 public:
  /// Writes to topic from where it stands, until map().
  topic_sink(const platform::file& topic, std::string path)
      : topic_(topic), path_(std::move(path)) {}

  /// Stores the records through memory from now on, room bytes of them
  /// mapped; the topic must be a regular file the tool emptied. false where
  /// the system cannot: the records are then written in order.
  bool map(std::uint64_t room);
  bool mapped() const { return mapping_.data() != nullptr; }
  /// Sets aside room bytes of disk for records written in order; what is
  /// left of it past the file's end is given back by finish().
  void reserve(std::uint64_t room);

  /// In the piece's turn: writes records, or places them after the last
  /// piece placed; place is where they start. Records after a record left
  /// open start with a line end. Returns the system's error, or 0. Growing
  /// a list of spans throws std::bad_alloc.
  platform::error_code take_turn(const record_buffer& records, std::uint64_t& place);
  /// After the turn, at once with other pieces: puts records at their
  /// place through memory; records written are done. spans is the
  /// caller's own. Returns the system's error, or 0; throws std::bad_alloc.
  platform::error_code store(const record_buffer& records, std::uint64_t place,
                             std::vector<platform::byte_span>& spans);
  /// Once every piece is stored or has failed: a file written through
  /// memory ends where the first piece that failed in its turn or its
  /// store starts, so that it holds every piece before it and no piece
  /// placed after it. Lets go of the mapping, with the error of closing
  /// it, or 0, and of the room reserved and not written.
  platform::error_code finish();

  /// The system's error of the first failure, or 0.
  platform::error_code error() const { return error_; }
  /// A failure with error to write the topic, as a message.
  failure write_failure(platform::error_code error) const;
  /// A fault in the topic's mapping (another program cut the file short)
  /// that ends the run: the message it gives.
  failure shrank() const;
  const std::string& path() const { return path_; }
  const platform::file& file() const { return topic_; }

 private:
  /// Keeps error if it is the first.
  platform::error_code keep(platform::error_code error);
  /// Through memory: the file is to end at start at most.
  void end_by(std::uint64_t start);

  const platform::file& topic_;
  std::string path_;
  platform::output_mapping mapping_;
  std::uint64_t end_ = 0;       // of what took its turn
  bool owes_line_end_ = false;  // the last record so far ends without one
  bool reserved_ = false;
  std::atomic<platform::error_code> error_{0};
  std::atomic<std::uint64_t> cut_at_{UINT64_MAX};  // none
  std::vector<platform::byte_span> spans_;         // of the piece in its turn
};

/// What decides how the records reach the topic file.
struct sink_facts {
  /// A regular file the tool opened and emptied; nothing else is mapped.
  bool emptied_regular_file = false;
  /// Its file system's type, as platform::file_system_type() names it.
  std::string file_system;
  unsigned processors = 1;
  /// Records of an index; else of every signature.
  bool selection = false;
  /// Bytes per signature line, on average.
  std::uint64_t average_line = 0;
};

/// How the records reach the topic file.
enum class sink_way {
  in_order,
  /// In order, into disk room set aside for all of them at the start.
  into_reserved_room,
  through_memory,
};

/// The way measured to be fastest for the facts; in order where nothing
/// else was measured to pay.
sink_way choose_sink(const sink_facts& facts);
