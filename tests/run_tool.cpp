#include "run_tool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <utility>

#include "temp_dir.h"

run_result run_in(const temp_dir& dir, const std::string& command) {
  const std::string line = "cd '" + dir.path() +
                           "' && TB='" TOPIC_BUILDER_BINARY
                           "' PLAIN_TB='" TOPIC_BUILDER_PLAIN_BINARY "' bash -o pipefail -c '" +
                           command + "' 2>.stderr";
  const int raw = std::system(line.c_str());
  const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return {status, read_file(dir.file(".stderr"))};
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
  EXPECT_EQ(read_file(dir.file(c.checked)), is_an_input ? c.topic : as_written(c.topic));
}
