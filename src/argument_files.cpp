/*
 * Turns a command-line path into an open file. A path that names a descriptor is claimed in the
 * constructor, and any error is kept until open() hands it back; any other path is first touched
 * in open().
 */
#include "argument_files.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

int named_stream(const char* path) {
  if (std::strcmp(path, "/dev/stdin") == 0) return 0;
  if (std::strcmp(path, "/dev/stdout") == 0) return 1;
  if (std::strcmp(path, "/dev/stderr") == 0) return 2;
  // N as the system writes it: decimal digits, no sign, no leading zero.
  static constexpr char prefix[] = "/dev/fd/";
  if (std::strncmp(path, prefix, sizeof prefix - 1) != 0) return -1;
  const char* digits = path + sizeof prefix - 1;
  // "/dev/fd/0" gives 0, while "/dev/fd/" and "/dev/fd/07" give -1 and are later opened as
  // ordinary paths.
  if (*digits == '\0' || (digits[0] == '0' && digits[1] != '\0')) return -1;
  std::int64_t number = 0;
  for (const char* at = digits; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') return -1;
    number = number * 10 + (*at - '0');
    // Checked after each digit, so number stays below 11 * INT_MAX and a long run of digits cannot
    // overflow it.
    if (number > INT_MAX) return -1;
  }
  return static_cast<int>(number);
}

argument_file::argument_file(const char* path, platform::file_access access,
                             const platform::standard_streams& streams)
    : path_(path), access_(access) {
  const int number = named_stream(path);
  if (number < 0) return;
  names_stream_ = true;
  claim_error_ = platform::claim_stream(number, access, streams, claimed_);
}

platform::error_code argument_file::open(platform::file& opened) {
  if (names_stream_) {
    opened = std::move(claimed_);
    return claim_error_;
  }
  return access_ == platform::file_access::read ? platform::open_for_reading(path_, opened)
                                                : platform::open_for_writing(path_, opened);
}
