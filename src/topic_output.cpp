/*
 * Sends bytes to the topic file and keeps the first system error in error_, which turns away later
 * writes before they reach the file.
 */
#include "topic_output.h"

bool topic_output::write(const char* bytes, std::size_t size) {
  if (error_ != 0) return false;
  if (platform::write_fully(topic_, bytes, size)) return true;
  error_ = platform::last_error();
  return false;
}

bool topic_output::write(const memory_sink& records) {
  // With nothing referred to, the sink's own bytes are everything; the other overload checks
  // error_.
  if (!records.refers()) return write(records.data(), records.size());
  if (error_ != 0) return false;
  records.gather(spans_);
  if (platform::write_spans_fully(topic_, spans_.data(), spans_.size())) return true;
  error_ = platform::last_error();
  return false;
}

failure topic_output::write_failure(platform::error_code error) const {
  return system_failure("cannot write topic file", path_, error);
}
