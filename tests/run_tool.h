// Runs the built tool from bash in a scratch folder.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"

struct run_result {
  int status;  // the exit status, or 128 + the signal that ended the command
  std::string error_text;
};

/// Runs command with bash -o pipefail in dir, standard error to a file;
/// "$TB" is the tool and "$PLAIN_TB" the tool built without sanitizers.
/// The command may not hold single quotes.
run_result run_in(const temp_dir& dir, const std::string& command);

/// The width of the terminal run_on_terminal opens.
inline constexpr unsigned short terminal_columns = 80;

/// Runs command as run_in does, standard error to a new pseudo-terminal of
/// terminal_columns; error_text is every byte the terminal was sent, its
/// line discipline's carriage returns before line feeds included.
run_result run_on_terminal(const temp_dir& dir, const std::string& command);

/// Whether the tool under test is the Windows build, run under Wine.
bool testing_windows_build();

/// A topic file as the tool under test writes it, given the bytes the Linux
/// build writes: the same, or, with Windows' text mode, each line feed not
/// after a carriage return written as both.
std::string as_written(const std::string& linux_topic);

/// Standard error as the tool under test writes it, given the Linux text:
/// the same, or with the system's own reasons and every line feed as a
/// carriage return and line feed.
std::string as_reported(const std::string& linux_text);

/// One run of the tool, for a table of cases: the files it starts with,
/// the command, and what it must leave.
struct tool_case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  std::string command;  // single quotes are not allowed in it
  int status;
  std::string error_text;
  std::string topic;  // the file checked afterwards; "<missing>" if it must not exist
  const char* checked = "out";
};

inline std::ostream& operator<<(std::ostream& out, const tool_case& c) { return out << c.name; }

enum class expected_as { linux_writes, given };

/// Runs c in a scratch folder and checks its status, standard error and
/// checked file exactly: as the Linux build writes them, translated for the
/// build under test, or as given.
void expect_tool_case(const tool_case& c, expected_as expectations);
