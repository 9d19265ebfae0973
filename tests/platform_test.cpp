#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "inputs/argument_files.h"
#include "messages/failure.h"
#include "platform/temporary_file.h"
#include "temp_dir.h"
#include "test_files.h"

#ifdef _WIN32
#include <windows.h>

#include <thread>
#else
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

namespace {

TEST(write_spans, more_spans_than_one_call_takes_arrive_in_order) {
  // Several batches of buffers, empty ones among them.
  std::vector<std::string> pieces;
  std::string expected;
  for (int k = 0; k < 3000; ++k) {
    // The number at the head of a piece makes a lost or swapped span show up: k = 51 gives "51."
    // and k = 49 gives an empty piece.
    pieces.push_back(k % 7 == 0 ? std::string() : std::to_string(k) + std::string(k % 50, '.'));
    expected += pieces.back();
  }
  std::vector<platform::byte_span> spans;
  // Spans point into the strings themselves, so they are taken only once the vector has stopped
  // growing: a reallocation would move short strings along with their bytes.
  for (const std::string& piece : pieces) spans.push_back({piece.data(), piece.size()});
  temp_dir dir;
  {
    const platform::file out = open_output(dir.file("out"));
    EXPECT_TRUE(platform::write_spans_fully(out, spans.data(), spans.size()));
  }
  EXPECT_EQ(read_file(dir.file("out")), expected);
}

// Each write to /dev/full fails for want of space, which gives a write error without filling a
// disk.
TEST(write_spans, failure_is_reported_with_its_error) {
  platform::file full;
  if (platform::open_for_writing("/dev/full", full) != 0) GTEST_SKIP() << "no /dev/full here";
  const platform::byte_span spans[] = {{"a", 1}, {"bc", 2}};
  EXPECT_FALSE(platform::write_spans_fully(full, spans, 2));
  // Read straight after the failed write, before another system call can replace the error.
  EXPECT_NE(platform::last_error(), 0);
}

// Block by block, from where the file stands or over a range by offset:
// the blocks together are the bytes asked for, each full but the last,
// whatever the block size; a range past the end is told as ended early.
TEST(read_blocks, hand_over_every_byte_in_full_blocks_and_tell_how_they_ended) {
  temp_dir dir;
  std::string bytes;
  for (int k = 0; k < 1000; ++k) bytes += static_cast<char>('a' + k % 26);
  write_file(dir.file("in"), bytes);
  struct range_case {
    std::uint64_t start;
    std::uint64_t end;
    platform::blocks_read::ending ending;
  };
  const range_case ranges[] = {{0, 1000, platform::blocks_read::complete},
                               {10, 990, platform::blocks_read::complete},
                               {500, 500, platform::blocks_read::complete},
                               {990, 1010, platform::blocks_read::ended_early},
                               {1000, 1001, platform::blocks_read::ended_early}};
  for (const std::size_t block_size : {1, 7, 999, 1000, 1001, 4096}) {
    SCOPED_TRACE(block_size);
    std::vector<char> block(block_size);
    std::string seen;
    bool short_before_last = false;
    const auto take = [&](const char* data, std::size_t size) {
      short_before_last = short_before_last || (!seen.empty() && seen.size() % block_size != 0);
      seen.append(data, size);
    };
    platform::file from_start = open_input(dir.file("in"));
    const platform::blocks_read whole =
        platform::read_blocks(from_start, block.data(), block_size, take);
    EXPECT_EQ(whole.end, platform::blocks_read::complete);
    EXPECT_EQ(seen, bytes);
    EXPECT_FALSE(short_before_last);
    for (const range_case& range : ranges) {
      seen.clear();
      const platform::blocks_read read =
          platform::read_range(from_start, block.data(), block_size, range.start, range.end, take);
      EXPECT_EQ(read.end, range.ending) << range.start;
      EXPECT_EQ(seen, bytes.substr(range.start, range.end - range.start)) << range.start;
      EXPECT_FALSE(short_before_last);
    }
  }
  // use stops the reading by returning false; a read that fails says why.
  char block[10];
  std::size_t blocks = 0;
  const platform::file in = open_input(dir.file("in"));
  EXPECT_EQ(platform::read_blocks(in, block, sizeof block,
                                  [&](const char*, std::size_t) { return ++blocks < 3; })
                .end,
            platform::blocks_read::stopped);
  EXPECT_EQ(blocks, 3u);
  const platform::file out = open_output(dir.file("out"));
  const platform::blocks_read failed =
      platform::read_range(out, block, sizeof block, 0, 5, [](const char*, std::size_t) {});
  EXPECT_EQ(failed.end, platform::blocks_read::failed);
  EXPECT_NE(failed.error, 0);
}

std::size_t page_size() {
#ifdef _WIN32
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  return system.dwPageSize;
#else
  return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
}

// Only the whole pages inside the range are given back, however it falls
// on page boundaries: a byte beside them, a heap block's own header say,
// keeps its value. On Linux the pages given back read as zeros after;
// Windows gives back nothing.
TEST(drop_pages, gives_back_only_the_whole_pages_inside_the_range) {
#ifdef _WIN32
  const bool gives_back = false;
#else
  const bool gives_back = true;
#endif
  const std::size_t page = page_size();
  struct range_case {
    std::size_t start;  // from a page boundary
    std::size_t size;
  };
  const range_case cases[] = {{0, 4 * page},        {1, 4 * page},     {1, 4 * page - 2},
                              {page - 1, page + 2}, {1, page},         {page + 1, page - 1},
                              {page, page},         {2 * page - 1, 1}, {5, 0}};
  const std::size_t pages = 8;
  std::vector<char> held((pages + 1) * page);
  const auto address = reinterpret_cast<std::uintptr_t>(held.data());
  char* const block = held.data() + (page - address % page) % page;
  for (const range_case& range : cases) {
    SCOPED_TRACE(testing::Message() << "start " << range.start << ", size " << range.size);
    std::memset(block, 'x', pages * page);
    platform::drop_pages(block + range.start, range.size);
    const std::size_t first_whole = (range.start + page - 1) / page * page;
    const std::size_t past_whole = (range.start + range.size) / page * page;
    std::size_t differs = pages * page;
    for (std::size_t at = 0; at < pages * page && differs == pages * page; ++at) {
      const char expected = gives_back && at >= first_whole && at < past_whole ? '\0' : 'x';
      if (block[at] != expected) differs = at;
    }
    EXPECT_EQ(differs, pages * page) << "the first byte not as expected";
  }
}

TEST(temporary_files, together_hold_at_most_the_room_set_and_fail_past_it_as_a_full_folder) {
  // Emptied, moved from or closed, a file gives its bytes' room back.
  struct room_set {
    explicit room_set(std::uint64_t bytes) { temporary_file::hold_at_most(bytes); }
    room_set(const room_set&) = delete;
    room_set& operator=(const room_set&) = delete;
    ~room_set() { temporary_file::hold_at_most(platform::no_limit); }
  };
  const std::string bytes(100, 'b');
  const auto fits = [&](temporary_file& file, std::size_t size) {
    const temporary_file_result result = file.append(bytes.data(), size);
    if (result) {
      EXPECT_EQ(result->failed_to, temporary_file_error::write);
      EXPECT_EQ(result->system_error, platform::no_room_error());
    }
    return !result;
  };
  const room_set room(250);
  temporary_file one;
  {
    temporary_file other;
    ASSERT_TRUE(fits(one, 100));
    ASSERT_TRUE(fits(other, 100));
    EXPECT_FALSE(fits(one, 51));
    EXPECT_EQ(one.size(), 100u);
    ASSERT_TRUE(fits(one, 50));  // to the last byte
    EXPECT_FALSE(fits(other, 1));
    ASSERT_FALSE(other.empty());
    ASSERT_TRUE(fits(other, 100));
    temporary_file moved(std::move(other));
    EXPECT_FALSE(fits(moved, 1));
    moved = temporary_file();
    ASSERT_TRUE(fits(moved, 50));
    EXPECT_FALSE(fits(other, 51));
  }
  ASSERT_TRUE(fits(one, 100));
  EXPECT_FALSE(fits(one, 1));
}

#ifndef _WIN32
TEST(write_back, a_file_written_in_steps_lets_go_of_all_but_its_last_steps) {
  // Each step written starts the disk writing it, and the pages of those
  // written before the last steps are let go of: clean, a cgroup charged
  // for them could not reclaim them fast enough.
  const std::size_t step = 64 * 1024;
  const std::size_t steps = 48;
  temporary_file written(step);
  const std::string bytes(step, 'w');
  for (std::size_t k = 0; k < steps; ++k) ASSERT_FALSE(written.append(bytes.data(), step));
  const auto fd = static_cast<int>(written.file().handle());
  struct statfs system {};
  ASSERT_EQ(fstatfs(fd, &system), 0);
  // f_type is a signed word, of 32 bits on some systems.
  const auto type = static_cast<std::uint32_t>(system.f_type);
  if (type == TMPFS_MAGIC || type == RAMFS_MAGIC)
    GTEST_SKIP() << "the temporary folder " << written.folder()
                 << " is in memory: needs one on a disk file system";
  void* const mapped = mmap(nullptr, steps * step, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  // Before the last steps: never the three held, nor a page they share.
  const std::size_t page = page_size();
  const std::size_t pages = (steps - platform::write_back_steps_held - 1) * step / page;
  std::vector<unsigned char> in_memory(pages);
  ASSERT_EQ(mincore(mapped, pages * page, in_memory.data()), 0);
  munmap(mapped, steps * step);
  std::size_t held = 0;
  for (const unsigned char each : in_memory) held += each & 1;
  // A page the disk was still writing may stay: a few at most.
  EXPECT_LE(held, pages / 4) << "of " << pages << " pages still in memory";
}
#endif

TEST(file_status, the_two_ends_of_one_pipe_are_one_file) {
  platform::file read_end;
  platform::file write_end;
  platform::file other_read_end;
  platform::file other_write_end;
  make_pipe(read_end, write_end);
  // The second pipe shows that the match comes from the pipe's identity and not merely from both
  // files being pipes.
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

// The number is the descriptor, or -1 for a path that names no stream. Doubled slashes, "." and
// ".." are resolved first, but a relative path does not match. After the folder only plain decimal
// digits count: no sign, space or leading zero, and nothing above 2147483647, the largest int.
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
      {"/dev/fd/+1", -1},
      {"/dev/fd/ 1", -1},
      {"/dev/fd/2147483648", -1},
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

// A message shows each UTF-8 character as it is and every other byte as
// \xHH: control characters, overlong forms, surrogates, code points past
// U+10FFFF, and a character cut short.
TEST(message_text, shows_utf8_characters_and_escapes_every_other_byte) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\n\t\r\x01\x7f", "a\\n\\t\\r\\x01\\x7f"},
      {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xc0\xaf\xc1\xbf", "\\xc0\\xaf\\xc1\\xbf"},
      {"\xc2\xa0\xdf\xbf", "\xc2\xa0\xdf\xbf"},
      {"\xe0\x9f\xbf|\xe0\xa0\x80", "\\xe0\\x9f\\xbf|\xe0\xa0\x80"},
      {"\xed\x9f\xbf|\xed\xa0\x80", "\xed\x9f\xbf|\\xed\\xa0\\x80"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"\xf0\x8f\xbf\xbf|\xf0\x90\x80\x80", "\\xf0\\x8f\\xbf\\xbf|\xf0\x90\x80\x80"},
      {"\xf4\x8f\xbf\xbf|\xf4\x90\x80\x80", "\xf4\x8f\xbf\xbf|\\xf4\\x90\\x80\\x80"},
      {"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xe2\x82x", "\\xe2\\x82x"},
      {"\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
      {"\x80\xbf\xff", "\\x80\\xbf\\xff"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(escape_controls(text), shown) << shown;
  EXPECT_EQ(message_line({"cannot open", "a\nb", "why"}),
            "topic_builder: cannot open: a\\nb: why\n");
}

// Memory run out is told without allocating, through a small buffer, as
// the line of its failure reads: a path longer than the buffer, with bytes
// escaped across its edges, arrives whole.
std::string written_out;
bool write_out(std::string_view text) {
  written_out += text;
  return true;
}

// Each range a terminal hides or reorders text by is shown as its code
// point, from its first to its last; the characters on either side, as
// they are.
TEST(message_text, shows_what_a_terminal_hides_as_its_code_point) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xc2\x80|\xc2\x85|\xc2\x9f|\xc2\xa0", "\\u{80}|\\u{85}|\\u{9f}|\xc2\xa0"},
      {"\xd8\x9b|\xd8\x9c|\xd8\x9d", "\xd8\x9b|\\u{61c}|\xd8\x9d"},
      {"\xe2\x80\x8a|\xe2\x80\x8b|\xe2\x80\x8f|\xe2\x80\x90",
       "\xe2\x80\x8a|\\u{200b}|\\u{200f}|\xe2\x80\x90"},
      {"\xe2\x80\xa9|\xe2\x80\xaa|\xe2\x80\xae|\xe2\x80\xaf",
       "\xe2\x80\xa9|\\u{202a}|\\u{202e}|\xe2\x80\xaf"},
      {"\xe2\x81\x9f|\xe2\x81\xa0|\xe2\x81\xa1", "\xe2\x81\x9f|\\u{2060}|\xe2\x81\xa1"},
      {"\xe2\x81\xa5|\xe2\x81\xa6|\xe2\x81\xa9|\xe2\x81\xaa",
       "\xe2\x81\xa5|\\u{2066}|\\u{2069}|\xe2\x81\xaa"},
      {"\xef\xbb\xbe|\xef\xbb\xbf|\xef\xbc\x80", "\xef\xbb\xbe|\\u{feff}|\xef\xbc\x80"},
      // A stray byte of the same value is no character: it stays a byte.
      {"\x85\xc2", "\\x85\\xc2"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(escape_controls(text), shown) << shown;
}

TEST(message_text, memory_run_out_is_told_as_its_failure_reads) {
  const std::string reason = platform::error_text(platform::out_of_memory_error());
  for (const std::string& path :
       {std::string(), std::string("a\nb"), std::string(300, 'x'),
        std::string(254, 'y') + "\x01\xc3\xa9\n" + std::string(600, 'z')}) {
    written_out.clear();
    write_out_of_memory_line("signature file", path, reason, write_out);
    EXPECT_EQ(written_out, message_line(out_of_memory("signature file", path))) << path.size();
  }
}

// Two temporary files at once are two files, and neither is left in their
// folder once closed: neither has a name there that outlives its handle.
// A folder past 260 characters holds them too.
TEST(temporary_files, are_apart_and_leave_nothing) {
  temp_dir dir;
#ifdef _WIN32
  const char* const variable = "TMP";  // GetTempPathW's first
  const auto set = [&](const char* value) { SetEnvironmentVariableA(variable, value); };
#else
  const char* const variable = "TMPDIR";
  const auto set = [&](const char* value) {
    static_cast<void>(value != nullptr ? setenv(variable, value, 1) : unsetenv(variable));
  };
#endif
  const char* const found = std::getenv(variable);
  const std::optional<std::string> before =
      found ? std::optional<std::string>(found) : std::nullopt;
  const std::string long_name(150, 'l');
  for (const std::string& folder_path :
       {dir.file("short"), dir.file(std::string(200, 'd') + "/" + long_name)}) {
    SCOPED_TRACE(folder_path.size());
    std::filesystem::create_directories(folder_path);
    set(folder_path.c_str());
    {
      std::string folder;
      platform::file one;
      platform::file other;
      EXPECT_EQ(platform::open_temporary_file(folder, one), 0);
      EXPECT_EQ(platform::open_temporary_file(folder, other), 0);
      EXPECT_NE(folder.find(folder_path.substr(folder_path.size() - 5)), std::string::npos)
          << folder;
      EXPECT_TRUE(platform::write_fully(one, "one", 3));
      EXPECT_TRUE(platform::write_fully(other, "other", 5));
      char bytes[8];
      EXPECT_EQ(platform::read_at(one, bytes, sizeof bytes, 0), 3);
      EXPECT_EQ(std::string(bytes, 3), "one");
      EXPECT_EQ(platform::read_at(other, bytes, sizeof bytes, 0), 5);
    }
    set(before ? before->c_str() : nullptr);
#ifdef _WIN32
    // The run-time library lists the current folder for one past 260
    // characters under Wine: the short folder alone shows the files gone.
    if (folder_path.size() >= MAX_PATH) continue;
#endif
    EXPECT_TRUE(std::filesystem::is_empty(folder_path));
  }
}

#ifndef _WIN32
// A cgroup namespace mounts its hierarchy from the process's own cgroup
// down: mountinfo's root field is that cgroup, and the folders under the
// mount point are those below it. A cgroup outside the mount's root is not
// read there.
TEST(memory_facts, a_hierarchy_mounted_from_below_its_root_is_read_from_there) {
  const auto put = [](const std::string& root, const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
    write_file(root + path, bytes);
  };
  for (const bool inside : {true, false}) {
    SCOPED_TRACE(inside ? "inside the mount's root" : "outside it");
    temp_dir dir;
    const std::string root = dir.path();
    put(root, "/proc/self/cgroup", inside ? "0::/a/b/c\n" : "0::/elsewhere/c\n");
    put(root, "/proc/self/mountinfo", "30 23 0:26 /a/b /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
    // c, seen as /sys/fs/cgroup/c: 100 bytes, 90 of them used; b, seen as
    // the mount point: 200 bytes, 150 used.
    put(root, "/sys/fs/cgroup/c/memory.max", "100\n");
    put(root, "/sys/fs/cgroup/c/memory.current", "90\n");
    put(root, "/sys/fs/cgroup/memory.max", "200\n");
    put(root, "/sys/fs/cgroup/memory.current", "150\n");
    put(root, "/sys/memory.max", "1\n");  // above the mount: never read
    const platform::memory_facts facts = platform::memory_facts_now(root);
    EXPECT_EQ(facts.container, inside ? 100 : platform::no_limit);
    EXPECT_EQ(facts.container_available, inside ? 10 : platform::no_limit);
  }
}
#endif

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

// A named pipe's server that disconnects its client ends the input as one
// that closes its handle does: every byte read, then the end, no error.
TEST(named_pipe, a_server_that_disconnects_or_closes_ends_the_input) {
  for (const bool disconnects : {true, false}) {
    SCOPED_TRACE(disconnects ? "DisconnectNamedPipe" : "CloseHandle");
    const wchar_t* const name = L"\\\\.\\pipe\\topic_builder_platform_test";
    // Created before the client opens the name. Only one instance is allowed, so the second round
    // can create it again only after the first round's handles are closed.
    const HANDLE server = CreateNamedPipeW(name, PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                           1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    std::thread serving([&] {
      // The client may connect before this call or during it; the write works either way, so the
      // result is not looked at.
      ConnectNamedPipe(server, nullptr);
      DWORD put = 0;
      WriteFile(server, "1 2\n", 4, &put, nullptr);
      FlushFileBuffers(server);  // returns once the client has read it all
      // Disconnecting discards bytes the client has not read, so it has to come after the flush.
      if (disconnects) DisconnectNamedPipe(server);
      CloseHandle(server);
    });
    platform::file client;
    ASSERT_EQ(platform::open_for_reading("\\\\.\\pipe\\topic_builder_platform_test", client), 0);
    char bytes[16];
    // Asks for 16 bytes, so it reads on past the four until the server ends the pipe.
    EXPECT_EQ(platform::read_fully(client, bytes, sizeof bytes), 4);
    EXPECT_EQ(std::string(bytes, 4), "1 2\n");
    serving.join();
    // With the server gone, a further read still reports the end as 0 and not as an error.
    EXPECT_EQ(platform::read_some(client, bytes, sizeof bytes), 0);
  }
}
#endif

}  // namespace
