// Opening the files the command line names, where /dev/stdin, /dev/stdout,
// /dev/stderr and /dev/fd/N mean the descriptors the caller set up.
#pragma once

#include "file_io.h"

/// The standard descriptors found closed when the tool started. Each was
/// filled with /dev/null, so that no file the tool opens lands on one of
/// them, but a path that names one still fails.
struct standard_descriptors {
  bool closed[3] = {false, false, false};
};

/// Fills closed descriptors 0 to 2 with /dev/null and records which were
/// closed; false if one could not be filled.
bool fill_standard_descriptors(standard_descriptors& found);

enum class file_access { read, write };

/// A path given on the command line. One that names a descriptor is taken
/// as a duplicate of it, used as it is: never reopened, never emptied, read
/// or written from its current offset.
class argument_file {
 public:
  /// Claims the descriptor path names, if it names one. Every argument is
  /// claimed before the tool opens a file of its own, so /dev/fd/N never
  /// means one of the tool's descriptors.
  argument_file(const char* path, file_access access, const standard_descriptors& standard);

  /// Opens the file, or hands over the claimed descriptor; fd is left closed
  /// and errno returned on failure, else 0. A file opened for writing is
  /// created if missing and never emptied here.
  int open(unique_fd& fd);

  bool names_descriptor() const { return names_descriptor_; }
  const char* path() const { return path_; }

 private:
  const char* path_;
  file_access access_;
  bool names_descriptor_ = false;
  unique_fd claimed_;
  int claim_error_ = 0;
};
