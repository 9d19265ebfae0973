// Cases only the Windows build has, run under Wine: text mode, device and
// path names, letter case, names outside the ANSI code page. The messages'
// reasons are Wine's texts.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "run_tool.h"
#include "temp_dir.h"

using namespace std::string_literals;

namespace {

// One table-driven test and one console test run the tool through bash and compare its exit
// status, messages and topic bytes. Each row goes from tool_case through the fixture to
// expect_tool_case, which makes its own scratch folder, so no row depends on another. The console
// test reads the topic and the messages from one pseudo-terminal stream instead. The text below
// ends its three lines with bare line feeds, so any carriage return in an expected topic was added
// by the tool; where a run is refused, the same text is expected back to show the input is
// unchanged.
const std::string abc = "alpha\nbeta\ngamma\n";

// The fixture holds no state: it only ties the two tables below to one test body through GetParam.
// A new case is therefore a new row, with no new code. When a row fails, googletest prints it with
// the operator<< for tool_case, which gives the name alone.
class windows_tool : public testing::TestWithParam<tool_case> {};

// Runs once for each row of both tables. The row's name ends the test's full name, as in
// text_mode/windows_tool.writes_exact_topic_and_messages/nul_bytes_are_kept, so a single case can
// be picked with a filter.
TEST_P(windows_tool, writes_exact_topic_and_messages) {
  // The rows already hold the bytes the Windows build leaves, so they are compared as given. With
  // linux_writes the expected messages would be translated a second time: "counted\r\n" would
  // become "counted\r\r\n", and no row with a message could match.
  expect_tool_case(GetParam(), expected_as::given);
}

// With -count, "b" cut off by Ctrl-Z stays without a line end, "2 b", but selected by index it
// gets one, "2 b\r\n". Rows with timeout keep the pipe open longer than the limit: a tool that
// waited for its end would be stopped with status 124, not 0. String literals are split after \x1a
// because a following "c" or "3" would be read as part of the hex escape. Text with NUL bytes
// needs the s suffix or an explicit length, here 12 bytes with the byte order mark, or it would
// end at the first NUL.
INSTANTIATE_TEST_SUITE_P(
    text_mode, windows_tool,
    testing::Values(
        tool_case{"crlf_lines_keep_their_bytes",
                  {{"s", "a\r\nb\r\n"}},
                  "$TB -count s out",
                  0,
                  "2 sigs counted\r\n",
                  "1 a\r\n2 b\r\n"},
        tool_case{"lf_lines_are_written_with_crlf",
                  {{"s", "a\nb\n"}, {"i", "2 1 2"}},
                  "$TB i s out",
                  0,
                  "2 sigs counted\r\n",
                  "2 b\r\n1 a\r\n2 b\r\n"},
        tool_case{"lone_carriage_returns_stay",
                  {{"s", "a\rb\n\r\r\n"}},
                  "$TB -count s out",
                  0,
                  "2 sigs counted\r\n",
                  "1 a\rb\r\n2 \r\r\n"},
        tool_case{"control_z_ends_the_signatures",
                  {{"s",
                    "a\nb\x1a"
                    "c\nd\n"}},
                  "$TB -count s out",
                  0,
                  "2 sigs counted\r\n",
                  "1 a\r\n2 b"},
        tool_case{"control_z_ends_the_signatures_in_selection",
                  {{"s",
                    "a\nb\x1a"
                    "c\nd\n"},
                   {"i", "2 1 3"}},
                  "$TB i s out",
                  2,
                  "2 sigs counted\r\ntopic_builder: index number names no signature: 3: line 1 "
                  "of i, 2 signatures counted\r\n",
                  "2 b\r\n1 a\r\n"},
        // Where text mode ends the index, nothing is told; any other item
        // that is not a number is.
        tool_case{"control_z_ends_the_index_untold",
                  {{"s", abc},
                   {"i",
                    "1\r\n2\r\n\x1a"
                    "3\r\n"}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\r\n",
                  "1 alpha\r\n2 beta\r\n"},
        tool_case{"piped_index_ends_at_control_z_untold",
                  {{"s", abc}},
                  "timeout 3 $TB /dev/stdin s out < <(printf \"1\\n\\032\"; sleep 5)",
                  0,
                  "3 sigs counted\r\n",
                  "1 alpha\r\n"},
        // The stream goes on past the Ctrl-Z, then waits: none of that is
        // read or waited for.
        tool_case{"piped_signatures_end_at_control_z",
                  {},
                  "timeout 10 $TB -count /dev/stdin out < <(printf \"one\\ntwo\\n\\032\"; "
                  "head -c 100000000 /dev/zero; sleep 15)",
                  0,
                  "2 sigs counted\r\n",
                  "1 one\r\n2 two\r\n"},
        tool_case{"piped_signatures_end_at_control_z_in_selection",
                  {{"i", "2 1"}},
                  "timeout 10 $TB i /dev/stdin out < <(printf \"one\\ntwo\\n\\032\"; sleep 15)",
                  0,
                  "2 sigs counted\r\n",
                  "2 two\r\n1 one\r\n"},
        tool_case{"utf16_index_ends_at_control_z_untold",
                  {{"s", abc},
                   {"i", std::string("\xFF\xFE"
                                     "3\0\r\0\n\0\x1a\0"
                                     "1\0",
                                     12)}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\r\n",
                  "3 gamma\r\n"},
        // A lone sign before the Ctrl-Z that ends the index is an item that
        // is not a number, in a file, a pipe or UTF-16.
        tool_case{"lone_sign_before_control_z_is_told",
                  {{"s", abc}, {"i", "1 -\x1a"}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\r\ntopic_builder: index read up to an item that is not a "
                  "number: i: line 1, \"-\", 1 record written\r\n",
                  "1 alpha\r\n"},
        tool_case{"lone_sign_before_control_z_in_a_pipe_is_told",
                  {{"s", abc}},
                  "timeout 3 $TB /dev/stdin s out < <(printf \"2\\r\\n+\\032\"; sleep 5)",
                  0,
                  "3 sigs counted\r\ntopic_builder: index read up to an item that is not a "
                  "number: /dev/stdin: line 2, \"+\", 1 record written\r\n",
                  "2 beta\r\n"},
        tool_case{"lone_sign_before_control_z_in_utf16_is_told",
                  {{"s", abc},
                   {"i", std::string("\xFF\xFE"
                                     "3\0\r\0\n\0-\0\x1a\0",
                                     12)}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\r\ntopic_builder: index read up to an item that is not a "
                  "number: i: line 2, \"-\", 1 record written\r\n",
                  "3 gamma\r\n"},
        // Strict, a Ctrl-Z that ends the index is still no stop.
        tool_case{"strict_control_z_is_no_stop",
                  {{"s", abc},
                   {"i",
                    "1\r\n2\r\n\x1a"
                    "x\r\n"}},
                  "TOPIC_BUILDER_STRICT=1 $TB i s out",
                  0,
                  "3 sigs counted\r\n",
                  "1 alpha\r\n2 beta\r\n"},
        tool_case{"strict_lone_sign_before_control_z_fails",
                  {{"s", abc}, {"i", "1 -\x1a"}},
                  "TOPIC_BUILDER_STRICT=1 $TB i s out",
                  2,
                  "3 sigs counted\r\ntopic_builder: index read up to an item that is not a "
                  "number: i: line 1, \"-\", 1 record written\r\n",
                  "1 alpha\r\n"},
        tool_case{"item_that_is_not_a_number_is_told",
                  {{"s", abc}, {"i", "1\r\nx\r\n"}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\r\ntopic_builder: index read up to an item that is not a "
                  "number: i: line 2, \"x\", 1 record written\r\n",
                  "1 alpha\r\n"},
        tool_case{"control_z_first_leaves_no_signature",
                  {{"s",
                    "\x1a"
                    "a\n"}},
                  "$TB -count s out",
                  0,
                  "0 sigs counted\r\n",
                  ""},
        tool_case{"nul_bytes_are_kept",
                  {{"s", "a\0b\n"s}},
                  "$TB -count s out",
                  0,
                  "1 sigs counted\r\n",
                  "1 a\0b\r\n"s}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows that name the input as the topic check "s", or "out" when it is a hard link to s, to show
// the refused run did not empty it. Backslashes are halved by C++ and again by bash, so .\\\\s
// reaches the tool as .\s. The long path is 200 + 1 + 100 = 301 characters before the file name,
// and its topic is moved to out to be checked. Opening the FIFO with 3<>ff keeps bash from
// blocking until another process opens it. PIPESTATUS[0] gives the tool's own status rather than
// that of head.
INSTANTIATE_TEST_SUITE_P(
    names, windows_tool,
    testing::Values(
        tool_case{"nul_device_as_the_topic",
                  {{"s", abc}},
                  "$TB -count s NUL",
                  0,
                  "3 sigs counted\r\n",
                  "<missing>"},
        tool_case{"other_letter_case_is_the_same_file",
                  {{"s", abc}},
                  "$TB -count s S",
                  2,
                  "topic_builder: topic file is an input: S: it is the signature file\r\n",
                  abc,
                  "s"},
        tool_case{"dot_backslash_is_the_same_file",
                  {{"s", abc}},
                  "$TB -count s .\\\\s",
                  2,
                  "topic_builder: topic file is an input: .\\s: it is the signature file\r\n",
                  abc,
                  "s"},
        tool_case{"hard_link_is_the_same_file",
                  {{"s", abc}},
                  "ln s out; $TB -count s out",
                  2,
                  "topic_builder: topic file is an input: out: it is the signature file\r\n",
                  abc},
        tool_case{"index_named_outside_the_code_page",
                  {{"s", abc}, {"índice-日本.txt", "2\n"}},
                  "$TB índice-日本.txt s out",
                  0,
                  "3 sigs counted\r\n",
                  "2 beta\r\n"},
        tool_case{"missing_name_outside_the_code_page_is_shown_in_utf8",
                  {{"s", abc}},
                  "$TB índice-日本.txt s out",
                  2,
                  "topic_builder: cannot open index file: índice-日本.txt: File not found\r\n",
                  "<missing>"},
        // A name arrives as UTF-16: what a terminal hides or uses to reorder
        // text is shown escaped all the same.
        tool_case{"invisible_and_reordering_characters_in_a_name_are_shown_escaped",
                  {{"s", abc}},
                  "$TB \"$(printf \"\\342\\200\\213\\342\\200\\256\\302\\205\\303\\251\")\" s out",
                  2,
                  "topic_builder: cannot open index file: \\u{200b}\\u{202e}\\u{85}\xc3\xa9: File "
                  "not found\r\n",
                  "<missing>"},
        tool_case{"signature_folder",
                  {{"out", "kept"}},
                  "mkdir d; $TB -count d out",
                  2,
                  "topic_builder: cannot open signature file: d: An operation is not supported "
                  "on a directory\r\n",
                  "kept"},
        tool_case{"topic_folder",
                  {{"s", abc}},
                  "mkdir out; $TB -count s out",
                  2,
                  "topic_builder: cannot open topic file: out: An operation is not supported "
                  "on a directory\r\n",
                  abc,
                  "s"},
        tool_case{"paths_past_260_characters",
                  {{"s", abc}, {"i", "2\n"}},
                  "d=$(printf \"%0200d/%0100d\" 0 0); mkdir -p $d && cp s i $d && "
                  "$TB $d/i $d/s $d/out && mv $d/out out",
                  0,
                  "3 sigs counted\r\n",
                  "2 beta\r\n"},
        tool_case{"topic_in_a_missing_folder",
                  {{"s", abc}},
                  "$TB -count s no\\\\out",
                  2,
                  "topic_builder: cannot open topic file: no\\out: Path not found\r\n",
                  "<missing>"},
        tool_case{"numbered_descriptor_one_is_standard_output",
                  {{"s", abc}},
                  "$TB -count s /dev/fd/1 >out",
                  0,
                  "3 sigs counted\r\n",
                  "1 alpha\r\n2 beta\r\n3 gamma\r\n"},
        tool_case{"numbered_descriptor_three_is_an_invalid_handle",
                  {{"s", abc}},
                  "$TB -count s /dev/fd/3 3>log",
                  2,
                  "topic_builder: cannot open topic file: /dev/fd/3: Invalid handle\r\n",
                  "<missing>"},
        tool_case{"same_pipe_as_index_and_topic",
                  {{"s", abc}},
                  "mkfifo ff; exec 3<>ff; printf \"1\\n\" >&3; "
                  "timeout 20 $TB /dev/stdin s /dev/stdout <&3 >&3",
                  2,
                  "topic_builder: topic file is an input: /dev/stdout: it is the index file\r\n",
                  "<missing>"},
        tool_case{"reader_gone_is_status_2",
                  {},
                  "seq 200000 >s; $TB -count s /dev/stdout | head -c 10 >/dev/null; "
                  "exit ${PIPESTATUS[0]}",
                  2,
                  "200000 sigs counted\r\ntopic_builder: cannot write topic file: /dev/stdout: "
                  "Pipe not connected\r\n",
                  "<missing>"}),
    [](const auto& info) { return std::string(info.param.name); });

/// The console named as the topic is a terminal too: standard error on the
/// same console draws no progress line among the records. Standard error is
/// Wine's console on a pseudo-terminal here; the FIFO keeps the run going
/// past the second the line waits for.
TEST(console, named_as_the_topic_gets_no_progress_line) {
  // Three spellings of the console, one with an extension, which still has to reach the device and
  // not make a file. The backslash is for bash, so the tool is given CONOUT$. Each pass takes
  // about two seconds, the time the writer needs.
  for (const char* topic : {"CON", "CONOUT\\$", "con.topic"}) {
    // The checks are the same for each name, so a failure adds the name in use to its message. The
    // trace ends with the pass.
    SCOPED_TRACE(topic);
    // Made anew in each pass: mkfifo fails if f already exists, so a folder shared by the three
    // names would break the second run.
    temp_dir dir;
    // The writer runs in the background because opening a FIFO for writing blocks until the tool
    // opens it for reading. The redirection covers the whole subshell, so f stays open between
    // lines and the tool meets the end of its input only after the eighth: 8 times 0.25 s is about
    // 2 s. The s suffix makes the literal a std::string, as two character pointers cannot be
    // added.
    const run_result result = run_on_terminal(
        dir,
        "mkfifo f; (for k in $(seq 8); do echo $k; sleep 0.25; done) > f & $TB -count f "s + topic);
    // The tool is the last command, so this is its status and not the background writer's. EXPECT
    // lets the checks below run and show the terminal's bytes even when this one fails.
    EXPECT_EQ(result.status, 0);
    // Searched for rather than compared whole, because the topic's records and whatever the
    // console itself sends share this text with the messages. The count proves that all eight
    // lines were read.
    EXPECT_NE(result.error_text.find("8 sigs counted"), std::string::npos) << result.error_text;
    EXPECT_NE(result.error_text.find("8 8"), std::string::npos) << result.error_text;
    // The tool's name, which opens its messages in the tables above, may not occur at all. Since
    // error_text keeps every byte sent and not the final screen, text drawn and later erased would
    // still be found here.
    EXPECT_EQ(result.error_text.find("topic_builder"), std::string::npos) << result.error_text;
  }
}

}  // namespace
