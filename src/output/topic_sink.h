// How the records reach the topic file: written in order where it stands,
// or stored through a shared mapping at places given out in order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "messages/failure.h"
#include "output/record_buffer.h"
#include "plan/resource_plan.h"
#include "plan/threads.h"
#include "platform/platform.h"

struct resource_plan;
struct signature_table;

/// What decides how the records reach the topic file, and the size of the
/// way taken.
struct sink_facts {
  /// A regular file the tool opened and emptied; nothing else is mapped.
  bool emptied_regular_file = false;
  /// Its file system's type, as platform::file_system_type() names it.
  std::string file_system;
  /// As many workers can run as storing through memory pays with: for
  /// records placed before they are built (count mode, its records' size
  /// known), or for records placed in turns.
  bool enough_workers = false;
  /// Records of an index; else of every signature.
  bool selection = false;
  /// Bytes per signature line, on average: the signature file's size over
  /// the lines its loading counted; 0 where a pass gathered the records.
  std::uint64_t average_line = 0;
  /// Bytes the records take: count mode's at most, selection's likely
  /// size.
  std::uint64_t records = 0;
  /// Count mode: the bytes the records take, where known before they are
  /// written; else 0.
  std::uint64_t known_records = 0;
  /// Selection: bytes of every signature line once and the index's
  /// numbers, which a mapping of the records' size may fall short of.
  std::uint64_t every_line_once = 0;
  /// Address space a mapping of the topic may take: the run's share for it.
  std::uint64_t mapping_share = 0;
  /// Records written are written back every this many bytes (no_limit:
  /// left to the system).
  std::uint64_t write_back_step = platform::no_limit;
};

/// How the records reach the topic file.
enum class sink_way {
  in_order,
  /// In order, into disk space set aside in steps ahead of what is written.
  into_reserved_space,
  through_memory,
};

struct sink_choice {
  sink_way way = sink_way::in_order;
  /// Through memory: the bytes mapped. Into reserved space: the bytes of
  /// disk set aside at most, all steps together.
  std::uint64_t size = 0;
  /// Through memory: the bytes of every record where they are known before
  /// any is built (count mode), else 0.
  std::uint64_t whole = 0;
  /// Written, not through memory: the records are written back every this
  /// many bytes.
  std::uint64_t write_back_step = platform::no_limit;
};

/// The facts of a run that writes to topic, a regular file the tool
/// emptied where emptied says: the records of an index of index_size bytes
/// where selection says, else of every signature, from table, or from the
/// count signatures a pass gathered; within the plan.
sink_facts run_sink_facts(const platform::file& topic, bool emptied, bool selection,
                          const signature_table& table, std::uint64_t count,
                          std::uint64_t index_size, const resource_plan& plan);

/// The way measured to be fastest for the facts, and its size; in order
/// where nothing else was measured to pay.
sink_choice choose_sink(const sink_facts& facts);

/// Pieces of records reach the file in two steps: take_turn(), one piece
/// at a time in piece order, then store(), several pieces at once. Written
/// in order, the turn writes the piece; through memory, the turn gives it
/// its place after the piece before, and the store puts it there. The sink
/// keeps the first error.
class topic_sink {
 public:
  /// Writes to topic from where it stands, until start() or map().
  topic_sink(const platform::file& topic, std::string path)
      : topic_(topic), path_(std::move(path)) {}

  /// Takes the way chosen, before the first turn; where the system cannot
  /// go through memory, the records are written in order. Where
  /// empty_first, the topic is emptied first, on a thread of its own beside
  /// the first pieces' builds: nothing reaches it before.
  void start(const sink_choice& choice, bool empty_first = false);
  /// Whether the records go through memory, or will once the topic is
  /// emptied: the workers are chosen by it.
  bool will_map() const { return mapping_wanted_; }
  /// Stores the records through memory from now on, size bytes of them
  /// mapped; the topic must be a regular file the tool emptied. false where
  /// the system cannot: the records are then written in order. whole is
  /// the bytes of every record where known before any is built, else 0:
  /// the file is then grown to them at once, and records that know their
  /// place are stored there without a turn.
  bool map(std::uint64_t size, std::uint64_t whole = 0);
  bool mapped() const { return mapping_.data() != nullptr; }
  /// Whether records placed before their turn are stored without one; once
  /// the topic is emptied. Any thread.
  bool stores_placed() { return ready() == 0 && grown_whole_; }
  /// As each piece is taken, numbered from 0 in piece order, before any
  /// later one: its records will be stored, unless it ends the run. Until
  /// then, a signal that ends the run keeps only the pieces before it.
  void taken(std::uint64_t number);
  /// In the piece's turn: writes records, or places them after the last
  /// piece placed; offset is where in the file they start. Records after a
  /// record left open start with a line end. Returns the system's error, or 0. Growing
  /// a list of spans throws std::bad_alloc.
  platform::error_code take_turn(const record_buffer& records, std::uint64_t& offset);
  /// After the turn, at once with other pieces: puts the records of piece
  /// number at their offset through memory; records written are done.
  /// spans is the caller's own. Returns the system's error, or 0; throws
  /// std::bad_alloc.
  platform::error_code store(const record_buffer& records, std::uint64_t offset,
                             std::uint64_t number, std::vector<platform::byte_span>& spans);
  /// In place of both where stores_placed(): puts the records of piece
  /// number at their place, at once with other pieces and in any order.
  /// Returns the system's error, or 0; throws std::bad_alloc.
  platform::error_code store_placed(const record_buffer& records, std::uint64_t number,
                                    std::vector<platform::byte_span>& spans);
  /// Through memory: the file is to end at start at most, where a piece
  /// stored without a turn ended the run there; pieces after it may have
  /// been stored already.
  void end_by(std::uint64_t start);
  /// Once every piece is stored or has failed: a file written through
  /// memory ends where the first piece that failed in its turn or its
  /// store starts, so that it holds every piece before it and no piece
  /// placed after it. Lets go of the mapping and of the disk space set
  /// aside and not written, with the first error of cutting, giving back or
  /// closing, or 0.
  platform::error_code finish();

  /// The system's error of the first failure, or 0.
  platform::error_code error() const { return error_; }
  /// A failure with error to write the topic, as a message.
  failure write_failure(platform::error_code error) const;
  /// A fault in the topic's mapping (another program cut the file short)
  /// that ends the run: the message it gives.
  failure shrank() const;
  /// Memory running out for the records, as a message.
  failure cannot_hold_records() const;
  const std::string& path() const { return path_; }

 private:
  /// Keeps error if it is the first.
  platform::error_code keep_first_error(platform::error_code error);
  /// Takes the way chosen, in an emptied topic.
  void take_way(const sink_choice& choice);
  /// map() once will_map() says so.
  bool map_emptied(std::uint64_t size, std::uint64_t whole);
  /// Waits until start() is done: 0, or the error of emptying the topic.
  /// Any thread.
  platform::error_code ready();
  /// Written in order, before a piece of size bytes: sets aside the next
  /// step of disk space where the piece goes past what is set aside.
  void reserve_ahead(std::uint64_t size);
  /// Piece number is stored, and its records end at end: a signal that
  /// ends the run keeps every piece before the first taken and not stored.
  void stored(std::uint64_t number, std::uint64_t end);

  const platform::file& topic_;
  std::string path_;
  platform::output_mapping mapping_;
  std::uint64_t end_ = 0;       // of what took its turn
  bool owes_line_end_ = false;  // the last record so far ends without one
  bool grown_whole_ = false;    // to every record's bytes, at map()
  bool mapping_wanted_ = false;
  side_thread emptying_;
  std::mutex emptying_mutex_;           // one thread joins emptying_
  std::atomic<bool> emptied_{true};     // and the way taken
  platform::error_code unemptied_ = 0;  // set before emptied_
  std::uint64_t reserve_until_ = 0;     // disk space is set aside up to here at most
  std::uint64_t reserved_end_ = 0;      // and is set aside up to here
  platform::write_back_steps written_back_;
  std::atomic<platform::error_code> error_{0};
  std::atomic<std::uint64_t> cut_at_{UINT64_MAX};  // none
  std::vector<platform::byte_span> spans_;         // of the piece in its turn
  /// Through memory: the pieces taken and not yet stored, in no order. Each
  /// holds a buffer of the piece engine's until it is stored or ends the
  /// run, so no more are pending than it holds pieces at once; pieces
  /// stored may run far ahead of one that is not, where they know their
  /// place. Each knows where the piece before it ends, once that one is
  /// stored: where the records stored in order end, while it is the first
  /// pending.
  struct pending_piece {
    std::uint64_t number;
    std::uint64_t end_before;  // unknown_end: the piece before is pending
  };
  static constexpr std::uint64_t unknown_end = UINT64_MAX;
  static constexpr std::size_t pending_room = std::size_t{2} * max_workers;
  std::mutex pending_mutex_;  // guards what follows
  pending_piece pending_[pending_room] = {};
  std::size_t pending_count_ = 0;
  std::uint64_t taken_count_ = 0;
  bool last_taken_stored_ = true;     // the last piece taken, or none yet
  std::uint64_t last_taken_end_ = 0;  // where it ends, once stored
  bool untracked_ = false;            // more were pending than there is room for
};
