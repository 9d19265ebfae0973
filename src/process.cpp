// topic_builder: writes a topic file of numbered signatures, all of them in
// file order, or those an index file names, in its order.

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "counting/all_records.h"
#include "inputs/argument_files.h"
#include "inputs/index_cutter.h"
#include "messages/failure.h"
#include "output/topic_records.h"
#include "output/topic_sink.h"
#include "plan/resource_plan.h"
#include "plan/workers.h"
#include "platform/platform.h"
#include "progress/progress.h"
#include "selection/one_pass_selection.h"
#include "selection/selected_records.h"
#include "signatures/signature_table.h"

namespace {

constexpr char usage[] = "usage: {input indices or -count} {input signatures} {output topicfile}\n";

enum exit_status { success = 0, usage_error = 1 };

/// What the run holds in memory at its present step: named when memory runs
/// out where no piece could say so.
struct run_step {
  const char* held = "arguments";
  const char* path = "";
};

failure topic_is_an_input(const argument_file& topic, const char* input) {
  return failure{"topic file is an input", topic.path(), std::string("it is the ") + input};
}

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
    return topic_is_an_input(topic, what);
  platform::error_code error = input.open(opened);
  if (error == 0) error = platform::status_of(opened, status);
  if (error == 0 && status.kind == platform::file_kind::directory)
    error = platform::is_directory_error();
  if (error != 0) return system_failure(std::string("cannot open ") + what, input.path(), error);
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
  if (error != 0) return system_failure("cannot open topic file", topic.path(), error);
  empty_later = status.kind == platform::file_kind::regular && !topic.names_stream();
  // A file, pipe or socket written while the tool reads it would mix the
  // topic into its input, or wait forever on the tool's own write end.
  // Devices such as /dev/null or a terminal are never that.
  if (status.kind != platform::file_kind::regular && status.kind != platform::file_kind::pipe &&
      status.kind != platform::file_kind::socket)
    return std::nullopt;
  if (platform::same_file(status, signatures)) return topic_is_an_input(topic, "signature file");
  if (index != nullptr && platform::same_file(status, *index))
    return topic_is_an_input(topic, "index file");
  return std::nullopt;
}

/// A count line that cannot be written ends the run, as any failed write does.
outcome report_count(std::uint64_t count) {
  char line[64];
  const int size = std::snprintf(line, sizeof line, "%" PRIu64 " sigs counted\n", count);
  if (platform::write_standard_error(std::string_view(line, static_cast<std::size_t>(size))))
    return std::nullopt;
  return system_failure("cannot write standard error", "count line", platform::last_error());
}

/// notice is set to what is told after the records of a run that succeeds.
outcome run(const char* first, const char* signature_path, const char* topic_path,
            const platform::standard_streams& streams, run_step& step,
            progress::line& progress_line, std::optional<notice>& notice) {
  const bool count_mode = std::strcmp(first, "-count") == 0;
  // Every stream an argument names is checked before the tool opens
  // anything, so that /dev/fd/N is the caller's N.
  std::optional<argument_file> index_file;
  if (!count_mode) index_file.emplace(first, platform::file_access::read, streams);
  argument_file signature_file(signature_path, platform::file_access::read, streams);
  argument_file topic_file(topic_path, platform::file_access::write, streams);

  platform::file index;
  platform::file_status index_status;
  if (index_file) {
    if (outcome failed = open_input(*index_file, "index file", topic_file, index, index_status))
      return failed;
  }
  platform::file signatures;
  platform::file_status signature_status;
  if (outcome failed =
          open_input(signature_file, "signature file", topic_file, signatures, signature_status))
    return failed;
  platform::file topic;
  bool empty_topic = false;
  if (outcome failed = open_topic(topic_file, index_file ? &index_status : nullptr,
                                  signature_status, topic, empty_topic))
    return failed;
  if (progress::line_wanted(topic, signatures, index_file ? &index : nullptr)) progress_line.show();

  // A stream handed over at the start of a regular file is read by
  // offset, which leaves its file position where it was, or anywhere: it is
  // left at the end, where reading to the end would leave it.
  const bool read_by_offset =
      signature_file.names_stream() && platform::current_offset(signatures) == 0;
  step = {"signature file", signature_path};
  const resource_plan plan = plan_resources(platform::memory_facts_now());
  // Read while the signatures load.
  std::optional<index_cutter> numbers;
  if (!count_mode) numbers.emplace(std::move(index), first, plan.pieces.index_bytes);
  bool count_told = false;
  const auto tell_count = [&](std::uint64_t count) -> outcome {
    count_told = true;
    if (outcome failed = report_count(count)) return failed;
    // Emptied only now: a signature file that cannot be read, or a
    // standard error that cannot be written, leaves the old topic file
    // whole.
    if (!empty_topic) return std::nullopt;
    if (const platform::error_code error = platform::empty_file(topic))
      return system_failure("cannot empty topic file", topic_path, error);
    return std::nullopt;
  };
  signature_table table;
  if (outcome failed = load_signatures(
          signatures, signature_path,
          count_mode ? load_mode::count_if_rereadable : load_mode::lookup, plan.table, table,
          signature_block_size, plan.pieces.chunk_bytes, tell_count, plan.pieces.workers))
    return failed;
  // Selection from a file too large to hold reads the index first, then
  // the file once, and so knows the count only then.
  const bool in_one_pass = !count_mode && table.contents != table_contents::every_byte;
  gathered_records gathered;
  if (in_one_pass) {
    step = {"topic records", topic_path};
    progress::begin(progress::activity::sorting_index,
                    index_status.kind == platform::file_kind::regular ? index_status.size : 0);
    if (outcome failed = select_in_one_pass(table, signatures, *numbers, plan.sorts, gathered))
      return failed;
  }
  const std::uint64_t count = in_one_pass ? gathered.count : table.count;
  if (!count_told) {
    if (outcome failed = tell_count(count)) return failed;
  }

  step = {"topic records", topic_path};
  topic_sink sink(topic, topic_path);
  sink.start(choose_sink(
      run_sink_facts(topic, empty_topic, !count_mode, table, count, index_status.size, plan)));
  progress::begin(progress::activity::writing_topic, count_mode ? all_records_size(table) : 0);
  outcome written;
  if (count_mode) {
    written = write_all_records(table, signatures, sink, signature_block_size, plan.pieces);
  } else if (in_one_pass) {
    written = write_gathered_records(table, signatures, gathered, sink, plan.pieces);
    notice = gathered.stop_notice;
  } else {
    written = write_selected_records(table, *numbers, sink, notice, plan.pieces);
  }
  if (read_by_offset) {
    const platform::error_code error = platform::seek(signatures, table.status_before.size);
    if (error != 0 && !written) written = signature_read_failure(table, error);
  }
  if (written) return written;
  if (outcome changed = confirm_signatures_unchanged(table, signatures)) return changed;
  // The signatures are let go of while the topic is closed: a close on
  // ext4 flushes the records, and unmapping 128 MiB of signatures takes
  // milliseconds too (measured: bench/README.md).
  platform::error_code closed = 0;
  run_beside(
      [&] {
        table.bytes = byte_block();
        table.line_starts.reset();
      },
      [&] { closed = platform::close_file(topic); });
  if (closed != 0) return system_failure("cannot close topic file", topic_path, closed);
  return std::nullopt;
}

/// The out-of-memory message, made without allocating.
void report_out_of_memory(const run_step& step, const std::string& reason) {
  platform::write_standard_error("topic_builder: cannot hold ");
  platform::write_standard_error(step.held);
  platform::write_standard_error(": ");
  char shown[256];
  std::size_t used = 0;
  std::size_t taken = 0;
  for (std::string_view path = step.path; !path.empty(); path.remove_prefix(taken)) {
    used += escape_next(path, shown + used, taken);
    if (used + 4 > sizeof shown) {
      platform::write_standard_error(std::string_view(shown, used));
      used = 0;
    }
  }
  platform::write_standard_error(std::string_view(shown, used));
  platform::write_standard_error(": ");
  platform::write_standard_error(reason);
  platform::write_standard_error("\n");
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away ends the tool by SIGPIPE where there is one, as
  // it ends other filters.
  platform::standard_streams streams;
  if (!platform::prepare_process(streams)) return failure_exit_status;
  const std::string out_of_memory_text = platform::error_text(platform::out_of_memory_error());
  run_step step;
  std::vector<std::string> arguments;  // step points into them
  progress::line progress_line;        // ended before any message
  try {
    arguments = platform::command_line(argc, argv);
    // A fourth argument (a glob that matched one file more, a stray word)
    // would turn an input into the topic: refused, naming it.
    if (arguments.size() != 4) {
      std::string told = arguments.size() > 4 ? message_line({"unexpected argument", arguments[4],
                                                              "only three arguments are taken"})
                                              : "";
      told += usage;
      return platform::write_standard_error(told) ? usage_error : failure_exit_status;
    }
    std::optional<notice> notice;
    const outcome result = run(arguments[1].c_str(), arguments[2].c_str(), arguments[3].c_str(),
                               streams, step, progress_line, notice);
    progress_line.end();
    if (!result)
      return !notice || platform::write_standard_error(notice_line(*notice)) ? success
                                                                             : failure_exit_status;
    platform::write_standard_error(message_line(*result));
  } catch (const std::bad_alloc&) {
    progress_line.end();
    report_out_of_memory(step, out_of_memory_text);
  }
  return failure_exit_status;
}
