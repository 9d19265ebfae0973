// The result every piece returns; only main turns a failure into a message.
#pragma once

#include <cstddef>
#include <cstdint>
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

/// Memory too short for any run: the room the system leaves, and the least
/// a run needs, in bytes.
failure too_little_memory(std::uint64_t room, std::uint64_t needed);

/// Writes the line message_line(out_of_memory(held, subject)) gives through
/// write, a piece at a time, allocating nothing: for when memory has run
/// out. reason is the system's text for that, got beforehand.
void write_out_of_memory_line(std::string_view held, std::string_view subject,
                              std::string_view reason, bool (*write)(std::string_view));
/// The reason for that line where the system's own text could not be had.
inline constexpr std::string_view out_of_memory_in_english = "Cannot allocate memory";

/// How the signature file changed while the run read it.
enum class signature_change {
  /// It ended before its size, or a read of it failed where it is mapped.
  truncated,
  /// What was read again differs from what was counted.
  no_longer_counted,
  /// Its status says it was written meanwhile.
  size_or_time,
};
failure signature_file_changed(std::string path, signature_change how);

/// The message line for a failure, its line feed included. Control
/// characters in the fields (a path may hold a line feed) are shown escaped,
/// so the message stays one line, and so are the characters a terminal
/// hides or reorders text by, so that it reads as it is, and bytes that are
/// no UTF-8, so that it stays text.
std::string message_line(const failure& failed);
/// The message line for a notice, in the same form.
std::string notice_line(const notice& told);

/// text with control characters written as \n, \t, \r or \xHH; the C1
/// controls, the bidirectional controls (U+061C, U+200E-U+200F,
/// U+202A-U+202E, U+2066-U+2069) and the zero-width and invisible formatting
/// characters (U+200B-U+200D, U+2060, U+FEFF) as \u{H...}, their code point
/// in hexadecimal; and each byte that is no part of a UTF-8 character (one
/// of another encoding, or of an unpaired surrogate in a Windows name) as
/// \xHH.
std::string escape_controls(std::string_view text);

/// The exit status of a run that failed: all but the usage error.
inline constexpr int failure_exit_status = 2;
