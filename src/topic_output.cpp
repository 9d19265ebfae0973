#include "topic_output.h"

#include <cerrno>

bool topic_output::write(const char* bytes, std::size_t size) {
  if (error_number_ != 0) return false;
  if (write_fully(fd_, bytes, size)) return true;
  error_number_ = errno;
  return false;
}

bool topic_output::write(const memory_sink& records) {
  if (!records.refers()) return write(records.data(), records.size());
  if (error_number_ != 0) return false;
  records.gather(spans_);
  if (write_spans_fully(fd_, spans_.data(), spans_.size())) return true;
  error_number_ = errno;
  return false;
}

failure topic_output::write_failure() const {
  return system_failure("cannot write topic file", path_, error_number_);
}
