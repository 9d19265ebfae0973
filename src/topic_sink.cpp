#include "topic_sink.h"

#include <new>

#include "workers.h"

bool topic_sink::map(std::uint64_t room) {
  if (!mapping_.map(topic_, room)) return false;
  platform::guard_mapping(mapping_.data(), static_cast<std::size_t>(mapping_.room()),
                          message_line(shrank()));
  return true;
}

void topic_sink::reserve(std::uint64_t room) {
  // Without the room, records are written as they come.
  reserved_ = platform::reserve_room(topic_, room);
}

platform::error_code topic_sink::keep(platform::error_code error) {
  platform::error_code none = 0;
  error_.compare_exchange_strong(none, error);
  return error;
}

void topic_sink::end_by(std::uint64_t start) {
  std::uint64_t cut = cut_at_;
  while (start < cut && !cut_at_.compare_exchange_weak(cut, start)) {
  }
}

platform::error_code topic_sink::take_turn(const record_buffer& records, std::uint64_t& place) {
  const std::uint64_t size = records.written_size();
  const std::uint64_t start = end_;
  const auto failed = [&] {
    end_by(start);
    return keep(platform::last_error());
  };
  if (owes_line_end_ && size > 0) {
    static constexpr platform::byte_span line_end{platform::text_mode_line_ends ? "\r\n" : "\n",
                                                  platform::text_mode_line_ends ? 2u : 1u};
    const bool written =
        mapped() ? mapping_.extend(end_ + line_end.size) && mapping_.store(end_, &line_end, 1)
                 : platform::write_fully(topic_, line_end.data, line_end.size);
    if (!written) return failed();
    end_ += line_end.size;
  }
  if (size > 0) owes_line_end_ = records.ends_open();
  place = end_;
  if (mapped()) {
    if (size > 0 && !mapping_.extend(end_ + size)) return failed();
  } else if (!records.refers()) {
    if (!platform::write_fully(topic_, records.data(), records.size())) return failed();
  } else {
    records.gather(spans_);
    if (!platform::write_spans_fully(topic_, spans_.data(), spans_.size())) return failed();
  }
  end_ += size;
  return 0;
}

platform::error_code topic_sink::store(const record_buffer& records, std::uint64_t place,
                                       std::vector<platform::byte_span>& spans) {
  if (!mapped() || records.written_size() == 0) return 0;
  try {
    if (records.refers()) {
      records.gather(spans);
    } else {
      spans.assign(1, {records.data(), records.size()});
    }
  } catch (const std::bad_alloc&) {
    end_by(place);
    throw;
  }
  if (mapping_.store(place, spans.data(), spans.size())) return 0;
  end_by(place);
  return keep(platform::last_error());
}

platform::error_code topic_sink::finish() {
  if (mapped() && cut_at_ != UINT64_MAX) mapping_.cut(cut_at_);
  if (reserved_) platform::release_unused_room(topic_);
  const platform::error_code error = mapping_.finish();
  return error != 0 ? keep(error) : 0;
}

failure topic_sink::write_failure(platform::error_code error) const {
  return system_failure("cannot write topic file", path_, error);
}

failure topic_sink::shrank() const {
  return failure{"cannot write topic file", path_, "another program cut it short meanwhile"};
}

sink_way choose_sink(const sink_facts& facts) {
  if (!facts.emptied_regular_file) return sink_way::in_order;
  // Measured in bench/run against writing in order: several threads
  // faulting in the pages of one tmpfs file at once beat one writer; on
  // ext4, xfs and btrfs a shared mapping costs several times the system
  // time of a write. Selection pays only where its records are long.
  if (facts.file_system == "tmpfs" && facts.processors >= through_memory_workers &&
      (!facts.selection || facts.average_line >= through_memory_line_length))
    return sink_way::through_memory;
  // Measured (bench/README.md): room set aside at once makes writing faster
  // on ext4 and xfs, slower on btrfs and tmpfs.
  if (facts.file_system == "ext4" || facts.file_system == "xfs")
    return sink_way::into_reserved_room;
  return sink_way::in_order;
}
