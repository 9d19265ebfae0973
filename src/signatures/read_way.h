// How the signatures are read: decided once, from the mode and what the
// input is before a byte of it is read. Each way has its own loader; a way
// the system refuses names the next one.
#pragma once

#include <algorithm>
#include <cstdint>

#include "plan/resource_plan.h"
#include "platform/platform.h"

enum class load_mode {
  /// Keep every line, for lookups by number, where the file fits in its
  /// share; else leave it unread, a stream copied to a temporary file first.
  lookup,
  /// Only count a regular file, which can be read again. Any other input is
  /// held, since it can be read only once, and so is a file whose size is
  /// not known beforehand (those of /proc say 0) or turns out wrong (those
  /// of /sys say 4,096); what outgrows its share is copied to a
  /// temporary file and counted there.
  count_if_rereadable,
};

enum class read_way {
  /// The line feeds of a regular file counted chunk by chunk, by offset;
  /// written by reading it again. Refused by a file shorter than its size
  /// said: then mapped.
  count_by_rereading,
  /// A regular file mapped whole. Refused where the system cannot map it:
  /// then held in memory.
  map_whole,
  /// Read to its end into memory, from where it stands. Refused where it
  /// outgrows its share: then left for one pass, or copied.
  hold_in_memory,
  /// A stream past its share copied to a temporary file, which is read
  /// again: counted, or read once by selection.
  copy_then_reread,
  /// A regular file too large to hold, left unread: selection reads it once
  /// from start to end.
  one_pass,
};

/// What decides the way: the input as it stands before it is read.
struct input_facts {
  /// A regular file at its start whose size is known (not 0, as those of
  /// /proc say): it can be mapped and read by offset.
  bool sized = false;
  /// The bytes from where it stands to its end, where the size is known;
  /// else 0.
  std::uint64_t size_hint = 0;
};

/// The facts of an input of status, standing at offset: -1 for any input
/// but a regular file. A stream handed over part-way through a file is
/// read on from where it stands, as a pipe is.
inline input_facts facts_of(const platform::file_status& status, std::int64_t offset) {
  input_facts facts;
  facts.sized = offset == 0 && status.size > 0;
  if (offset >= 0 && status.size > static_cast<std::uint64_t>(offset))
    facts.size_hint = status.size - static_cast<std::uint64_t>(offset);
  return facts;
}

/// The first way to read an input.
inline read_way choose_read_way(load_mode mode, const input_facts& facts,
                                const table_share& share) {
  if (!facts.sized) return read_way::hold_in_memory;
  if (mode == load_mode::count_if_rereadable) return read_way::count_by_rereading;
  return facts.size_hint > share.file ? read_way::one_pass : read_way::map_whole;
}

/// The way after an input held in memory outgrew its share, or had no room
/// left for the line starts of lookups.
inline read_way way_past_memory(load_mode mode, const input_facts& facts) {
  return mode == load_mode::lookup && facts.sized ? read_way::one_pass : read_way::copy_then_reread;
}

/// The bytes an input read into memory may take before it outgrows its
/// share. A stream held for lookups grows as it is read, and has line
/// starts beside it too.
inline std::uint64_t hold_limit(load_mode mode, const input_facts& facts,
                                const table_share& share) {
  if (mode == load_mode::count_if_rereadable) return share.stream;
  return facts.sized ? share.file : std::min(share.file, share.stream);
}

/// Whether selection reads a table loaded for lookups this way once from
/// start to end, rather than by lookups.
inline bool selected_in_one_pass(read_way way) {
  return way == read_way::one_pass || way == read_way::copy_then_reread;
}

/// Whether a way reads by offset, or through a mapping, which leave the
/// input's position where it was.
inline bool reads_by_offset(read_way way) {
  return way == read_way::count_by_rereading || way == read_way::map_whole ||
         way == read_way::one_pass;
}
