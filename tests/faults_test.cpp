// Failing systems and hostile conditions: each ends with status 2 (or, for a
// vanished reader, SIGPIPE) and a message, never a silent success, and
// leaves the inputs and, where an input failed, the topic file untouched.

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "run_tool.h"
#include "temp_dir.h"

namespace {

std::string numbered_lines(std::size_t count) {
  std::string bytes;
  for (std::size_t k = 1; k <= count; ++k) bytes += "signature " + std::to_string(k) + "\n";
  return bytes;
}

/// The count-mode topic of numbered_lines(count).
std::string numbered_topic(std::size_t count) {
  std::string bytes;
  for (std::size_t k = 1; k <= count; ++k)
    bytes += std::to_string(k) + " signature " + std::to_string(k) + "\n";
  return bytes;
}

const std::string abc = "alpha\nbeta\ngamma\n";

/// Ends the test as skipped, naming why, where why is not empty.
#define SKIP_WHERE(why) \
  if (const std::string skip_reason = (why); !skip_reason.empty()) GTEST_SKIP() << skip_reason

/// What to install where program is not on PATH, else "".
std::string without_program(const std::string& program, const std::string& debian_package) {
  const temp_dir dir;
  if (run_in(dir, "command -v " + program + " >/dev/null").status == 0) return "";
  return program + " not found: install the Debian package " + debian_package;
}

/// Why this process cannot mount a file system that only its shell sees,
/// else "": it is not root, or has no mount namespace (unshare -m fails in
/// a chroot whose root is no mount point).
std::string without_private_mounts() {
  if (geteuid() != 0) return "needs root to mount a small file system";
  const temp_dir dir;
  run_result probe = run_in(dir, "unshare -m true");
  if (probe.status == 0) return "";
  if (probe.error_text.ends_with('\n')) probe.error_text.pop_back();
  return "needs a mount namespace: " + probe.error_text;
}

/// An address-space limit, in KiB, under which the plain tool's budget
/// comes to some 12 MiB and the 90 MiB file of file_past_the_budget does not fit at all.
const std::string small_address_space = "ulimit -v 80000";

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
/// when, if given, says which calls fail ("2": the second).
std::string inject_error(const std::string& path, const std::string& call, const std::string& error,
                         const std::string& command, const std::string& when = "") {
  return "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -P \"$PWD/" + path +
         "\" -e trace=" + call + " -e inject=" + call + ":error=" + error +
         (when.empty() ? "" : ":when=" + when) + " " + command;
}

std::string inject_eio(const std::string& path, const std::string& call, const std::string& command,
                       const std::string& when = "") {
  return inject_error(path, call, "EIO", command, when);
}

struct injected_case {
  const char* path;  // the file whose reads fail
  const char* call;
  const char* error;
  const char* arguments;
  std::string error_text;
  std::string topic;  // the topic file "kept" afterwards
};

TEST(read_error, injected_errors_are_reported_and_inputs_kept) {
  // A read that fails for want of memory is a failed read, told as the
  // system tells it, not memory the tool ran out of.
  const injected_case cases[] = {
      {"s", "pread64", "EIO", "-count s out",
       "topic_builder: cannot read signature file: s: Input/output error\n", "kept"},
      {"s", "pread64", "ENOMEM", "-count s out",
       "topic_builder: cannot read signature file: s: Cannot allocate memory\n", "kept"},
      {"i", "read", "EIO", "i s out",
       "3 sigs counted\ntopic_builder: cannot read index file: i: Input/output error\n", ""},
  };
  SKIP_WHERE(without_program("strace", "strace"));
  for (const injected_case& c : cases) {
    temp_dir dir;
    write_file(dir.file("s"), abc);
    write_file(dir.file("i"), "1\n2\n");
    write_file(dir.file("out"), "kept");
    const run_result result =
        run_in(dir, inject_error(c.path, c.call, c.error, std::string("\"$TB\" ") + c.arguments));
    EXPECT_EQ(result.status, 2) << c.path << " " << c.error;
    EXPECT_EQ(result.error_text, c.error_text);
    EXPECT_EQ(read_file(dir.file("out")), c.topic) << c.path;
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

TEST(permissions, write_only_topic_is_written_all_the_same) {
  // Writing through memory needs the topic readable too; without that, the
  // records are written in order.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  temp_dir dir;
  write_file(dir.file("s"), numbered_lines(100'000));
  write_file(dir.file("out"), "old");
  const run_result result =
      run_in(dir,
             "chmod 777 . && chmod 222 out && setpriv --reuid=65534 --regid=65534 "
             "--clear-groups \"$TB\" -count s out; status=$?; chmod 644 out; exit $status");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.error_text, "100000 sigs counted\n");
  EXPECT_EQ(read_file(dir.file("out")), numbered_topic(100'000));
}

/// Shell lines that wait up to 10 s for a condition, and fail if it never
/// holds, so that a tool that died early does not hang the test.
const std::string wait_for =
    "wait_for() { for tick in $(seq 500); do eval \"$1\" && return 0; sleep 0.02; done; "
    "echo \"gave up waiting for $1\" >&2; return 1; }; ";

TEST(changed_signatures, truncated_under_the_mapping) {
  temp_dir dir;
  write_file(dir.file("s"), numbered_lines(10'000));
  // The index is a FIFO, so the tool waits, its signatures mapped and
  // counted, until the file is truncated under it.
  const run_result result = run_in(
      dir, wait_for +
               "mkfifo f; \"$TB\" f s out & exec 3>f; "
               "wait_for \"grep -q counted .stderr\"; : >s; echo 5000 >&3; exec 3>&-; wait $!");
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.error_text,
            "10000 sigs counted\n"
            "topic_builder: signature file changed while being read: s: it was truncated or could "
            "not be read\n");
}

TEST(changed_signatures, truncated_under_strace_is_one_message_from_every_thread) {
  temp_dir dir;
  SKIP_WHERE(without_program("strace", "strace"));
  write_file(dir.file("i"), [] {
    std::string index;
    for (int k = 100'000; k >= 1; --k) index += std::to_string(k) + "\n";
    return index;
  }());
  // The index is a FIFO, written only once the file is truncated, so that
  // the threads fault together on the pieces it brings, however late the
  // truncation comes (a fixed delay of its first read let a late one miss
  // the run). strace holds each thread 300 ms after a write to standard
  // error, so that a second message, were there any, would be written
  // before the first one's thread ends the run; it counts calls thread by
  // thread, so a count of calls would pick no message's. The tool's own
  // status is the one compared, not strace's, and strace's warnings go
  // elsewhere. Whether two threads fault at once is up to the scheduler:
  // hence several runs.
  const std::string traced =
      "rm -f f status; mkfifo f; ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -P "
      "\"$PWD/.stderr\" "
      "-e trace=write -e inject=write:delay_exit=300000 sh -c \"\\\"$TB\\\" f s out "
      "2>>.stderr; echo \\$? >status\" 2>/dev/null & exec 3>f; ";
  for (int attempt = 0; attempt < 12 && !HasFailure(); ++attempt) {
    write_file(dir.file("s"), numbered_lines(100'000));
    const run_result result =
        run_in(dir, wait_for + traced +
                        "wait_for \"grep -q counted .stderr\"; : >s; cat i >&3 2>/dev/null; "
                        "exec 3>&-; wait $!; exit $(cat status)");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.error_text,
              "100000 sigs counted\n"
              "topic_builder: signature file changed while being read: s: it was truncated or "
              "could not be read\n");
  }
}

TEST(changed_signatures, a_new_name_mode_or_link_is_no_change) {
  // Each moves the change time only: every byte read still comes from the
  // one unchanged file.
  const char* changes[] = {"mv s moved", "chmod 600 s", "ln s linked", "cp s copy; mv copy s"};
  for (const char* change : changes) {
    temp_dir dir;
    write_file(dir.file("s"), numbered_lines(10'000));
    const run_result selected = run_in(dir, wait_for +
                                                "mkfifo f; \"$TB\" f s out & exec 3>f; "
                                                "wait_for \"grep -q counted .stderr\"; " +
                                                change + "; echo 5000 >&3; exec 3>&-; wait $!");
    EXPECT_EQ(selected.status, 0) << change;
    EXPECT_EQ(selected.error_text, "10000 sigs counted\n") << change;
    EXPECT_EQ(read_file(dir.file("out")), "5000 signature 5000\n") << change;
    // The topic is a FIFO read only after the change: the tool waits
    // mid-file on the full pipe.
    write_file(dir.file("s"), numbered_lines(10'000));
    const run_result counted =
        run_in(dir, wait_for +
                        "rm -f moved linked; mkfifo t; \"$TB\" -count s t & exec 3<t; "
                        "wait_for \"grep -q counted .stderr\"; " +
                        change + "; cat <&3 >out; wait $!");
    EXPECT_EQ(counted.status, 0) << change;
    EXPECT_EQ(counted.error_text, "10000 sigs counted\n") << change;
    EXPECT_EQ(read_file(dir.file("out")), numbered_topic(10'000)) << change;
  }
}

TEST(changed_signatures, rewritten_in_place_during_selection) {
  temp_dir dir;
  write_file(dir.file("s"), numbered_lines(100'000));
  // Same size, no line feeds left: every lookup past a stored line start
  // would run off the end of the file.
  const run_result result =
      run_in(dir, wait_for +
                      "mkfifo f; \"$TB\" f s out & exec 3>f; wait_for \"grep -q counted .stderr\"; "
                      "head -c \"$(stat -c %s s)\" /dev/zero | tr \"\\0\" x | dd of=s conv=notrunc "
                      "status=none; seq 100000 -7 1 >&3; exec 3>&-; wait $!");
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.error_text,
            "100000 sigs counted\n"
            "topic_builder: signature file changed while being read: s: its size or modification "
            "time changed during the run\n");
}

TEST(changed_signatures, rewritten_with_lines_of_the_same_lengths_during_count_mode) {
  temp_dir dir;
  std::string lines;
  for (int k = 1; k <= 300'000; ++k) lines += std::to_string(k) + "\n";
  write_file(dir.file("s"), lines);
  // The topic is a FIFO that is read only after the rewrite: the tool is
  // stopped mid-file by the full pipe, and what it reads next is new.
  const run_result result = run_in(
      dir,
      wait_for +
          "mkfifo t; \"$TB\" -count s t & exec 3<t; wait_for \"grep -q counted .stderr\"; "
          "tr 1 2 <s >new; dd if=new of=s conv=notrunc status=none; cat <&3 >/dev/null; wait $!");
  // Chunks read again after the rewrite differ from what was counted; if
  // every chunk was read before it, the times at the end tell.
  EXPECT_EQ(result.status, 2);
  const std::string told =
      "300000 sigs counted\n"
      "topic_builder: signature file changed while being read: s: ";
  EXPECT_EQ(result.error_text.substr(0, told.size()), told);
  EXPECT_TRUE(
      result.error_text.ends_with(": it no longer holds the signatures counted\n") ||
      result.error_text.ends_with(": its size or modification time changed during the run\n"))
      << result.error_text;
}

TEST(slow_index, each_answer_is_written_before_the_next_read_waits) {
  temp_dir dir;
  write_file(dir.file("s"), abc);
  // A co-process sends the next number only once it has seen the answer to
  // the one before (the topic may not be there yet when it first looks).
  const run_result result = run_in(
      dir, wait_for +
               "mkfifo f; \"$TB\" f s out & exec 3>f; echo 1 >&3; "
               "wait_for \"[ \\\"\\$(cat out 2>/dev/null)\\\" = \\\"1 alpha\\\" ]\"; echo 3 >&3; "
               "wait_for \"[ \\$(wc -l <out) = 2 ]\"; exec 3>&-; wait $!");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.error_text, "3 sigs counted\n");
  EXPECT_EQ(read_file(dir.file("out")), "1 alpha\n3 gamma\n");
}

struct held_open_case {
  const char* sent;  // through a pipe the sender keeps open for 5 s
  int status;
  std::string error_text;
  std::string topic;
};

TEST(slow_index, a_stop_ends_the_run_while_the_index_pipe_is_held_open) {
  const held_open_case cases[] = {
      {"1 x", 0,
       "3 sigs counted\ntopic_builder: index read up to an item that is not a number: f: line "
       "1, \"x\", 1 record written\n",
       "1 alpha\n"},
      {"1 99", 2,
       "3 sigs counted\ntopic_builder: index number names no signature: 99: line 1 of f, 3 "
       "signatures counted\n",
       "1 alpha\n"},
      {"1 -", 0,
       "3 sigs counted\ntopic_builder: index read up to an item that is not a number: f: line "
       "1, \"-\", 1 record written\n",
       "1 alpha\n"},
  };
  for (const held_open_case& c : cases) {
    SCOPED_TRACE(c.sent);
    temp_dir dir;
    write_file(dir.file("s"), abc);
    // timeout's status, 124, tells a run that waited for the sender.
    const run_result result = run_in(dir, std::string("mkfifo f; (exec 3>f; echo ") + c.sent +
                                              " >&3; sleep 5) & timeout 2 \"$TB\" f s out; "
                                              "status=$?; kill $! 2>/dev/null; exit $status");
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.error_text, c.error_text);
    EXPECT_EQ(read_file(dir.file("out")), c.topic);
  }
}

TEST(slow_index, an_index_that_never_offers_white_space_ends_at_its_first_byte) {
  struct endless_case {
    const char* index;
    int status;
    std::string error_start;
    std::string topic;
  };
  const endless_case cases[] = {
      {"/dev/zero", 0, "3 sigs counted\n", ""},
      {"<(echo 1; yes x | tr -d \"\\n\")", 0, "3 sigs counted\n", "1 alpha\n"},
      // A number of 200 MB: too large, told once it is over, in little memory.
      {"<(echo 1; head -c 200000000 /dev/zero | tr \"\\0\" 7)", 2,
       "3 sigs counted\ntopic_builder: index number names no signature: " + std::string(40, '7') +
           "...: line 2 of ",
       "1 alpha\n"},
  };
  for (const endless_case& c : cases) {
    SCOPED_TRACE(c.index);
    temp_dir dir;
    write_file(dir.file("s"), abc);
    const run_result result = run_in(
        dir, std::string("ulimit -v 200000; timeout 10 \"$PLAIN_TB\" ") + c.index + " s out");
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.error_text.substr(0, c.error_start.size()), c.error_start);
    EXPECT_EQ(read_file(dir.file("out")), c.topic);
  }
}

TEST(read_error, a_number_cut_off_by_a_failed_read_gives_no_record) {
  // The first read ends in the middle of 234; the second fails.
  temp_dir dir;
  SKIP_WHERE(without_program("strace", "strace"));
  std::string signatures;
  for (int k = 1; k <= 300; ++k) signatures += "sig" + std::to_string(k) + "\n";
  write_file(dir.file("s"), signatures);
  std::string index;
  for (int k = 0; k < 131'071; ++k) index += "1\n";
  write_file(dir.file("i"), index + "234\n5\n");
  const run_result result = run_in(dir, inject_eio("i", "read", "\"$TB\" i s out", "2"));
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.error_text,
            "300 sigs counted\ntopic_builder: cannot read index file: i: Input/output error\n");
  std::string topic;
  for (int k = 0; k < 131'071; ++k) topic += "1 sig1\n";
  EXPECT_EQ(read_file(dir.file("out")), topic);
}

TEST(file_size_limit, write_fails_with_a_message) {
  temp_dir dir;
  write_file(dir.file("s"), numbered_lines(200'000));
  for (const char* first : {"-count", "i"}) {
    const run_result result =
        run_in(dir, std::string("seq 200000 >i; ulimit -f 100; \"$TB\" ") + first + " s out");
    EXPECT_EQ(result.status, 2) << first;
    EXPECT_EQ(result.error_text.substr(result.error_text.find('\n') + 1),
              "topic_builder: cannot write topic file: out: File too large\n")
        << first;
  }
}

TEST(file_size_limit, a_failed_line_end_keeps_the_pieces_before_it) {
  // The last line has no line feed, and every number names it: each piece
  // of the index after the first starts with the line end owed to the
  // piece before. The limit is the end of the first piece's records, 32,768
  // numbers of 2 bytes, so the write that fails is that line end. On tmpfs
  // with eight processors the records go through memory.
  temp_dir dir;
  write_file(dir.file("s"), std::string(99, 'x') + "\n" + std::string(99, 'y'));
  std::string index;
  std::string topic;
  for (int k = 0; k < 40'000; ++k) {
    index += "2\n";
    topic += (k > 0 ? "\n2 " : "2 ") + std::string(99, 'y');
  }
  write_file(dir.file("i"), index);
  const std::size_t first_piece = 32'768 * 101 + 32'767;
  const std::string limited = "prlimit --fsize=" + std::to_string(first_piece) + " \"$TB\" i s ";
  for (const std::string& run :
       {limited + "out",
        "d=$(mktemp -d /dev/shm/topic_builder_test.XXXXXX) && { " + limited +
            "\"$d/out\"; status=$?; cp \"$d/out\" out; rm -r \"$d\"; exit $status; }"}) {
    const run_result result = run_in(dir, run);
    EXPECT_EQ(result.status, 2) << run;
    EXPECT_TRUE(
        result.error_text.starts_with("2 sigs counted\ntopic_builder: cannot write topic file: "))
        << run;
    EXPECT_TRUE(result.error_text.ends_with("out: File too large\n")) << run;
    EXPECT_TRUE(read_file(dir.file("out")) == topic.substr(0, first_piece)) << run;
  }
}

/// Bytes of disk the file holds past its size in whole 4 KiB blocks.
long long room_past_the_end(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return -1;
  return static_cast<long long>(status.st_blocks) * 512 - (status.st_size + 4095) / 4096 * 4096;
}

TEST(reserved_room, none_is_left_past_the_end_of_the_topic) {
  // On ext4 and xfs the records' disk room is set aside first: count mode's
  // a little more than they take, selection's what its index is likely to
  // give. The rest is given back, also after a failure (bash's ulimit -f
  // counts KiB) and after a stop.
  temp_dir dir;
  struct statfs where {};
  ASSERT_EQ(statfs(dir.path().c_str(), &where), 0);
  if (where.f_type != EXT4_SUPER_MAGIC && where.f_type != XFS_SUPER_MAGIC)
    GTEST_SKIP() << "room is set aside on ext4 and xfs only";
  write_file(dir.file("s"), numbered_lines(200'000));
  const std::string all = numbered_topic(200'000);
  const std::tuple<const char*, int, std::string> cases[] = {
      {"\"$TB\" -count s out", 0, all},
      {"ulimit -f 100; \"$TB\" -count s out", 2, all.substr(0, 102'400)},
      {"seq 200000 >i; ulimit -f 100; \"$TB\" i s out", 2, all.substr(0, 102'400)},
      {"(echo 5; echo x; seq 200000) >i; \"$TB\" i s out", 0, "5 signature 5\n"},
  };
  for (const auto& [run, status, topic] : cases) {
    EXPECT_EQ(run_in(dir, run).status, status) << run;
    EXPECT_TRUE(read_file(dir.file("out")) == topic) << run;
    EXPECT_LE(room_past_the_end(dir.file("out")), 4096) << run;  // a block of the extent tree
  }
}

TEST(reserved_room, given_back_when_a_signal_ends_the_run) {
  // The run is stopped once it has written its first records, while room
  // is set aside past them, and sent the signal; env gives it SIGINT's and
  // SIGQUIT's default actions, which a job in the background of a script
  // ignores.
  // A run that ended before it was stopped is tried again.
  temp_dir dir;
  struct statfs where {};
  ASSERT_EQ(statfs(dir.path().c_str(), &where), 0);
  if (where.f_type != EXT4_SUPER_MAGIC && where.f_type != XFS_SUPER_MAGIC)
    GTEST_SKIP() << "room is set aside on ext4 and xfs only";
  // 60 MB of 100-byte lines, long enough to be under way when signalled.
  constexpr int lines = 600'000;
  std::string signatures;
  std::string all;
  for (int k = 1; k <= lines; ++k) {
    const std::string line = std::string(90, 'x') + " " + std::to_string(k) + "\n";
    signatures += line;
    all += std::to_string(k) + " " + line;
  }
  write_file(dir.file("s"), signatures);
  ASSERT_EQ(run_in(dir, "seq " + std::to_string(lines) + " >i").status, 0);
  struct signal_case {
    const char* before;  // shell words before the run
    const char* name;
    int status;
  };
  // Every signal that ends a process and that it can catch; a signal the
  // caller ignores (nohup, trap) stays ignored: the run ends whole. No core
  // is dumped for those whose default action dumps one.
  const signal_case cases[] = {
      {"", "INT", 128 + SIGINT},     {"", "TERM", 128 + SIGTERM},     {"", "HUP", 128 + SIGHUP},
      {"", "QUIT", 128 + SIGQUIT},   {"", "PIPE", 128 + SIGPIPE},     {"", "USR1", 128 + SIGUSR1},
      {"", "USR2", 128 + SIGUSR2},   {"", "ALRM", 128 + SIGALRM},     {"", "XCPU", 128 + SIGXCPU},
      {"", "XFSZ", 128 + SIGXFSZ},   {"", "VTALRM", 128 + SIGVTALRM}, {"", "PROF", 128 + SIGPROF},
      {"trap \"\" HUP; ", "HUP", 0}, {"trap \"\" PIPE; ", "PIPE", 0}};
  for (const char* first : {"-count", "i"}) {
    for (const signal_case& c : cases) {
      const std::string run =
          std::string("ulimit -c 0; rm -f out; ") + c.before +
          "env --default-signal=INT,QUIT \"$TB\" " + first +
          " s out 2>/dev/null & while [ ! -s out ]; do :; done; kill -STOP $!; " +
          "stat -c \"%b %s\" out >held; kill -" + c.name + " $!; kill -CONT $!; wait $!";
      SCOPED_TRACE(run);
      int status = 0;
      long long held = 0;
      for (int attempt = 0; attempt < 5 && held <= 4096; ++attempt) {
        status = run_in(dir, run).status;
        long long blocks = 0;
        long long size = 0;
        std::istringstream(read_file(dir.file("held"))) >> blocks >> size;
        held = blocks * 512 - (size + 4095) / 4096 * 4096;
      }
      EXPECT_GT(held, 4096) << "no room was held";
      EXPECT_EQ(status, c.status);
      EXPECT_LE(room_past_the_end(dir.file("out")), 4096);
      const std::string written = read_file(dir.file("out"));
      if (c.status == 0) {
        EXPECT_TRUE(written == all);
      } else {
        EXPECT_LT(written.size(), all.size());
        EXPECT_TRUE(all.starts_with(written));
      }
    }
  }
}

TEST(sink_way, a_signal_through_memory_leaves_the_records_stored_in_order) {
  // On tmpfs with eight processors, the records go through memory:
  // count mode stores each piece at the place it knows, in any order, and
  // selection gives each its place in its turn and stores it after. So the
  // file holds pieces stored after one not stored yet. Stopped once 16 MiB
  // of its pages hold records, and ended by a signal, the run leaves the
  // records stored in order: some, and none of the NUL bytes of the pieces
  // after. 200 MB of 100-byte lines, so that the run is under way when
  // stopped. A tmpfs of its own, where only this shell sees it.
  SKIP_WHERE(without_private_mounts());
  temp_dir dir;
  write_file(dir.file("make"),
             "awk 'BEGIN { x = sprintf(\"%90s\", \"\"); gsub(/ /, \"x\", x); "
             "for (k = 1; k <= 2000000; k++) print x \" \" k }' >s && "
             "awk '{ print NR \" \" $0 }' s >all && seq 2000000 >i && stat -c %s all >size\n");
  ASSERT_EQ(run_in(dir, "bash make").status, 0);
  const long long all = std::stoll(read_file(dir.file("size")));
  struct signal_case {
    const char* first;
    const char* name;
    int status;
  };
  const signal_case cases[] = {{"-count", "TERM", 128 + SIGTERM}, {"-count", "INT", 128 + SIGINT},
                               {"-count", "USR1", 128 + SIGUSR1}, {"i", "TERM", 128 + SIGTERM},
                               {"i", "INT", 128 + SIGINT},        {"i", "USR1", 128 + SIGUSR1}};
  for (const signal_case& c : cases) {
    write_file(dir.file("run"),
               std::string("mkdir -p d && mount -t tmpfs tmpfs d && "
                           "{ env --default-signal=INT \"$TB\" ") +
                   c.first +
                   " s d/out 2>/dev/null & while [ \"$(stat -c %b d/out 2>/dev/null || echo 0)\" "
                   "-lt 32768 ]; do :; done; kill -STOP $!; kill -" +
                   c.name +
                   " $!; kill -CONT $!; wait $!; status=$?; size=$(stat -c %s d/out); "
                   "cmp -s -n \"$size\" d/out all; echo \"$size $?\" >kept; exit $status; }\n");
    SCOPED_TRACE(std::string(c.first) + " " + c.name);
    // Pieces may be stored while the handler cuts the file: three rounds.
    // A round whose run ended before it was stopped, or kept nothing (its
    // first piece not yet stored), is tried again, four times at most.
    for (int round = 0; round < 3; ++round) {
      int status = 0;
      long long kept = 0;
      int differs = 0;
      for (int attempt = 0; attempt < 4 && (status == 0 || kept == 0); ++attempt) {
        status = run_in(dir, "unshare -m bash run").status;
        std::istringstream(read_file(dir.file("kept"))) >> kept >> differs;
      }
      EXPECT_EQ(status, c.status);
      EXPECT_GT(kept, 0) << "nothing kept";
      EXPECT_LT(kept, all);
      EXPECT_EQ(differs, 0) << kept << " bytes kept, not the records'";
    }
  }
}

TEST(sink_way, short_writes_to_a_slow_fifo_resume_where_they_stopped) {
  // A reader that takes 64 KiB at a time keeps the tool's gathered writes
  // of long lines (referred to where they lie, not copied) waiting on a
  // full pipe, and each stop and continue cuts a write short where it has
  // got to: the next one must start there, inside the same line.
  temp_dir dir;
  std::string signatures;
  for (int k = 1; k <= 20; ++k) {
    std::string line;
    for (int at = 0; line.size() < 200'000; ++at) line += std::to_string(k * 1'000'000 + at) + ",";
    signatures += line + "\n";
  }
  write_file(dir.file("s"), signatures);
  std::string index;
  std::string topic;
  std::istringstream lines(signatures);
  std::vector<std::string> each;
  for (std::string line; std::getline(lines, line);) each.push_back(line);
  for (int round = 0; round < 3; ++round) {
    for (int k = 1; k <= 20; ++k) {
      index += std::to_string(k) + "\n";
      topic += std::to_string(k) + " " + each[k - 1] + "\n";
    }
  }
  write_file(dir.file("i"), index);
  const run_result result = run_in(
      dir,
      "mkfifo p; : >out; \"$TB\" i s p & tb=$!; "
      "{ while before=$(stat -c %s out); dd bs=65536 count=1 iflag=fullblock status=none >>out; "
      "[ \"$(stat -c %s out)\" != \"$before\" ]; do :; done; } <p & reader=$!; "
      "for k in $(seq 3000); do kill -STOP $tb 2>/dev/null && kill -CONT $tb 2>/dev/null; done; "
      "wait $tb; status=$?; wait $reader; exit $status");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.error_text, "20 sigs counted\n");
  const std::string written = read_file(dir.file("out"));
  EXPECT_EQ(written.size(), topic.size());
  EXPECT_TRUE(written == topic);
}

/// What a stopped run held: the room past the topic's end, and the
/// topic's size.
struct held_room {
  long long room = -1;
  long long size = 0;
};

/// A count-mode run of signatures s into topic, after setup, stopped once
/// topic holds at least bytes, then killed, by bash, or where mounts says
/// by bash in a mount namespace of its own: what it held then; a room of
/// -1 where each of five runs ended before it could be stopped.
held_room room_held_at(const temp_dir& dir, const std::string& setup, const std::string& topic,
                       std::size_t bytes, bool mounts = false) {
  write_file(dir.file("stopped"), setup + "\"$TB\" -count s " + topic +
                                      " 2>/dev/null & while [ \"$(stat -c %s " + topic +
                                      " 2>/dev/null || echo 0)\" -lt " + std::to_string(bytes) +
                                      " ]; do :; done; kill -STOP $!; stat -c \"%b %s\" " + topic +
                                      " >held; kill -KILL $!; wait $!\n");
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (run_in(dir, mounts ? "unshare -m bash stopped" : "bash stopped").status != 128 + SIGKILL)
      continue;
    long long blocks = 0;
    held_room held;
    std::istringstream(read_file(dir.file("held"))) >> blocks >> held.size;
    held.room = blocks * 512 - (held.size + 4095) / 4096 * 4096;
    return held;
  }
  return {};
}

/// 60 MB of 100-byte lines in s; returns the size of their topic.
std::size_t hundred_byte_lines(const temp_dir& dir) {
  std::string signatures;
  std::size_t topic = 0;
  for (int k = 1; k <= 600'000; ++k) {
    const std::string line = std::string(90, 'x') + " " + std::to_string(k) + "\n";
    signatures += line;
    topic += std::to_string(k).size() + 1 + line.size();
  }
  write_file(dir.file("s"), signatures);
  return topic;
}

TEST(reserved_room, held_until_the_last_write) {
  // Once the last step is set aside (from about halfway on, where an
  // eighth of the free space holds it), what the records still need stays
  // set aside until they are written: all of it, wherever past three
  // quarters of the way the stop lands. One that lands within 1 MiB of the
  // end, too near to tell, is tried again.
  temp_dir dir;
  struct statfs where {};
  ASSERT_EQ(statfs(dir.path().c_str(), &where), 0);
  if (where.f_type != EXT4_SUPER_MAGIC && where.f_type != XFS_SUPER_MAGIC)
    GTEST_SKIP() << "room is set aside on ext4 and xfs only";
  if (static_cast<std::uint64_t>(where.f_bavail) * where.f_bsize < (std::uint64_t{1} << 30))
    GTEST_SKIP() << "needs 1 GiB free, where a step of room reaches the records' end";
  const auto topic = static_cast<long long>(hundred_byte_lines(dir));
  held_room held;
  for (int attempt = 0; attempt < 5 && (attempt == 0 || topic - held.size < (1 << 20)); ++attempt)
    held = room_held_at(dir, "rm -f out; ", "out", topic / 4 * 3);
  ASSERT_GE(held.room, 0) << "every run ended before it was stopped";
  ASSERT_LT(held.size, topic - (1 << 20)) << "every run was stopped too near its end";
  EXPECT_GE(held.room, topic - held.size - 4096) << held.size << " bytes written";
}

TEST(reserved_room, a_step_takes_at_most_an_eighth_of_the_free_space) {
  // On a 100 MiB ext4 file system, where the 60 MB of records fit, a step
  // of 32 MiB would take a third of the free space: seen at the first
  // records.
  SKIP_WHERE(without_private_mounts());
  temp_dir dir;
  hundred_byte_lines(dir);
  const long long held =
      room_held_at(dir,
                   "mkdir -p d && truncate -s 100m img && mkfs.ext4 -q -F img && mount "
                   "-o loop img d && stat -f -c \"%a %S\" d >free && ",
                   "d/out", 1, true)
          .room;
  ASSERT_GE(held, 0) << "every run ended before it was stopped";
  long long blocks = 0;
  long long block_size = 0;
  std::istringstream(read_file(dir.file("free"))) >> blocks >> block_size;
  EXPECT_GT(held, 4096) << "no room was held";
  EXPECT_LE(held, blocks * block_size / 8 + 4096);
}

TEST(reserved_room, asked_for_once_under_strace) {
  // The room asked for is about what the records take, in count mode, in
  // selection from a held file and in selection in one pass: 3.5 MB of
  // them, within the first step.
  temp_dir dir;
  SKIP_WHERE(without_program("strace", "strace"));
  struct statfs where {};
  ASSERT_EQ(statfs(dir.path().c_str(), &where), 0);
  if (where.f_type != EXT4_SUPER_MAGIC && where.f_type != XFS_SUPER_MAGIC)
    GTEST_SKIP() << "room is set aside on ext4 and xfs only";
  write_file(dir.file("s"), numbered_lines(200'000));
  const std::regex asked(R"(fallocate\(\d+, FALLOC_FL_KEEP_SIZE, 0, (\d+)\) = 0)");
  ASSERT_EQ(run_in(dir, "seq 200000 >i").status, 0);
  const std::string traced =
      "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=fallocate -o trace ";
  for (const std::string& run : {traced + "\"$TB\" -count s out", traced + "\"$TB\" i s out",
                                 small_address_space + "; " + traced + "\"$PLAIN_TB\" i s out"}) {
    ASSERT_EQ(run_in(dir, run).status, 0) << run;
    const std::string trace = read_file(dir.file("trace"));
    std::smatch found;
    ASSERT_TRUE(std::regex_search(trace, found, asked)) << run << ": " << trace;
    EXPECT_EQ(found.suffix().str().find("fallocate"), std::string::npos) << run << ": " << trace;
    const double ratio =
        std::stod(found[1].str()) / static_cast<double>(numbered_topic(200'000).size());
    EXPECT_GE(ratio, 0.8) << run;
    EXPECT_LE(ratio, 1.25) << run;
  }
}

TEST(full_file_system, keeps_the_records_before_the_failure) {
  // A file system of 1 MiB, mounted where only this shell sees it. On one
  // processor the topic is written in order; on more, count mode may
  // write it through memory, several chunks at once, and so may the
  // selection of long lines.
  SKIP_WHERE(without_private_mounts());
  temp_dir dir;
  write_file(dir.file("s"), numbered_lines(200'000));
  // Lines of 100 bytes, many pieces of them; lines of 1,000 bytes, whose
  // piece of the index ends in a number that names none.
  std::string long_topic;
  std::string longer_topic;
  for (const auto& [name, length, count, topic] :
       {std::tuple{"l", 100, 20'000, &long_topic}, std::tuple{"w", 1000, 3000, &longer_topic}}) {
    std::string lines;
    for (int k = 1; k <= count; ++k) {
      const std::string line = std::to_string(k) + std::string(length, 'x') + "\n";
      lines += line;
      *topic += std::to_string(k) + " " + line;
    }
    write_file(dir.file(name), lines);
  }
  struct full_case {
    const char* run;
    const char* count;
    std::string topic;
  };
  const full_case cases[] = {
      {"\"$TB\" -count s d/out", "200000", numbered_topic(200'000)},
      {"taskset -c 0 \"$TB\" -count s d/out", "200000", numbered_topic(200'000)},
      {"seq 200000 >i; \"$TB\" i s d/out", "200000", numbered_topic(200'000)},
      {"seq 20000 >i; \"$TB\" i l d/out", "20000", long_topic},
      {"(seq 2000; echo 0) >i; \"$TB\" i w d/out", "3000", longer_topic},
  };
  for (const full_case& c : cases) {
    write_file(dir.file("run"), std::string("mkdir -p d && mount -t tmpfs -o size=1m tmpfs d && ") +
                                    c.run + "; status=$?; cp d/out out; exit $status\n");
    const run_result result = run_in(dir, "unshare -m bash run");
    EXPECT_EQ(result.status, 2) << c.run;
    EXPECT_EQ(result.error_text, std::string(c.count) +
                                     " sigs counted\ntopic_builder: cannot write topic file: "
                                     "d/out: No space left on device\n")
        << c.run;
    const std::string written = read_file(dir.file("out"));
    EXPECT_LE(written.size(), std::size_t{1} << 20) << c.run;
    EXPECT_EQ(written, c.topic.substr(0, written.size())) << c.run;
  }
}

TEST(full_file_system, ext4_keeps_what_fit) {
  // 2.4 MB free: too little room to set aside for all the records, which
  // are then written as they come.
  SKIP_WHERE(without_private_mounts());
  temp_dir dir;
  write_file(dir.file("s"), numbered_lines(200'000));
  for (const char* run : {"\"$TB\" -count s d/out", "taskset -c 0 \"$TB\" -count s d/out",
                          "seq 200000 >i; \"$TB\" i s d/out"}) {
    write_file(dir.file("run"),
               std::string("mkdir -p d && truncate -s 4m img && mkfs.ext4 -q -F img && ") +
                   "mount -o loop img d && " + run + "; status=$?; cp d/out out; exit $status\n");
    const run_result result = run_in(dir, "unshare -m bash run");
    EXPECT_EQ(result.status, 2) << run;
    EXPECT_EQ(result.error_text,
              "200000 sigs counted\ntopic_builder: cannot write topic file: d/out: No space left "
              "on device\n")
        << run;
    const std::string written = read_file(dir.file("out"));
    EXPECT_GE(written.size(), std::size_t{2} << 20) << run;
    EXPECT_TRUE(numbered_topic(200'000).starts_with(written)) << run;
  }
}

TEST(estimated_size, sys_file_counted_like_a_pipe) {
  const std::string path = "/sys/devices/system/cpu/online";
  const std::string bytes = read_file(path);
  if (bytes == "<missing>") GTEST_SKIP() << path << " is not there";
  temp_dir dir;
  for (const char* first : {"-count", "i"}) {
    write_file(dir.file("i"), "1");
    const run_result result = run_in(dir, std::string("\"$TB\" ") + first + " " + path + " out");
    EXPECT_EQ(result.status, 0) << first;
    EXPECT_EQ(result.error_text, "1 sigs counted\n") << first;
    EXPECT_EQ(read_file(dir.file("out")), "1 " + bytes) << first;
  }
}

TEST(memory_limit, selection_memory_does_not_grow_with_repeats) {
  temp_dir dir;
  const std::size_t line_size = 20'000'000;
  write_file(dir.file("s"), "short\n" + std::string(line_size - 1, 'x') + "\n");
  std::string index;
  for (int k = 0; k < 100; ++k) index += "2\n1\n";
  write_file(dir.file("i"), index);
  SKIP_WHERE(without_program("/usr/bin/time", "time"));
  // 2 GB of records; the peak stays within the file and 64 MiB.
  const run_result result =
      run_in(dir, "ulimit -v 1000000; /usr/bin/time -f %M -o peak \"$PLAIN_TB\" i s /dev/null");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.error_text, "2 sigs counted\n");
  const long peak_kib = std::stol(read_file(dir.file("peak")));
  EXPECT_LE(peak_kib, static_cast<long>(line_size / 1024 + 64 * 1024));
}

TEST(memory_limit, too_small_to_hold_the_file_selects_in_one_pass) {
  temp_dir dir;
  write_file(dir.file("s"), numbered_lines(4'000'000));
  write_file(dir.file("i"), "4000000\n1\n");
  // The sanitizers need far more address space than any limit here allows:
  // this runs the tool built without them.
  for (const char* command : {"ulimit -v 40000; \"$PLAIN_TB\" i s out",
                              "cat s | (ulimit -v 40000; \"$PLAIN_TB\" i /dev/stdin out)"}) {
    const run_result result = run_in(dir, command);
    EXPECT_EQ(result.status, 0) << command;
    EXPECT_EQ(result.error_text, "4000000 sigs counted\n") << command;
    EXPECT_EQ(read_file(dir.file("out")), "4000000 signature 4000000\n1 signature 1\n") << command;
  }
}

TEST(memory_limit, one_pass_tells_a_stop_at_an_item_that_is_not_a_number) {
  temp_dir dir;
  write_file(dir.file("s"), numbered_lines(4'000'000));
  const std::string counted = "4000000 sigs counted\n";
  const auto stop_at = [](const char* item, int line, const char* records) {
    return "topic_builder: index read up to an item that is not a number: i: line " +
           std::to_string(line) + ", " + item + ", " + records + " written\n";
  };
  struct stop_case {
    const char* index;
    int status;
    std::string error_text;
    std::string topic;
  };
  const stop_case cases[] = {
      {"number\n1\n", 0, counted + stop_at("\"number\"", 1, "0 records"), ""},
      {"4000000\n1O\n2\n", 0, counted + stop_at("\"1O\" (read as 1)", 2, "2 records"),
       "4000000 signature 4000000\n1 signature 1\n"},
      {"3 12:foo\n", 0, counted + stop_at("\"12:foo\" (read as 12)", 1, "2 records"),
       "3 signature 3\n12 signature 12\n"},
      {"2\n\nx\n", 0, counted + stop_at("\"x\"", 3, "1 record"), "2 signature 2\n"},
      {"2\n-", 0, counted + stop_at("\"-\"", 2, "1 record"), "2 signature 2\n"},
      {"2\n\xc3\xa9\n", 0, counted + stop_at("\"\xc3\xa9\"", 2, "1 record"), "2 signature 2\n"},
      // As typed, past the count, where the pass alone knows it.
      {"1\n+4000001\nx\n", 2,
       counted + "topic_builder: index number names no signature: \"+4000001\" (read as "
                 "4000001): line 2 of i, 4000000 signatures counted\n",
       "1 signature 1\n"},
      // Past the count, known only after the pass: a failure before the stop.
      {"1\n4000001\nx\n", 2,
       counted + "topic_builder: index number names no signature: 4000001: line 2 of i, 4000000 "
                 "signatures counted\n",
       "1 signature 1\n"},
      {"2 1\n", 0, counted, "2 signature 2\n1 signature 1\n"},
  };
  for (const stop_case& c : cases) {
    write_file(dir.file("i"), c.index);
    // Strict, a stop fails the run with the same line.
    const bool stopped = c.error_text.find("not a number") != std::string::npos;
    for (const char* command : {"ulimit -v 40000; \"$PLAIN_TB\" i s out",
                                "cat s | (ulimit -v 40000; \"$PLAIN_TB\" i /dev/stdin out)",
                                "ulimit -v 40000; TOPIC_BUILDER_STRICT=1 \"$PLAIN_TB\" i s out"}) {
      SCOPED_TRACE(std::string(c.index) + ": " + command);
      const run_result result = run_in(dir, command);
      const bool strict = std::string_view(command).find("STRICT") != std::string_view::npos;
      EXPECT_EQ(result.status, strict && stopped ? 2 : c.status);
      EXPECT_EQ(result.error_text, c.error_text);
      EXPECT_EQ(read_file(dir.file("out")), c.topic);
    }
  }
}

/// A signature file of some 90 MiB: a 1 MiB block of lines with NUL bytes
/// and CR LF ends, 90 times, then a last line without a line feed; and the
/// topics it gives, built here, not by the tool.
struct file_past_the_budget {
  std::vector<std::string> block;  // the block's lines, line feed and all
  std::uint64_t count = 0;         // 8,037,001 lines
  std::string lines;               // count as the tool writes it
  /// Shell lines that write s and make a fresh folder tmp.
  std::string make;

  explicit file_past_the_budget(const temp_dir& dir) {
    std::string bytes;
    for (int k = 0; bytes.size() < (std::size_t{1} << 20); ++k) {
      block.push_back("GET /" + std::to_string(k) + (k % 3 == 0 ? std::string("\0x", 2) : "") +
                      (k % 5 == 0 ? "\r\n" : "\n"));
      bytes += block.back();
    }
    write_file(dir.file("block"), bytes);
    count = 90 * block.size() + 1;
    lines = std::to_string(count);
    make = "for k in $(seq 90); do cat block; done >s; printf \"open end\" >>s; mkdir tmp; ";
  }
  /// Line number's bytes.
  std::string line(std::uint64_t number) const {
    return number == count ? "open end" : block[(number - 1) % block.size()];
  }
  /// The records of numbers, in their order: the open last line gets a
  /// line feed where a record follows it.
  std::string topic(const std::vector<std::uint64_t>& numbers) const {
    std::string records;
    for (const std::uint64_t number : numbers) {
      if (!records.empty() && records.back() != '\n') records += '\n';
      records += std::to_string(number) + " " + line(number);
    }
    return records;
  }
};

/// first, first + step, ... up to last, as seq writes them; step may be
/// negative.
std::vector<std::uint64_t> sequence(std::int64_t first, std::int64_t step, std::int64_t last) {
  std::vector<std::uint64_t> numbers;
  for (std::int64_t number = first; step > 0 ? number <= last : number >= last; number += step)
    numbers.push_back(static_cast<std::uint64_t>(number));
  return numbers;
}

std::string as_lines(const std::vector<std::uint64_t>& numbers) {
  std::string text;
  for (const std::uint64_t number : numbers) text += std::to_string(number) + "\n";
  return text;
}

TEST(memory_limit, piped_count_past_the_budget_gives_the_file_topic) {
  temp_dir dir;
  const file_past_the_budget file(dir);
  write_file(dir.file("ref"), file.topic(sequence(1, 1, static_cast<std::int64_t>(file.count))));
  // The stream is copied to a temporary file in tmp, counted as it is
  // copied, and read again.
  const run_result result =
      run_in(dir, file.make + "cat s | (" + small_address_space +
                      "; TMPDIR=tmp \"$PLAIN_TB\" -count /dev/stdin out) && cmp ref out >&2 && "
                      "ls -A tmp >&2");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.error_text, file.lines + " sigs counted\n");
}

TEST(memory_limit, selection_past_the_budget_gives_the_held_topic) {
  temp_dir dir;
  const file_past_the_budget file(dir);
  const auto last = static_cast<std::int64_t>(file.count);
  // Its open last line, repeats, and numbers both ways; each index then
  // ends its own way.
  std::vector<std::uint64_t> numbers = sequence(1, 997, last);
  numbers.push_back(file.count);
  for (const std::uint64_t number : sequence(last, -1'000'003, 1)) numbers.push_back(number);
  const std::string past_the_count = std::to_string(file.count + 1);
  const std::string stop_line = std::to_string(numbers.size() + 1);
  const std::string counted = file.lines + " sigs counted\n";
  const auto no_signature = [&](const std::string& number) {
    return counted + "topic_builder: index number names no signature: " + number + ": line " +
           stop_line + " of i, " + file.lines + " signatures counted\n";
  };
  struct selection_case {
    const char* name;
    std::string after;                // the index after the numbers
    std::vector<std::uint64_t> more;  // the numbers of it that are written
    const char* signatures;           // the argument, s or its pipe
    int status;
    std::string error_text;
  };
  std::vector<std::uint64_t> larger = sequence(2, 3, last);
  for (const std::uint64_t number : sequence(1, 3, last)) larger.push_back(number);
  const selection_case cases[] = {
      {"to the index's end", "5\n", {5}, "s", 0, counted},
      {"a stop at an item that is not a number",
       "x\n3\n",
       {},
       "s",
       0,
       counted + "topic_builder: index read up to an item that is not a number: i: line " +
           stop_line + ", \"x\", " + std::to_string(numbers.size()) + " records written\n"},
      {"a number past the count",
       past_the_count + "\n3\n",
       {},
       "s",
       2,
       no_signature(past_the_count)},
      {"the file through a pipe", "0\n3\n", {}, "/dev/stdin", 2, no_signature("0")},
      // Some 43 MB of numbers, sorted in runs on disk.
      {"an index larger than the budget", as_lines(larger), larger, "s", 0, counted},
  };
  const run_result made = run_in(dir, file.make);
  ASSERT_EQ(made.status, 0);
  for (const selection_case& row : cases) {
    std::vector<std::uint64_t> written = numbers;
    written.insert(written.end(), row.more.begin(), row.more.end());
    write_file(dir.file("i"), as_lines(numbers) + row.after);
    write_file(dir.file("ref"), file.topic(written));
    // The sanitizers need more address space than the limit allows.
    const run_result result =
        run_in(dir, std::string(row.signatures[0] == '/' ? "cat s | " : "") + "(" +
                        small_address_space + "; TMPDIR=tmp \"$PLAIN_TB\" i " + row.signatures +
                        " out); status=$?; cmp ref out >&2; ls -A tmp >&2; exit $status");
    EXPECT_EQ(result.status, row.status) << row.name;
    EXPECT_EQ(result.error_text, row.error_text) << row.name;
  }
}

TEST(memory_limit, a_stream_copy_that_cannot_be_read_names_the_temporary_folder) {
  temp_dir dir;
  write_file(dir.file("out"), "kept");
  SKIP_WHERE(without_program("strace", "strace"));
  // The copy is counted as it is written, and read at offsets only to be
  // written, after the count line, as no stream is; the loader's reads of
  // the libraries come before them, and are left to succeed.
  const std::string limited =
      "cat s | (" + small_address_space + "; TMPDIR=tmp ASAN_OPTIONS=detect_leaks=0 ";
  const file_past_the_budget big(dir);
  const run_result result = run_in(
      dir, big.make + limited +
               "strace -f -qq -y -o trace -e trace=pread64 \"$PLAIN_TB\" -count /dev/stdin "
               "/dev/null 2>/dev/null); first=$(grep pread64 trace | grep -v resumed | "
               "grep -n \"$PWD/tmp/\" | head -n 1 | cut -d: -f1); " +
               limited +
               "strace -f -qq -o /dev/null -e trace=pread64 "
               "-e inject=pread64:error=EIO:when=$first+ \"$PLAIN_TB\" -count /dev/stdin out)");
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.error_text,
            std::to_string(big.count) +
                " sigs counted\n"
                "topic_builder: cannot read temporary file: tmp: Input/output error\n");
  // Emptied once the count was told, as a regular file read again is.
  EXPECT_EQ(read_file(dir.file("out")), "");
}

TEST(memory_limit, long_lines_in_one_pass_are_read_again_where_they_lie) {
  temp_dir dir;
  // The budget this limit leaves selects in one pass with the sorts' least
  // share, whose entries hold lines of some 240 KB: longer ones are read
  // again from the file in parts of 1 MiB, the last of them two bytes at
  // least, and a line without a line feed is the file's open last line.
  // The line never selected makes the file too large to hold under this
  // limit: with 8 MiB in its place the file is mapped, and no line is read
  // again.
  const std::size_t mib = std::size_t{1024} * 1024;
  const std::vector<std::string> lines = {"first",
                                          std::string(300'000, 'a') + "\r",
                                          "short",
                                          std::string(32 * mib, 'f'),
                                          std::string(2 * mib, 'b'),
                                          "",
                                          std::string(mib + mib / 2, 'c')};
  std::string signatures;
  for (const std::string& line : lines) signatures += line + "\n";
  signatures.pop_back();
  write_file(dir.file("s"), signatures);
  const std::vector<std::size_t> numbers = {2, 1, 5, 7, 2, 6, 7, 3, 5, 7};
  std::string index;
  std::string expected;
  for (const std::size_t number : numbers) {
    index += std::to_string(number) + " ";
    expected += std::to_string(number) + " " + lines[number - 1] + "\n";
  }
  expected.pop_back();  // the open last line ends the topic
  write_file(dir.file("i"), index);
  const run_result result = run_in(dir, small_address_space + "; \"$PLAIN_TB\" i s out");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.error_text, "7 sigs counted\n");
  EXPECT_TRUE(read_file(dir.file("out")) == expected) << "another topic";
}

TEST(memory_limit, every_limit_past_the_threads_needs_gives_the_whole_topic) {
  temp_dir dir;
  // From a budget of a few MiB (one pass) to one that maps the file: the
  // workers' memory, their stacks and their allocators' reserves must fit
  // in what the limit leaves.
  const file_past_the_budget file(dir);
  const std::vector<std::uint64_t> numbers = sequence(2, 3, static_cast<std::int64_t>(file.count));
  write_file(dir.file("i"), as_lines(numbers));
  write_file(dir.file("ref"), file.topic(numbers));
  // Each limit, in KiB, that a run fails under or writes another topic
  // with is named.
  const run_result result =
      run_in(dir, file.make +
                      "for limit in $(seq 200000 20000 420000); do rm -f out; "
                      "(ulimit -v $limit; \"$PLAIN_TB\" i s out 2>/dev/null) && cmp -s ref out || "
                      "echo \"limit $limit\" >&2; done");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.error_text, "");
}

TEST(memory_limit, temporary_space_full_leaves_the_old_topic) {
  SKIP_WHERE(without_private_mounts());
  // A stream copied in count mode; an index sorted in runs in selection.
  for (const std::string& tool :
       {"cat s | (" + small_address_space + "; TMPDIR=tmp \"$PLAIN_TB\" -count /dev/stdin out)",
        "(" + small_address_space + "; TMPDIR=tmp \"$PLAIN_TB\" i s out)"}) {
    temp_dir dir;
    const file_past_the_budget file(dir);
    write_file(dir.file("i"), as_lines(sequence(2, 3, static_cast<std::int64_t>(file.count))));
    write_file(dir.file("run"), file.make + "mount -t tmpfs -o size=1m tmpfs tmp && " +
                                    "echo kept >out && " + tool + "; exit \"${PIPESTATUS[-1]}\"\n");
    const run_result result = run_in(dir, "unshare -m bash run");
    EXPECT_EQ(result.status, 2) << tool;
    EXPECT_EQ(result.error_text,
              "topic_builder: cannot write temporary file: tmp: No space left on device\n")
        << tool;
    EXPECT_EQ(read_file(dir.file("out")), "kept\n") << tool;
  }
}

TEST(memory_limit, no_temporary_file_left_after_sigkill) {
  temp_dir dir;
  // The tool waits on the FIFO with the stream's start copied, and is
  // killed there.
  const run_result result = run_in(
      dir, file_past_the_budget(dir).make + wait_for + "mkfifo f; (" + small_address_space +
               "; TMPDIR=$PWD/tmp exec \"$PLAIN_TB\" -count f out) & "
               "exec 3>f; cat s >&3; wait_for \"ls -l /proc/$!/fd | grep -q $PWD/tmp/\"; "
               "kill -9 $!; { wait $!; } 2>/dev/null; status=$?; exec 3>&-; ls -A tmp >&2; exit "
               "$status");
  EXPECT_EQ(result.status, 128 + SIGKILL);
  EXPECT_EQ(result.error_text, "");
}

TEST(memory_limit, any_limit_ends_in_the_topic_or_one_message) {
  temp_dir dir;
  const std::string signatures = numbered_lines(100'000);
  write_file(dir.file("s"), signatures);
  std::string index;
  std::string selected;
  for (int k = 100'000; k >= 1; k -= 3) {
    index += std::to_string(k) + "\n";
    selected += std::to_string(k) + " signature " + std::to_string(k) + "\n";
  }
  write_file(dir.file("i"), index);
  const std::string counted = numbered_topic(100'000);
  // From too little to start threads, or to hold the file, up to enough:
  // never a crash, an abort or a partial topic passed as success.
  const std::regex one_message(
      "(100000 sigs counted\n)?topic_builder: cannot hold (signature file: s|signature file: "
      "/dev/stdin|topic records: out|index file: i): Cannot allocate memory\n");
  int completed = 0;
  for (int limit_kib = 8'000; limit_kib <= 120'000; limit_kib += 4'000) {
    for (const char* tool : {"\"$PLAIN_TB\" -count s out", "\"$PLAIN_TB\" i s out",
                             "cat s | \"$PLAIN_TB\" -count /dev/stdin out"}) {
      const std::string command =
          "rm -f out; (ulimit -v " + std::to_string(limit_kib) + "; " + tool + ")";
      const run_result result = run_in(dir, command);
      if (result.status == 0) {
        ++completed;
        EXPECT_EQ(read_file(dir.file("out")),
                  std::string(tool).find(" i ") != std::string::npos ? selected : counted)
            << command;
      } else {
        EXPECT_EQ(result.status, 2) << command;
        EXPECT_TRUE(std::regex_match(result.error_text, one_message))
            << command << ": " << result.error_text;
      }
    }
  }
  EXPECT_GT(completed, 0) << "no limit was large enough";
}

TEST(memory_limit, an_allocation_refused_on_any_thread_ends_in_the_topic_or_one_message) {
  // The plain tool with a malloc preloaded that refuses the Nth allocation
  // from main() on, on the main thread or on each of the others (workers,
  // the index's reader, the thread beside), for N = 1, 2, 3, ... until no
  // allocation is refused: each run gives the whole topic, or one message
  // with status 2 and the records before it; never an abort.
  const std::string preloaded = TOPIC_BUILDER_FAILING_ALLOCATION;
  if (preloaded.empty()) GTEST_SKIP() << "needs a native glibc build, which preloads its malloc";
  temp_dir dir;
  write_file(dir.file("s"), numbered_lines(100'000));
  std::string index;
  std::string selected;
  for (int k = 100'000; k >= 1; k -= 7) {
    index += std::to_string(k) + "\n";
    selected += std::to_string(k) + " signature " + std::to_string(k) + "\n";
  }
  write_file(dir.file("i"), index);
  write_file(dir.file("topic-count"), numbered_topic(100'000));
  write_file(dir.file("topici"), selected);
  // Prints a line for each run that is not whole or one message, then
  // "<first> <thread> <runs>" for each kind of run.
  const std::string each = R"script(
judge() {
  if [ $1 = 0 ]; then
    [ "$(cat err)" = "100000 sigs counted" ] && cmp -s out topic$2
  else
    [ $1 = 2 ] && [ "$(grep -cv "^100000 sigs counted$" err)" = 1 ] &&
      grep -q "^topic_builder: " err && { [ ! -e out ] || cmp -s -n "$(stat -c %s out)" out topic$2; }
  fi
}
for first in -count i; do
  for thread in main others; do
    n=1
    while rm -f refused out && FAIL_ALLOCATION=$n FAIL_ON=$thread FAILED_ALLOCATION_MARK=refused \
          LD_PRELOAD="$PRELOADED" "$PLAIN_TB" $first s out 2>err; status=$?; [ -e refused ]; do
      judge $status $first || echo "$first $thread $n: status $status: $(head -c 300 err)"
      n=$((n + 1))
    done
    echo "$first $thread $n runs"
  done
done
)script";
  write_file(dir.file("each"), each);
  const run_result result = run_in(dir, "PRELOADED=" + preloaded + " bash each >runs");
  ASSERT_EQ(result.status, 0) << result.error_text;
  const std::string runs = read_file(dir.file("runs"));
  std::istringstream lines(runs);
  std::string line;
  int kinds = 0;
  while (std::getline(lines, line)) {
    if (!line.ends_with(" runs")) {
      ADD_FAILURE() << line;
      continue;
    }
    ++kinds;
    // Every thread but the main one makes a few allocations only.
    const std::size_t count_at = line.rfind(' ', line.size() - 6) + 1;
    if (line.find(" main ") != std::string::npos) {
      EXPECT_GT(std::stoi(line.substr(count_at)), 100) << line;
    }
  }
  EXPECT_EQ(kinds, 4) << runs;
}

TEST(thread_limit, no_thread_to_spare_runs_on_one) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  temp_dir dir;
  write_file(dir.file("s"), numbered_lines(200'000));
  write_file(dir.file("i"), "200000\n1\n");
  // One process for the user: every thread the tool asks for is refused.
  // A user of its own, whom no other test runs as at the same time: with
  // nobody's processes counted too, setpriv could not start the tool.
  for (const char* first : {"-count", "i"}) {
    const run_result result =
        run_in(dir, std::string("chmod 777 .; rm -f out; ASAN_OPTIONS=detect_leaks=0 prlimit "
                                "--nproc=1 setpriv --reuid=64999 --regid=64999 --clear-groups "
                                "\"$TB\" ") +
                        first + " s out");
    EXPECT_EQ(result.status, 0) << first;
    EXPECT_EQ(result.error_text, "200000 sigs counted\n") << first;
    EXPECT_EQ(read_file(dir.file("out")), first[0] == '-'
                                              ? numbered_topic(200'000)
                                              : "200000 signature 200000\n1 signature 1\n");
  }
}

}  // namespace
