#include "platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "argument_files.h"
#include "failure.h"
#include "temp_dir.h"
#include "test_files.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdlib>
#endif

namespace {

TEST(write_spans, more_spans_than_one_call_takes_arrive_in_order) {
  // Several batches of buffers, empty ones among them.
  std::vector<std::string> pieces;
  std::string expected;
  for (int k = 0; k < 3000; ++k) {
    pieces.push_back(k % 7 == 0 ? std::string() : std::to_string(k) + std::string(k % 50, '.'));
    expected += pieces.back();
  }
  std::vector<platform::byte_span> spans;
  for (const std::string& piece : pieces) spans.push_back({piece.data(), piece.size()});
  temp_dir dir;
  {
    const platform::file out = open_output(dir.file("out"));
    EXPECT_TRUE(platform::write_spans_fully(out, spans.data(), spans.size()));
  }
  EXPECT_EQ(read_file(dir.file("out")), expected);
}

TEST(write_spans, failure_is_reported_with_its_error) {
  platform::file full;
  if (platform::open_for_writing("/dev/full", full) != 0) GTEST_SKIP() << "no /dev/full here";
  const platform::byte_span spans[] = {{"a", 1}, {"bc", 2}};
  EXPECT_FALSE(platform::write_spans_fully(full, spans, 2));
  EXPECT_NE(platform::last_error(), 0);
}

TEST(file_status, the_two_ends_of_one_pipe_are_one_file) {
  platform::file read_end;
  platform::file write_end;
  platform::file other_read_end;
  platform::file other_write_end;
  make_pipe(read_end, write_end);
  make_pipe(other_read_end, other_write_end);
  platform::file_status reading;
  platform::file_status writing;
  platform::file_status other;
  ASSERT_EQ(platform::status_of(read_end, reading), 0);
  ASSERT_EQ(platform::status_of(write_end, writing), 0);
  ASSERT_EQ(platform::status_of(other_read_end, other), 0);
  EXPECT_TRUE(platform::same_file(reading, writing));
  EXPECT_FALSE(platform::same_file(reading, other));
}

TEST(named_streams, only_the_system_spellings_name_a_stream) {
  const std::pair<const char*, int> cases[] = {
      {"/dev/stdin", 0},
      {"/dev/stdout", 1},
      {"/dev/stderr", 2},
      {"/dev/fd/0", 0},
      {"/dev/fd/12", 12},
      {"/dev/fd/012", -1},
      {"/dev/fd/", -1},
      {"/dev/fd/1x", -1},
      {"/dev/fd/-1", -1},
      {"/dev/stdout2", -1},
      {"dev/stdout", -1},
      {"/dev/fd/99999999999", -1},
      {"/dev//stdout", 1},
      {"//dev/./stdout", 1},
      {"/proc/self/fd/1", 1},
      {"/dev/fd//2", 2},
      {"/dev/../dev/stdout", 1},
      {"/proc/self/fd/", -1},
      {"/proc/thread-self/fd/1", 1},
  };
  for (const auto& [path, number] : cases) EXPECT_EQ(named_stream(path), number) << path;
}

#ifdef _WIN32
// The command line is the process's own: the test runs itself again, with
// a name that holds an unpaired surrogate, where only the name with U+FFFD
// in its place exists.
TEST(command_line, unpaired_surrogate_opens_as_given) {
  const wchar_t* const child_mark = L"TOPIC_BUILDER_SURROGATE_CHILD";
  if (std::getenv("TOPIC_BUILDER_SURROGATE_CHILD") != nullptr) {
    const std::string name = platform::command_line(0, nullptr).back();
    platform::file opened;
    EXPECT_EQ(platform::open_for_reading(name, opened), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(escape_controls(name.substr(name.find_last_of('\\') + 1)), "sur\\xed\\xa0\\x80x.txt");
    return;
  }
  temp_dir dir;
  ASSERT_TRUE(open_output(dir.file("sur\xef\xbf\xbdx.txt")).is_open());
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring folder;
  for (const char character : dir.path()) folder.push_back(static_cast<wchar_t>(character));
  std::wstring line = L"\"" + std::wstring(self) +
                      L"\" --gtest_filter=command_line.unpaired_surrogate_opens_as_given \"" +
                      folder + L"\\sur\xd800x.txt\"";
  ASSERT_TRUE(SetEnvironmentVariableW(child_mark, L"1"));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                      nullptr, &startup, &child);
  SetEnvironmentVariableW(child_mark, nullptr);
  ASSERT_TRUE(started);
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(child.hProcess, &status);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  EXPECT_EQ(status, 0u);
}
#endif

}  // namespace
