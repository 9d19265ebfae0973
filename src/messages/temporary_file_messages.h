// The messages of a temporary file's errors, which name its folder.
#pragma once

#include "messages/failure.h"
#include "platform/temporary_file.h"

/// "cannot <open, write or read> temporary file: <folder>: <why>".
failure temporary_file_failure(const temporary_file& file, const temporary_file_error& error);

/// result's error as a failure, where it has one.
inline outcome temporary_file_outcome(const temporary_file& file,
                                      const temporary_file_result& result) {
  if (!result) return std::nullopt;
  return temporary_file_failure(file, *result);
}
