// The result every piece returns; only main turns a failure into a message.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

/// What went wrong, in the three fields of the tool's one message form:
/// "topic_builder: <what>: <subject>: <reason>".
struct failure {
  std::string what;
  std::string subject;
  std::string reason;
};

/// Empty on success.
using outcome = std::optional<failure>;

/// What a run that succeeds tells after its records, in the same three
/// fields: not a failure.
struct notice {
  std::string what;
  std::string subject;
  std::string reason;
};

/// A failure whose reason is the system's text for error, a platform::error_code.
failure system_failure(std::string what, std::string subject, int error);

/// The one form for memory running out: "cannot hold <held>", with the
/// path of the file whose bytes or records could not be held.
failure out_of_memory(std::string_view held, std::string subject);

/// The message line for a failure, its line feed included. Control
/// characters in the fields (a path may hold a line feed) are shown escaped,
/// so the message stays one line, and so are bytes that are no UTF-8, so
/// that it stays text.
std::string message_line(const failure& failed);
/// The message line for a notice, in the same form.
std::string notice_line(const notice& told);

/// text with control characters written as \n, \t, \r or \xHH, and each
/// byte that is no part of a UTF-8 character (one of another encoding, or
/// of an unpaired surrogate in a Windows name) as \xHH.
std::string escape_controls(std::string_view text);

/// Writes what starts text to shown as escape_controls does, without
/// allocating: a character, or one byte escaped. Returns the bytes written,
/// 1 to 4; taken is set to the bytes of text they show.
std::size_t escape_next(std::string_view text, char shown[4], std::size_t& taken);

/// The exit status of a run that failed: all but the usage error.
inline constexpr int failure_exit_status = 2;
