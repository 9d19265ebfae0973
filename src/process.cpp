// topic_builder: writes a topic file of numbered signatures, all of them in
// file order, or those an index file names, in its order.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "failure.h"
#include "file_io.h"
#include "index_reader.h"
#include "signature_table.h"
#include "topic_output.h"
#include "topic_writer.h"

namespace {

constexpr char usage[] = "usage: {input indices or -count} {input signatures} {output topicfile}\n";

enum exit_status { success = 0, usage_error = 1, failed = 2 };

/// Opens an input for reading; a directory is refused here rather than at
/// its first read, before anything is written.
outcome open_input(const char* path, const char* what, unique_fd& fd, struct stat& status) {
  fd = unique_fd(open(path, O_RDONLY | O_CLOEXEC));
  int error_number = 0;
  if (!fd.is_open() || fstat(fd.get(), &status) != 0) {
    error_number = errno;
  } else if (S_ISDIR(status.st_mode)) {
    error_number = EISDIR;
  }
  if (error_number != 0)
    return system_failure(std::string("cannot open ") + what, path, error_number);
  return std::nullopt;
}

bool same_file(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

/// Opens the topic file without emptying it, so that an input named as the
/// topic is refused while it is still whole; only then is a regular file
/// emptied. Devices and pipes are left as they are.
outcome open_topic(const char* path, const struct stat* index, const struct stat& signatures,
                   unique_fd& fd) {
  fd = unique_fd(open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.is_open()) return system_failure("cannot open topic file", path, errno);
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) return system_failure("cannot open topic file", path, errno);
  if (!S_ISREG(status.st_mode)) return std::nullopt;
  if (same_file(status, signatures))
    return failure{"topic file is an input", path, "it is the signature file"};
  if (index != nullptr && same_file(status, *index))
    return failure{"topic file is an input", path, "it is the index file"};
  if (ftruncate(fd.get(), 0) != 0) return system_failure("cannot empty topic file", path, errno);
  return std::nullopt;
}

void report_count(std::uint64_t count) {
  char line[64];
  const int size = std::snprintf(line, sizeof line, "%" PRIu64 " sigs counted\n", count);
  // Nothing is left to tell if standard error itself fails.
  if (write(STDERR_FILENO, line, static_cast<std::size_t>(size)) < 0) return;
}

/// The message for a signature file that shrinks under its mapping, made
/// before the mapping exists: the handler may only write and exit.
char mapping_message[4096];
std::size_t mapping_message_size = 0;

extern "C" void report_mapping_fault(int) {
  if (write(STDERR_FILENO, mapping_message, mapping_message_size) < 0) _exit(failed);
  _exit(failed);
}

/// A mapped signature file that is truncated while the run reads it raises
/// SIGBUS; the run then ends with a message instead of a crash.
void guard_mapping(const char* signature_path) {
  const int size = std::snprintf(mapping_message, sizeof mapping_message,
                                 "topic_builder: signature file changed while being read: %s: "
                                 "it was truncated\n",
                                 signature_path);
  mapping_message_size = size < 0 ? 0 : std::min<std::size_t>(size, sizeof mapping_message - 1);
  struct sigaction action {};
  action.sa_handler = report_mapping_fault;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

outcome run(const char* first, const char* signature_path, const char* topic_path) {
  const bool count_mode = std::strcmp(first, "-count") == 0;
  unique_fd index_fd;
  struct stat index_status {};
  if (!count_mode) {
    if (outcome failed = open_input(first, "index file", index_fd, index_status)) return failed;
  }
  unique_fd signature_fd;
  struct stat signature_status {};
  if (outcome failed = open_input(signature_path, "signature file", signature_fd, signature_status))
    return failed;
  unique_fd topic_fd;
  if (outcome failed =
          open_topic(topic_path, count_mode ? nullptr : &index_status, signature_status, topic_fd))
    return failed;

  guard_mapping(signature_path);
  signature_table table;
  if (outcome failed =
          load_signatures(signature_fd.get(), signature_path,
                          count_mode ? load_mode::count_if_rereadable : load_mode::lookup, table))
    return failed;
  report_count(table.count);

  topic_output topic(topic_fd.get(), topic_path);
  if (count_mode) {
    if (outcome failed = write_all_records(table, signature_fd.get(), signature_path, topic))
      return failed;
  } else {
    index_reader index(index_fd.get(), first);
    if (outcome failed = write_selected_records(table, index, topic)) return failed;
  }
  if (close(topic_fd.release()) != 0)
    return system_failure("cannot close topic file", topic_path, errno);
  return std::nullopt;
}

/// Fills closed standard descriptors with /dev/null: a file opened into
/// descriptor 2 would otherwise receive the count line and the messages.
bool standard_descriptors_open() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened != fd) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!standard_descriptors_open()) return failed;
  if (argc <= 3) {
    // The one block, as is; a failure to write it changes nothing.
    if (write(STDERR_FILENO, usage, sizeof usage - 1) < 0) return usage_error;
    return usage_error;
  }
  outcome result;
  try {
    result = run(argv[1], argv[2], argv[3]);
  } catch (const std::bad_alloc&) {
    result = system_failure("out of memory", argv[2], ENOMEM);
  }
  if (!result) return success;
  std::fprintf(stderr, "topic_builder: %s: %s: %s\n", result->what.c_str(), result->subject.c_str(),
               result->reason.c_str());
  return failed;
}
