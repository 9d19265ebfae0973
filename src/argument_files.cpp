#include "argument_files.h"

#include <utility>

argument_file::argument_file(const char* path, platform::file_access access,
                             const platform::standard_streams& streams)
    : path_(path), access_(access) {
  const int number = platform::named_stream(path);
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
