// Opening the files the command line names, where /dev/stdin, /dev/stdout,
// /dev/stderr and /dev/fd/N, however spelled, mean the descriptors the
// caller set up.
#pragma once

#include "platform/platform.h"

/// The standard stream a path such as /dev/stdin, /dev/stdout,
/// /dev/stderr, /dev/fd/N or /proc/self/fd/N names, by any spelling the
/// system resolves to one of them (doubled slashes, "..", symbolic links,
/// a relative path), or -1 for any other path. A path that reaches the
/// same file as a stream by other names is not the stream.
int named_stream(const char* path);

/// A path given on the command line. One that names a standard stream is
/// taken as a duplicate of it, used as it is: never reopened, never emptied,
/// read or written from its current offset.
class argument_file {
 public:
  /// Finds the stream path names, if it names one, and whether it is open
  /// for access. Every argument is made before the tool opens a file or a
  /// duplicate of its own, so /dev/fd/N never means one of the tool's
  /// descriptors.
  argument_file(const char* path, platform::file_access access,
                const platform::standard_streams& streams);

  /// Opens the file, or a duplicate of the stream; returns the error,
  /// or 0. A file opened for writing is created if missing and never
  /// emptied here.
  platform::error_code open(platform::file& opened);

  bool names_stream() const { return stream_ >= 0; }
  const char* path() const { return path_; }

 private:
  const char* path_;
  platform::file_access access_;
  int stream_ = -1;
  platform::error_code stream_error_ = 0;
};
