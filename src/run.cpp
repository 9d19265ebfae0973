#include "run.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "counting/all_records.h"
#include "inputs/argument_files.h"
#include "inputs/index_cutter.h"
#include "messages/command_messages.h"
#include "messages/file_messages.h"
#include "output/topic_records.h"
#include "output/topic_sink.h"
#include "plan/resource_plan.h"
#include "plan/workers.h"
#include "platform/temporary_file.h"
#include "selection/one_pass_selection.h"
#include "selection/selected_records.h"
#include "signatures/signature_table.h"

namespace {

/// Opens an input; a directory is refused here rather than at its first
/// read, before anything is written. Opening a FIFO to read waits for a
/// writer, and with the FIFO named as the topic too, that writer would be
/// the tool itself: refused before the input is opened, as once both are
/// open.
outcome open_input(argument_file& input, const char* what, const argument_file& topic,
                   platform::file& opened, platform::file_status& status) {
  platform::file_status input_fifo;
  platform::file_status topic_fifo;
  if (!input.names_stream() && !topic.names_stream() &&
      platform::fifo_status(input.path(), input_fifo) &&
      platform::fifo_status(topic.path(), topic_fifo) &&
      platform::same_file(input_fifo, topic_fifo))
    return topic_is_an_input(topic.path(), what);
  platform::error_code error = input.open(opened);
  if (error == 0) error = platform::status_of(opened, status);
  if (error == 0 && status.kind == platform::file_kind::directory)
    error = platform::is_directory_error();
  if (error != 0) return cannot_open(what, input.path(), error);
  return std::nullopt;
}

/// Opens the topic file without emptying it, so that an input named as the
/// topic is refused while it is still whole. empty_later is set for a
/// regular file the tool opened itself; a stream handed over is written
/// from where it stands.
outcome open_topic(argument_file& topic, const platform::file_status* index,
                   const platform::file_status& signatures, platform::file& opened,
                   bool& empty_later) {
  platform::file_status status;
  platform::error_code error = topic.open(opened);
  if (error == 0) error = platform::status_of(opened, status);
  if (error != 0) return cannot_open(topic_file, topic.path(), error);
  empty_later = status.kind == platform::file_kind::regular && !topic.names_stream();
  // A file, pipe or socket written while the tool reads it would mix the
  // topic into its input, or wait forever on the tool's own write end.
  // Devices such as /dev/null or a terminal are never that.
  if (status.kind != platform::file_kind::regular && status.kind != platform::file_kind::pipe &&
      status.kind != platform::file_kind::socket)
    return std::nullopt;
  if (platform::same_file(status, signatures))
    return topic_is_an_input(topic.path(), signature_file);
  if (index != nullptr && platform::same_file(status, *index))
    return topic_is_an_input(topic.path(), index_file);
  return std::nullopt;
}

/// The files the arguments name, opened in the order they come.
struct run_files {
  /// Every stream an argument names is checked before the tool opens
  /// anything, so that /dev/fd/N is the caller's N.
  run_files(const run_arguments& arguments, const platform::standard_streams& streams)
      : count_mode(std::strcmp(arguments.first, "-count") == 0),
        signature_argument(arguments.signatures, platform::file_access::read, streams),
        topic_argument(arguments.topic, platform::file_access::write, streams) {
    if (!count_mode) index_argument.emplace(arguments.first, platform::file_access::read, streams);
  }

  outcome open() {
    if (index_argument) {
      if (outcome failed =
              open_input(*index_argument, index_file, topic_argument, index, index_status))
        return failed;
    }
    if (outcome failed = open_input(signature_argument, signature_file, topic_argument, signatures,
                                    signature_status))
      return failed;
    return open_topic(topic_argument, index_argument ? &index_status : nullptr, signature_status,
                      topic, empty_topic);
  }

  const bool count_mode;
  std::optional<argument_file> index_argument;
  argument_file signature_argument;
  argument_file topic_argument;
  platform::file index;
  platform::file_status index_status;
  platform::file signatures;
  platform::file_status signature_status;
  platform::file topic;
  /// The topic is a regular file the tool opened, emptied once the count is
  /// told.
  bool empty_topic = false;
};

/// A count line that cannot be written ends the run, as any failed write does.
outcome report_count(std::uint64_t count) {
  if (platform::write_standard_error(count_line_text(count).text())) return std::nullopt;
  return count_line_unwritten(platform::last_error());
}

/// The count line, told once, before any record; then the topic the tool
/// opened is emptied. Emptied only then: a signature file that cannot be
/// read, or a standard error that cannot be written, leaves the old topic
/// file whole.
class count_line {
 public:
  count_line(const run_files& files, const char* topic_path)
      : files_(files), topic_path_(topic_path) {}

  /// Tells count, where it is not told yet; leave_topic leaves the topic
  /// to be emptied by the sink, beside the first pieces' builds.
  outcome tell(std::uint64_t count, bool leave_topic = false) {
    if (std::exchange(told_, true)) return std::nullopt;
    progress::end_step();
    if (outcome failed = report_count(count)) return failed;
    if (!files_.empty_topic) return std::nullopt;
    left_topic_ = leave_topic;
    if (leave_topic) return std::nullopt;
    if (const platform::error_code error = platform::empty_file(files_.topic))
      return cannot_empty(topic_file, topic_path_, error);
    return std::nullopt;
  }

  /// Whether tell() left the topic to be emptied.
  bool left_topic() const { return left_topic_; }

 private:
  const run_files& files_;
  const char* topic_path_;
  bool told_ = false;
  bool left_topic_ = false;
};

/// Selection from a table read in one pass: the index read first, then the
/// file once, which tells the count only then. Where the room is too small
/// for its sorts, nothing is written.
outcome gather_records(const run_files& files, const signature_table& table, index_cutter& numbers,
                       const resource_plan& plan, gathered_records& gathered) {
  if (!room_enough_for_one_pass(plan))
    return too_little_memory(plan.room, plan.least_one_pass_room);
  progress::begin(
      progress::activity::sorting_index,
      files.index_status.kind == platform::file_kind::regular ? files.index_status.size : 0);
  return select_in_one_pass(table, files.signatures, numbers, plan.sorts, gathered, plan.pass_block,
                            plan.pieces.workers.reading_ahead);
}

/// The records, the way the signatures were read: every one, those the
/// index looks up, or those a pass gathered.
outcome write_records(const run_files& files, const signature_table& table, index_cutter* numbers,
                      gathered_records& gathered, topic_sink& sink, const resource_plan& plan,
                      std::optional<notice>& stop_notice) {
  progress::begin(progress::activity::writing_topic,
                  files.count_mode ? all_records_size(table) : 0);
  if (files.count_mode)
    return write_all_records(table, files.signatures, sink, signature_block_size, plan.pieces);
  if (!selected_in_one_pass(table.way)) {
    if (files.index_status.kind == platform::file_kind::regular)
      progress::show_index_share(files.index_status.size);
    return write_selected_records(table, *numbers, sink, stop_notice, plan.pieces);
  }
  outcome failed = write_gathered_records(table, files.signatures, gathered, sink, plan.pieces);
  stop_notice = gathered.stop_notice;
  return failed;
}

/// Closes the topic while the signatures are let go of on the workers,
/// where they span more than a part: a close on ext4 flushes the records,
/// and unmapping 128 MiB of signatures takes milliseconds too (measured:
/// bench/README.md).
outcome close_topic(run_files& files, signature_table& table, const char* topic_path,
                    const worker_counts& workers) {
  platform::error_code error = 0;
  const auto close = [&] { error = platform::close_file(files.topic); };
  if (let_go_in_parts(table)) {
    run_beside([&] { let_go_of_signatures(table, workers.indexing); }, close);
  } else {
    let_go_of_signatures(table, 1);
    close();
  }
  if (error != 0) return cannot_close(topic_file, topic_path, error);
  return std::nullopt;
}

}  // namespace

outcome run(const run_arguments& arguments, const platform::standard_streams& streams,
            held_now& held, progress::line& progress_line, std::optional<notice>& stop_notice) {
  run_files files(arguments, streams);
  if (outcome failed = files.open()) return failed;
  if (progress::line_wanted(files.topic, files.signatures,
                            files.index_argument ? &files.index : nullptr))
    progress_line.show();

  held = {signature_file, arguments.signatures};
  const resource_plan plan = plan_resources(platform::memory_facts_now());
  // Before anything is read or written: the old topic stays.
  if (!room_enough(plan)) return too_little_memory(plan.room, plan.least_room);
  temporary_file::hold_at_most(plan.temporary_in_memory);
  // Read while the signatures load.
  std::optional<index_cutter> numbers;
  if (!files.count_mode)
    numbers.emplace(std::move(files.index), arguments.first, plan.pieces.index_bytes,
                    plan.index_read);
  count_line counted(files, arguments.topic);
  signature_table table;
  if (outcome failed = load_signatures(
          files.signatures, arguments.signatures,
          files.count_mode ? load_mode::count_if_rereadable : load_mode::lookup, plan.table, table,
          signature_block_size, plan.pieces.chunk_bytes,
          [&](std::uint64_t count) { return counted.tell(count); }, plan.pieces.workers))
    return failed;

  held = {topic_records, arguments.topic};
  gathered_records gathered;
  const bool in_one_pass = !files.count_mode && selected_in_one_pass(table.way);
  if (in_one_pass) {
    if (outcome failed = gather_records(files, table, *numbers, plan, gathered)) return failed;
  }
  const std::uint64_t count = in_one_pass ? gathered.count : table.count;
  if (outcome failed = counted.tell(count, true)) return failed;

  topic_sink sink(files.topic, arguments.topic);
  sink.start(choose_sink(run_sink_facts(files.topic, files.empty_topic, !files.count_mode, table,
                                        count, files.index_status.size, plan)),
             counted.left_topic());
  outcome failed_writing =
      write_records(files, table, numbers ? &*numbers : nullptr, gathered, sink, plan, stop_notice);
  outcome failed_reading =
      finish_reading(table, files.signatures, files.signature_argument.names_stream());
  if (failed_writing) return failed_writing;
  if (failed_reading) return failed_reading;
  return close_topic(files, table, arguments.topic, plan.pieces.workers);
}
