/*
 * Runs shell commands on the built tool and compares what they leave behind. A case's files go
 * into a new scratch folder, the command runs there through bash, and its status, standard error
 * and one file are read back. Standard error goes to a file, or to a pseudo-terminal that a second
 * thread empties while the command runs. Expected texts are spelled as Linux gives them and
 * translated for the Windows build, unless the case is marked as given.
 */
#include "run_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <utility>

#include "temp_dir.h"

namespace {

/// The shell line that runs command in dir, its standard error still to
/// be sent somewhere.
std::string shell_line(const temp_dir& dir, const std::string& command) {
  // The single quotes keep the outer shell from expanding $TB, so the inner bash does it from its
  // environment. A redirection added at the end belongs to the bash command, which starts after
  // the cd, so a relative name lands in dir.
  return "cd '" + dir.path() +
         "' && TB='" TOPIC_BUILDER_BINARY "' PLAIN_TB='" TOPIC_BUILDER_PLAIN_BINARY
         "' bash -o pipefail -c '" +
         command + "'";
}

// An exit with 2 gives 2; an end by signal 9 gives 128 + 9 = 137.
int status_of(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

run_result run_in(const temp_dir& dir, const std::string& command) {
  const int raw = std::system((shell_line(dir, command) + " 2>.stderr").c_str());
  return {status_of(raw), read_file(dir.file(".stderr"))};
}

run_result run_on_terminal(const temp_dir& dir, const std::string& command) {
  // O_NOCTTY keeps the new terminal from becoming the test process's controlling terminal.
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
    ADD_FAILURE() << "cannot open a pseudo-terminal";
    return {-1, ""};
  }
  winsize size{};
  size.ws_row = 24;
  size.ws_col = terminal_columns;
  ioctl(terminal, TIOCSWINSZ, &size);
  const std::string line = shell_line(dir, command) + " 2>" + ptsname(terminal);
  // Read as it comes, so that the terminal's buffer never holds the tool
  // up; to the end once the command is over.
  std::atomic<bool> ended{false};
  std::string shown;
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      // The limit of 50 ms lets the loop look at ended even while the terminal stays silent, and
      // reading only after poll reports data keeps the thread from blocking in read.
      pollfd ready{terminal, POLLIN, 0};
      const bool readable = poll(&ready, 1, 50) > 0 && (ready.revents & POLLIN) != 0;
      const ssize_t got = readable ? read(terminal, buffer, sizeof buffer) : 0;
      if (got > 0) {
        shown.append(buffer, static_cast<std::size_t>(got));
      } else if (ended) {
        return;
      } else if (ready.revents != 0) {
        usleep(10'000);  // hung up between two commands' opens
      }
    }
  });
  const int raw = std::system(line.c_str());
  ended = true;
  // The reader uses both shown and terminal until it is joined, so the text is returned and the
  // terminal closed only after this.
  reader.join();
  close(terminal);
  return {status_of(raw), shown};
}

#ifdef TOPIC_BUILDER_WINDOWS
bool testing_windows_build() { return true; }
#else
bool testing_windows_build() { return false; }
#endif

std::string as_written(const std::string& linux_topic) {
  if (!testing_windows_build()) return linux_topic;
  std::string written;
  for (std::size_t at = 0; at < linux_topic.size(); ++at) {
    // "a\nb\r\n" becomes "a\r\nb\r\n"; the test for 0 comes first because the first byte has none
    // before it.
    if (linux_topic[at] == '\n' && (at == 0 || linux_topic[at - 1] != '\r'))
      written.push_back('\r');
    written.push_back(linux_topic[at]);
  }
  return written;
}

std::string as_reported(const std::string& linux_text) {
  if (!testing_windows_build()) return linux_text;
  // The reasons as Wine's FormatMessage gives them.
  static const std::pair<const char*, const char*> reasons[] = {
      {"No such file or directory", "File not found"},
      {"Is a directory", "An operation is not supported on a directory"},
      {"Permission denied", "Access denied"},
      {"Bad file descriptor", "Invalid handle"},
      {"Cannot allocate memory", "Not enough memory"},
      {"No space left on device", "Disk full"},
  };
  std::string text = linux_text;
  for (const auto& [linux_reason, windows_reason] : reasons) {
    // The search resumes at the replacement itself, and still ends because no Windows reason
    // contains the Linux one it replaces.
    for (std::size_t at = text.find(linux_reason); at != std::string::npos;
         at = text.find(linux_reason, at))
      text.replace(at, std::string(linux_reason).size(), windows_reason);
  }
  std::string written;
  for (const char character : text) {
    if (character == '\n') written.push_back('\r');
    written.push_back(character);
  }
  return written;
}

void expect_tool_case(const tool_case& c, expected_as expectations) {
  temp_dir dir;
  for (const auto& [name, bytes] : c.files) write_file(dir.file(name), bytes);
  const run_result result = run_in(dir, c.command);
  EXPECT_EQ(result.status, c.status);
  if (expectations == expected_as::given) {
    EXPECT_EQ(result.error_text, c.error_text);
    EXPECT_EQ(read_file(dir.file(c.checked)), c.topic);
    return;
  }
  EXPECT_EQ(result.error_text, as_reported(c.error_text));
  // A file checked to be an input left as it was is not the tool's writing.
  bool is_an_input = c.topic == "<missing>";
  for (const auto& [name, bytes] : c.files) is_an_input = is_an_input || bytes == c.topic;
  // read_file gives "<missing>" for a file it cannot open, so this one comparison also covers
  // cases where no file may exist.
  EXPECT_EQ(read_file(dir.file(c.checked)), is_an_input ? c.topic : as_written(c.topic));
}
