// Failing systems and hostile conditions: each ends with status 2 (or, for a
// vanished reader, SIGPIPE) and a message, never a silent success, and
// leaves the inputs and, where an input failed, the topic file untouched.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "run_tool.h"
#include "temp_dir.h"

namespace {

std::string numbered_lines(std::size_t count) {
  std::string bytes;
  for (std::size_t k = 1; k <= count; ++k) bytes += "signature " + std::to_string(k) + "\n";
  return bytes;
}

const std::string abc = "alpha\nbeta\ngamma\n";

TEST(closed_pipe, reader_gone_ends_the_run_by_sigpipe) {
  temp_dir dir;
  write_file(dir.file("s"), numbered_lines(200'000));
  std::string index;
  for (int k = 200'000; k >= 1; --k) index += std::to_string(k) + "\n";
  write_file(dir.file("i"), index);
  for (const char* first : {"-count", "i"}) {
    const run_result result =
        run_in(dir, std::string("timeout 60 \"$TB\" ") + first +
                        " s /dev/stdout | head -c 10 >/dev/null; exit \"${PIPESTATUS[0]}\"");
    EXPECT_EQ(result.status, 128 + SIGPIPE) << first;
  }
}

TEST(closed_pipe, reader_gone_with_sigpipe_ignored_is_status_2) {
  temp_dir dir;
  write_file(dir.file("s"), numbered_lines(200'000));
  const run_result result =
      run_in(dir,
             "trap \"\" PIPE; timeout 60 \"$TB\" -count s /dev/stdout | head -c 10 >/dev/null; "
             "exit \"${PIPESTATUS[0]}\"");
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.error_text,
            "200000 sigs counted\n"
            "topic_builder: cannot write topic file: /dev/stdout: Broken pipe\n");
}

/// strace -P limits the injected error to calls on that path; ptrace keeps
/// LeakSanitizer from working, hence detect_leaks=0.
std::string inject_eio(const std::string& path, const std::string& call,
                       const std::string& command) {
  return "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -P \"$PWD/" + path +
         "\" -e trace=" + call + " -e inject=" + call + ":error=EIO " + command;
}

struct injected_case {
  const char* path;  // the file whose reads fail
  const char* call;
  const char* arguments;
  std::string error_text;
};

TEST(read_error, injected_eio_is_reported_and_inputs_kept) {
  const injected_case cases[] = {
      {"s", "pread64", "-count s out",
       "topic_builder: cannot read signature file: s: Input/output error\n"},
      {"i", "read", "i s out",
       "3 sigs counted\ntopic_builder: cannot read index file: i: Input/output error\n"},
  };
  for (const injected_case& c : cases) {
    temp_dir dir;
    write_file(dir.file("s"), abc);
    write_file(dir.file("i"), "1\n2\n");
    ASSERT_EQ(run_in(dir, "command -v strace").status, 0) << "install strace to run this test";
    const run_result result =
        run_in(dir, inject_eio(c.path, c.call, std::string("\"$TB\" ") + c.arguments));
    EXPECT_EQ(result.status, 2) << c.path;
    EXPECT_EQ(result.error_text, c.error_text);
    EXPECT_EQ(read_file(dir.file("out")), "") << c.path;
    EXPECT_EQ(read_file(dir.file("s")), abc);
    EXPECT_EQ(read_file(dir.file("i")), "1\n2\n");
  }
}

struct denied_case {
  const char* name;
  const char* setup;  // run as root before the tool
  const char* arguments;
  std::string error_text;
};

std::ostream& operator<<(std::ostream& out, const denied_case& c) { return out << c.name; }

class as_unprivileged_user : public testing::TestWithParam<denied_case> {};

TEST_P(as_unprivileged_user, refuses_and_leaves_the_topic_file) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  const denied_case& c = GetParam();
  temp_dir dir;
  write_file(dir.file("s"), abc);
  write_file(dir.file("i"), "2\n");
  write_file(dir.file("out"), "kept");
  const run_result result = run_in(
      dir, std::string("chmod 777 . && chmod 666 out && ") + c.setup +
               " && setpriv --reuid=65534 --regid=65534 --clear-groups \"$TB\" " + c.arguments);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.error_text, c.error_text);
  EXPECT_EQ(read_file(dir.file("out")), "kept");
  EXPECT_EQ(read_file(dir.file("s")), abc);
}

INSTANTIATE_TEST_SUITE_P(
    permissions, as_unprivileged_user,
    testing::Values(
        denied_case{"unreadable_index", "chmod 000 i", "i s out",
                    "topic_builder: cannot open index file: i: Permission denied\n"},
        denied_case{"unreadable_signatures", "chmod 000 s", "-count s out",
                    "topic_builder: cannot open signature file: s: Permission denied\n"},
        denied_case{"unwritable_topic", "chmod 444 out", "-count s out",
                    "topic_builder: cannot open topic file: out: Permission denied\n"},
        denied_case{"topic_in_unwritable_folder", "mkdir -m 555 d", "-count s d/out",
                    "topic_builder: cannot open topic file: d/out: Permission denied\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(mapped_signatures, truncated_while_the_run_reads_them) {
  temp_dir dir;
  write_file(dir.file("s"), numbered_lines(10'000));
  // The index is a FIFO, so the tool waits, its signatures mapped and
  // counted, until the file is truncated under it.
  const run_result result = run_in(dir,
                                   "mkfifo f; \"$TB\" f s out & exec 3>f; "
                                   "until grep -q counted .stderr; do sleep 0.01; done; "
                                   ": >s; echo 5000 >&3; exec 3>&-; wait $!");
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.error_text,
            "10000 sigs counted\n"
            "topic_builder: signature file changed while being read: s: it was truncated\n");
}

TEST(memory_limit, too_small_for_the_table) {
  temp_dir dir;
  write_file(dir.file("s"), numbered_lines(4'000'000));
  write_file(dir.file("i"), "1\n");
  // The sanitizers need far more address space than any limit here allows:
  // this runs the tool built without them.
  for (const char* command : {"ulimit -v 40000; \"$PLAIN_TB\" i s out",
                              "cat s | (ulimit -v 40000; \"$PLAIN_TB\" i /dev/stdin out)",
                              "cat s | (ulimit -v 40000; \"$PLAIN_TB\" -count /dev/stdin out)"}) {
    const run_result result = run_in(dir, command);
    EXPECT_EQ(result.status, 2) << command;
    EXPECT_EQ(
        result.error_text,
        std::string("topic_builder: cannot hold signature file: ") +
            (std::string(command).find("/dev/stdin") != std::string::npos ? "/dev/stdin" : "s") +
            ": Cannot allocate memory\n")
        << command;
  }
}

}  // namespace
