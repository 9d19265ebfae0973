/*
 * Builds each failure from a summary, the path as its subject, and a reason: the system's text
 * where an error code is passed, words put together here where there is none.
 */
#include "messages/file_messages.h"

namespace {

// Copies both views into a string of its own, so the result does not depend on how long they live:
// "open" and "index file" give "cannot open index file".
std::string cannot(std::string_view act, std::string_view file) {
  return std::string("cannot ").append(act).append(" ").append(file);
}

}  // namespace

failure cannot_open(std::string_view file, std::string path, int error) {
  return system_failure(cannot("open", file), std::move(path), error);
}

failure cannot_read(std::string_view file, std::string path, int error) {
  return system_failure(cannot("read", file), std::move(path), error);
}

failure cannot_empty(std::string_view file, std::string path, int error) {
  return system_failure(cannot("empty", file), std::move(path), error);
}

failure cannot_write(std::string_view file, std::string path, int error) {
  return system_failure(cannot("write", file), std::move(path), error);
}

failure cannot_close(std::string_view file, std::string path, int error) {
  return system_failure(cannot("close", file), std::move(path), error);
}

failure topic_cut_short(std::string topic_path) {
  // No error code comes with this case, so the reason is spelled out instead of going through
  // system_failure.
  return failure{cannot("write", topic_file), std::move(topic_path),
                 "another program cut it short meanwhile"};
}

failure topic_is_an_input(std::string topic_path, std::string_view file) {
  return failure{"topic file is an input", std::move(topic_path),
                 std::string("it is the ").append(file)};
}
