// topic_builder: writes a topic file of numbered signatures, all of them in
// file order, or those an index file names, in its order.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "argument_files.h"
#include "failure.h"
#include "file_io.h"
#include "index_reader.h"
#include "signature_table.h"
#include "topic_output.h"
#include "topic_writer.h"

namespace {

constexpr char usage[] = "usage: {input indices or -count} {input signatures} {output topicfile}\n";

enum exit_status { success = 0, usage_error = 1 };

/// What the run holds in memory at its present step: named when memory runs
/// out where no piece could say so.
struct run_step {
  const char* held = "arguments";
  const char* path = "";
};

/// Opens an input; a directory is refused here rather than at its first
/// read, before anything is written.
outcome open_input(argument_file& file, const char* what, unique_fd& fd, struct stat& status) {
  int error_number = file.open(fd);
  if (error_number == 0 && fstat(fd.get(), &status) != 0) error_number = errno;
  if (error_number == 0 && S_ISDIR(status.st_mode)) error_number = EISDIR;
  if (error_number != 0)
    return system_failure(std::string("cannot open ") + what, file.path(), error_number);
  return std::nullopt;
}

bool same_file(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

/// A file, pipe or socket written while the tool reads it would mix the
/// topic into its input, or wait forever on the tool's own write end.
/// Devices such as /dev/null or a terminal are never that.
bool may_be_an_input(const struct stat& status) {
  return S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
}

/// Opens the topic file without emptying it, so that an input named as the
/// topic is refused while it is still whole. empty_later is set for a
/// regular file the tool opened itself; a descriptor handed over is written
/// from where it stands.
outcome open_topic(argument_file& file, const struct stat* index, const struct stat& signatures,
                   unique_fd& fd, bool& empty_later) {
  if (const int error_number = file.open(fd))
    return system_failure("cannot open topic file", file.path(), error_number);
  struct stat status {};
  if (fstat(fd.get(), &status) != 0)
    return system_failure("cannot open topic file", file.path(), errno);
  empty_later = S_ISREG(status.st_mode) && !file.names_descriptor();
  if (!may_be_an_input(status)) return std::nullopt;
  if (same_file(status, signatures))
    return failure{"topic file is an input", file.path(), "it is the signature file"};
  if (index != nullptr && same_file(status, *index))
    return failure{"topic file is an input", file.path(), "it is the index file"};
  return std::nullopt;
}

void report_count(std::uint64_t count) {
  char line[64];
  const int size = std::snprintf(line, sizeof line, "%" PRIu64 " sigs counted\n", count);
  // Nothing is left to tell if standard error itself fails.
  if (write(STDERR_FILENO, line, static_cast<std::size_t>(size)) < 0) return;
}

outcome run(const char* first, const char* signature_path, const char* topic_path,
            const standard_descriptors& standard, run_step& step) {
  const bool count_mode = std::strcmp(first, "-count") == 0;
  // Every descriptor an argument names is claimed before the tool opens
  // anything, so that /dev/fd/N is the caller's N.
  std::optional<argument_file> index_file;
  if (!count_mode) index_file.emplace(first, file_access::read, standard);
  argument_file signature_file(signature_path, file_access::read, standard);
  argument_file topic_file(topic_path, file_access::write, standard);

  unique_fd index_fd;
  struct stat index_status {};
  if (index_file) {
    if (outcome failed = open_input(*index_file, "index file", index_fd, index_status))
      return failed;
  }
  unique_fd signature_fd;
  struct stat signature_status {};
  if (outcome failed = open_input(signature_file, "signature file", signature_fd, signature_status))
    return failed;
  unique_fd topic_fd;
  bool empty_topic = false;
  if (outcome failed = open_topic(topic_file, index_file ? &index_status : nullptr,
                                  signature_status, topic_fd, empty_topic))
    return failed;

  step = {"signature file", signature_path};
  signature_table table;
  if (outcome failed =
          load_signatures(signature_fd.get(), signature_path,
                          count_mode ? load_mode::count_if_rereadable : load_mode::lookup, table))
    return failed;
  // Emptied only now: a signature file that cannot be read leaves the old
  // topic file whole.
  if (empty_topic && ftruncate(topic_fd.get(), 0) != 0)
    return system_failure("cannot empty topic file", topic_path, errno);
  report_count(table.count);

  step = {"topic records", topic_path};
  topic_output topic(topic_fd.get(), topic_path);
  if (count_mode) {
    if (outcome failed = write_all_records(table, signature_fd.get(), topic)) return failed;
  } else {
    index_reader index(index_fd.get(), first);
    if (outcome failed = write_selected_records(table, index, topic)) return failed;
  }
  if (outcome changed = confirm_signatures_unchanged(table, signature_fd.get())) return changed;
  if (close(topic_fd.release()) != 0)
    return system_failure("cannot close topic file", topic_path, errno);
  return std::nullopt;
}

void write_text(const char* text) {
  if (!write_fully(STDERR_FILENO, text, std::strlen(text))) return;
}

/// The out-of-memory message, made without allocating.
void report_out_of_memory(const run_step& step) {
  write_text("topic_builder: cannot hold ");
  write_text(step.held);
  write_text(": ");
  char shown[256];
  std::size_t used = 0;
  for (const char* at = step.path; *at != '\0'; ++at) {
    used += escape_control(*at, shown + used);
    if (used + 4 > sizeof shown) {
      if (!write_fully(STDERR_FILENO, shown, used)) return;
      used = 0;
    }
  }
  if (!write_fully(STDERR_FILENO, shown, used)) return;
  write_text(": ");
  write_text(std::strerror(ENOMEM));
  write_text("\n");
}

}  // namespace

int main(int argc, char** argv) {
  standard_descriptors standard;
  if (!fill_standard_descriptors(standard)) return failure_exit_status;
  // Past a file-size limit, a write fails with EFBIG and a message instead
  // of the signal killing the tool. A reader that goes away still ends it by
  // SIGPIPE, as it ends other filters.
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc <= 3) {
    // The one block, as is; a failure to write it changes nothing.
    if (write(STDERR_FILENO, usage, sizeof usage - 1) < 0) return usage_error;
    return usage_error;
  }
  run_step step;
  try {
    const outcome result = run(argv[1], argv[2], argv[3], standard, step);
    if (!result) return success;
    const std::string line = message_line(*result);
    if (!write_fully(STDERR_FILENO, line.data(), line.size())) return failure_exit_status;
  } catch (const std::bad_alloc&) {
    report_out_of_memory(step);
  }
  return failure_exit_status;
}
