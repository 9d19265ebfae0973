/*
 * Picks the summary by the step that failed, and the reason by whether the system gave an error.
 */
#include "messages/temporary_file_messages.h"

failure temporary_file_failure(const temporary_file& file, const temporary_file_error& error) {
  // Indexed by failed_to, so the order here must match its values.
  static constexpr const char* whats[] = {
      "cannot open temporary file", "cannot write temporary file", "cannot read temporary file"};
  const char* what = whats[error.failed_to];
  if (!error.system_error)
    return failure{what, file.folder(), "it holds less than was written to it"};
  return system_failure(what, file.folder(), *error.system_error);
}
