// The result every piece returns; only main turns a failure into a message.
#pragma once

#include <optional>
#include <string>

/// What went wrong, in the three fields of the tool's one message form:
/// "topic_builder: <what>: <subject>: <reason>".
struct failure {
  std::string what;
  std::string subject;
  std::string reason;
};

/// Empty on success.
using outcome = std::optional<failure>;

/// A failure whose reason is the system's text for error_number.
failure system_failure(std::string what, std::string subject, int error_number);
