// Runs the built binary on real files and compares exit status, standard
// error and the topic file byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "run_tool.h"
#include "temp_dir.h"

using namespace std::string_literals;

namespace {

// Expected on standard error, with exit status 1, when there are too few arguments or too many;
// with too many it follows the line that names the first extra one. The whole text is compared, so
// a change of wording in the tool needs the same change here.
const std::string usage =
    "usage: {input indices or -count} {input signatures} {output topicfile}\n";
// Three signatures, each ended by a line feed. Read from its start, it makes 1 to 3 valid index
// numbers, while 0, 4, 7 and 9 name nothing. Cases in which an input must stay untouched also
// compare the file s with this text afterwards.
const std::string abc = "alpha\nbeta\ngamma\n";

// Carries no state of its own: a tool_case brings the files, the command and the expected results.
// Five suites below instantiate it, one for each area: selection, counting, descriptors, usage
// errors and failures.
class tool : public testing::TestWithParam<tool_case> {};

// The five suites share this one body, and the same expected_as value goes with each row, so the
// expected texts of all rows must be given in the same form.
TEST_P(tool, writes_exact_topic_and_messages) {
  expect_tool_case(GetParam(), expected_as::linux_writes);
}

/// The notice of reading i stopped at item on line, after records written;
/// read, where not empty, the numbers read of the item.
std::string stop_at(const std::string& item, int line, const std::string& records,
                    const std::string& read = "") {
  return "topic_builder: index read up to an item that is not a number: i: line " +
         std::to_string(line) + ", \"" + item + "\"" +
         (read.empty() ? "" : " (read as " + read + ")") + ", " + records + " written\n";
}

// Holds twelve lines, l1 to l12, whatever its name says. Cases that use it therefore expect 12
// signatures counted and can select by a two-digit number: 12 gives the record "12 l12".
const std::string nine_lines = "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10\nl11\nl12\n";

INSTANTIATE_TEST_SUITE_P(
    selection, tool,
    testing::Values(
        tool_case{"traced_run",
                  {{"s", abc}, {"i", "3\n1\n"}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\n",
                  "3 gamma\n1 alpha\n"},
        tool_case{"repeats_kept_in_order",
                  {{"s", abc}, {"i", "3\n1\n3\n"}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\n",
                  "3 gamma\n1 alpha\n3 gamma\n"},
        tool_case{"zeros_and_plus_sign_print_plainly",
                  {{"s", nine_lines}, {"i", "007\n+2\n"}},
                  "$TB i s out",
                  0,
                  "12 sigs counted\n",
                  "7 l7\n2 l2\n"},
        tool_case{"every_white_space_separates",
                  {{"s", abc}, {"i", " 2 3\t1\r\n2\v3\f1"}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\n",
                  "2 beta\n3 gamma\n1 alpha\n2 beta\n3 gamma\n1 alpha\n"},
        // Reading ends at an item that is not a number, and says so last.
        tool_case{"lone_trailer_ends_and_is_told",
                  {{"s", abc}, {"i", "1\nx\n2\n"}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\n" + stop_at("x", 2, "1 record"),
                  "1 alpha\n"},
        tool_case{"header_line_ends_before_any_record",
                  {{"s", abc}, {"i", "line numbers\n2\n1\n"}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\n" + stop_at("line", 1, "0 records"),
                  ""},
        tool_case{"grep_line_number_gives_one_record",
                  {{"s", nine_lines}, {"i", "12:foo\n3:bar\n"}},
                  "$TB i s out",
                  0,
                  "12 sigs counted\n" + stop_at("12:foo", 1, "1 record", "12"),
                  "12 l12\n"},
        tool_case{"letter_o_typed_for_zero",
                  {{"s", nine_lines}, {"i", "2\n1O\n3\n"}},
                  "$TB i s out",
                  0,
                  "12 sigs counted\n" + stop_at("1O", 2, "2 records", "1"),
                  "2 l2\n1 l1\n"},
        tool_case{"digits_then_letters",
                  {{"s", nine_lines}, {"i", "12abc\n1\n"}},
                  "$TB i s out",
                  0,
                  "12 sigs counted\n" + stop_at("12abc", 1, "1 record", "12"),
                  "12 l12\n"},
        // The item is shown whole, as typed, with the numbers read of it,
        // from a file, a pipe or UTF-16.
        tool_case{"item_of_several_numbers_is_shown_whole",
                  {{"s", nine_lines}, {"i", "1,2,3\n2+3x\n"}},
                  "$TB i s out; tail -n 1 i | $TB /dev/stdin s out2; cat out2 >>out",
                  0,
                  "12 sigs counted\n" + stop_at("1,2,3", 1, "1 record", "1") +
                      "12 sigs counted\ntopic_builder: index read up to an item that is not a "
                      "number: /dev/stdin: line 1, \"2+3x\" (read as 2, 3), 2 records written\n",
                  "1 l1\n2 l2\n3 l3\n"},
        tool_case{"item_from_a_pipe_is_shown_whole",
                  {{"s", nine_lines}},
                  "printf \"2\\n1O\\n3\\n\" | $TB /dev/stdin s out",
                  0,
                  "12 sigs counted\ntopic_builder: index read up to an item that is not a number: "
                  "/dev/stdin: line 2, \"1O\" (read as 1), 2 records written\n",
                  "2 l2\n1 l1\n"},
        tool_case{"item_in_utf16_is_shown_whole",
                  {{"s", nine_lines},
                   {"i", std::string("\xFF\xFE"
                                     "2\0\n\0"
                                     "1\0O\0",
                                     10)}},
                  "$TB i s out",
                  0,
                  "12 sigs counted\n" + stop_at("1O", 2, "2 records", "1"),
                  "2 l2\n1 l1\n"},
        // No byte that is not in the index: UTF-16 characters as they are,
        // a pair of surrogates too, and one that reorders text escaped as
        // in UTF-8; from a pipe, what arrived, never cut inside a
        // character, and marked where the item may go on.
        tool_case{"utf16_item_outside_ascii_is_shown_as_its_characters",
                  {{"s", abc},
                   {"i", std::string("\xff\xfe"
                                     "3\0\n\0\xe9\0=\0\x2e\x20\x3d\xd8\x00\xde\n\0",
                                     18)}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\n" + stop_at("\xc3\xa9=\\u{202e}\xf0\x9f\x98\x80", 2, "1 record"),
                  "3 gamma\n"},
        tool_case{"big_endian_utf16_item_outside_ascii",
                  {{"s", abc},
                   {"i", std::string("\xfe\xff\0"
                                     "2\0 \x20\xac",
                                     8)}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\n" + stop_at("\xe2\x82\xac", 1, "1 record"),
                  "2 beta\n"},
        tool_case{"piped_item_is_never_cut_inside_a_character",
                  {{"s", abc}},
                  "{ printf \"2 \\303\\251\\303\"; for k in $(seq 200); do [ -s out ] && break; "
                  "sleep 0.05; done; printf \"\\251 1\"; } | $TB /dev/stdin s out; "
                  "exit ${PIPESTATUS[1]}",
                  0,
                  "3 sigs counted\ntopic_builder: index read up to an item that is not a number: "
                  "/dev/stdin: line 1, \"\xc3\xa9...\", 1 record written\n",
                  "2 beta\n"},
        tool_case{"piped_item_that_ended_is_shown_whole",
                  {{"s", abc}},
                  "printf \"2 \\303\\251\\303\\251 1\" | $TB /dev/stdin s out",
                  0,
                  "3 sigs counted\ntopic_builder: index read up to an item that is not a number: "
                  "/dev/stdin: line 1, \"\xc3\xa9\xc3\xa9\", 1 record written\n",
                  "2 beta\n"},
        tool_case{"lone_minus_ends",
                  {{"s", abc}, {"i", "1\n-\n2\n"}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\n" + stop_at("-", 2, "1 record"),
                  "1 alpha\n"},
        // A sign is no number, the last byte of the index too, from a file,
        // a pipe or in UTF-16.
        tool_case{"lone_minus_at_the_end_is_told",
                  {{"s", abc}, {"i", "1\n-"}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\n" + stop_at("-", 2, "1 record"),
                  "1 alpha\n"},
        tool_case{"lone_plus_at_the_end_is_told",
                  {{"s", abc}, {"i", "2 +"}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\n" + stop_at("+", 1, "1 record"),
                  "2 beta\n"},
        tool_case{"lone_sign_at_the_end_of_a_pipe_is_told",
                  {{"s", abc}},
                  "printf \"1\\n-\" | $TB /dev/stdin s out",
                  0,
                  "3 sigs counted\ntopic_builder: index read up to an item that is not a number: "
                  "/dev/stdin: line 2, \"-\", 1 record written\n",
                  "1 alpha\n"},
        tool_case{"lone_sign_at_the_end_of_utf16_is_told",
                  {{"s", abc},
                   {"i", std::string("\xFF\xFE"
                                     "3\0 \0-\0",
                                     8)}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\n" + stop_at("-", 1, "1 record"),
                  "3 gamma\n"},
        // TOPIC_BUILDER_STRICT=1 makes the stop a failure, told as before; the
        // end of the index is none, and any other value changes nothing.
        tool_case{"strict_stop_fails_and_keeps_the_records_before",
                  {{"s", abc}, {"i", "1\nx\n2\n"}},
                  "TOPIC_BUILDER_STRICT=1 $TB i s out",
                  2,
                  "3 sigs counted\n" + stop_at("x", 2, "1 record"),
                  "1 alpha\n"},
        tool_case{"strict_lone_sign_at_the_end_fails",
                  {{"s", abc}, {"i", "2 +"}},
                  "TOPIC_BUILDER_STRICT=1 $TB i s out",
                  2,
                  "3 sigs counted\n" + stop_at("+", 1, "1 record"),
                  "2 beta\n"},
        tool_case{"strict_stop_in_a_pipe_fails",
                  {{"s", abc}},
                  "printf \"3 1 end\" | TOPIC_BUILDER_STRICT=1 $TB /dev/stdin s out",
                  2,
                  "3 sigs counted\ntopic_builder: index read up to an item that is not a number: "
                  "/dev/stdin: line 1, \"end\", 2 records written\n",
                  "3 gamma\n1 alpha\n"},
        tool_case{"strict_stop_in_utf16_fails",
                  {{"s", abc},
                   {"i", std::string("\xFF\xFE"
                                     "3\0 \0x\0",
                                     8)}},
                  "TOPIC_BUILDER_STRICT=1 $TB i s out",
                  2,
                  "3 sigs counted\n" + stop_at("x", 1, "1 record"),
                  "3 gamma\n"},
        tool_case{"strict_end_of_the_index_is_no_stop",
                  {{"s", abc}, {"i", "3\n1\n \n"}},
                  "TOPIC_BUILDER_STRICT=1 $TB i s out",
                  0,
                  "3 sigs counted\n",
                  "3 gamma\n1 alpha\n"},
        tool_case{"strict_other_values_change_nothing",
                  {{"s", abc}, {"i", "1 x"}},
                  "TOPIC_BUILDER_STRICT=yes $TB i s out && TOPIC_BUILDER_STRICT= $TB i s out && "
                  "TOPIC_BUILDER_STRICT=\" 1\" $TB i s out",
                  0,
                  "3 sigs counted\n" + stop_at("x", 1, "1 record") + "3 sigs counted\n" +
                      stop_at("x", 1, "1 record") + "3 sigs counted\n" +
                      stop_at("x", 1, "1 record"),
                  "1 alpha\n"},
        // An item across the end of the index's first 64 KiB piece, its sign
        // the next piece's first byte, and one across its first 256 KiB read.
        tool_case{"item_across_two_pieces_is_shown_whole",
                  {{"s", abc}, {"i", "1" + std::string(65533, ' ') + ":3-4\n2\n"}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\n" + stop_at(":3-4", 1, "1 record"),
                  "1 alpha\n"},
        tool_case{"item_across_two_reads_is_shown_whole",
                  {{"s", abc}, {"i", "2" + std::string(262141, ' ') + "abcdef 1"}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\n" + stop_at("abcdef", 1, "1 record"),
                  "2 beta\n"},
        // 31 bytes, then a character of two cut at the 32nd: shown up to it.
        tool_case{"long_item_is_shown_cut_between_characters",
                  {{"s", abc}, {"i", "3 " + std::string(31, 'a') + "\xc3\xa9" + "bbb 1"}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\n" + stop_at(std::string(31, 'a') + "...", 1, "1 record"),
                  "3 gamma\n"},
        tool_case{"item_of_32_bytes_is_shown_whole",
                  {{"s", abc}, {"i", "\n3\n\n" + std::string(32, 'z')}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\n" + stop_at(std::string(32, 'z'), 4, "1 record"),
                  "3 gamma\n"},
        tool_case{"control_bytes_in_the_item_are_shown_escaped",
                  {{"s", abc}, {"i", "2 \x01\x7f\xff"}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\n" + stop_at("\\x01\\x7f\\xff", 1, "1 record"),
                  "2 beta\n"},
        // What a terminal hides, or uses to reorder text, is shown escaped;
        // other characters outside ASCII are kept.
        tool_case{"invisible_and_reordering_characters_in_the_item_are_shown_escaped",
                  {{"s", abc},
                   {"i",
                    "2 \xe2\x80\x8b"
                    "3\xe2\x81\xa9\xc3\xa9 1"}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\n" + stop_at("\\u{200b}3\\u{2069}\xc3\xa9", 1, "1 record"),
                  "2 beta\n"},
        tool_case{"index_path_is_shown_escaped",
                  {{"s", abc}},
                  "printf \"1 x\" >\"$(printf \"i\\nj\")\"; $TB \"$(printf \"i\\nj\")\" s out",
                  0,
                  "3 sigs counted\ntopic_builder: index read up to an item that is not a number: "
                  "i\\nj: line 1, \"x\", 1 record written\n",
                  "1 alpha\n"},
        tool_case{"a_number_past_the_count_is_no_stop_but_a_failure",
                  {{"s", abc}, {"i", "1 7 x"}},
                  "$TB i s out",
                  2,
                  "3 sigs counted\ntopic_builder: index number names no signature: 7: line 1 "
                  "of i, 3 signatures counted\n",
                  "1 alpha\n"},
        // Ctrl-Z ends a file only where text mode reads it: not here.
        tool_case{"control_z_trailer_ends_and_is_told",
                  {{"s", abc}, {"i", "1\r\n2\r\n\x1a"}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\n" + stop_at("\\x1a", 3, "2 records"),
                  "1 alpha\n2 beta\n"},
        tool_case{"empty_index", {{"s", abc}, {"i", ""}}, "$TB i s out", 0, "3 sigs counted\n", ""},
        tool_case{"white_space_index",
                  {{"s", abc}, {"i", " \n\t\r\n"}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\n",
                  ""},
        tool_case{"utf8_mark_before_the_index",
                  {{"s", abc},
                   {"i",
                    "\xEF\xBB\xBF"
                    "2\n3\n"}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\n",
                  "2 beta\n3 gamma\n"},
        tool_case{"utf16_index_with_its_mark",
                  {{"s", abc},
                   {"i", std::string("\xFF\xFE"
                                     "3\0\r\0\n\0"
                                     "1\0\r\0\n\0",
                                     14)}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\n",
                  "3 gamma\n1 alpha\n"},
        // The sender holds the pipe open: Ctrl-Z ends the run at once.
        tool_case{"control_z_in_a_piped_index_ends_at_once",
                  {{"s", abc}},
                  "timeout 3 $TB /dev/stdin s out < <(printf \"1\\n\\032\"; sleep 5)",
                  0,
                  "3 sigs counted\ntopic_builder: index read up to an item that is not a number: "
                  "/dev/stdin: line 2, \"\\x1a...\", 1 record written\n",
                  "1 alpha\n"},
        tool_case{"last_line_without_line_feed_ends_before_the_next_record",
                  {{"s", "a\nb"}, {"i", "2 1 2"}},
                  "$TB i s out",
                  0,
                  "2 sigs counted\n",
                  "2 b\n1 a\n2 b"},
        // Pieces of the index are cut at 64 KiB, the first here just after a
        // 2: the record before the next piece's first ends the same way.
        tool_case{"last_line_without_line_feed_ends_before_the_next_piece",
                  {{"s", "a\nb"}},
                  "(echo 1; for k in $(seq 20000); do echo 2; echo 1; done) >i; $TB i s out",
                  0,
                  "2 sigs counted\n",
                  [] {
                    std::string topic = "1 a\n";
                    for (int k = 0; k < 20'000; ++k) topic += "2 b\n1 a\n";
                    return topic;
                  }()},
        tool_case{"index_from_a_pipe",
                  {{"s", abc}},
                  "printf \"2\\n3\\n\" | $TB /dev/stdin s out",
                  0,
                  "3 sigs counted\n",
                  "2 beta\n3 gamma\n"},
        tool_case{"signatures_from_a_pipe",
                  {{"i", "3 1"}},
                  "printf \"alpha\\nbeta\\ngamma\\n\" | $TB i /dev/stdin out",
                  0,
                  "3 sigs counted\n",
                  "3 gamma\n1 alpha\n"},
        tool_case{"topic_into_a_pipe",
                  {{"s", abc}, {"i", "2"}},
                  "$TB i s /dev/stdout | cat >out",
                  0,
                  "3 sigs counted\n",
                  "2 beta\n"},
        tool_case{"process_substitution",
                  {{"s", abc}},
                  "$TB <(echo 3) <(cat s) out",
                  0,
                  "3 sigs counted\n",
                  "3 gamma\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the exact word -count selects this mode; ./-count is opened as an index. The
// bytes_pass_through input holds five line feeds, hence 5 signatures, its carriage returns, NULs
// and 0x1a kept. The count line goes out before the topic is emptied, so "kept" must survive where
// that line cannot be written. The first Python helper turns the -13 that subprocess reports for
// SIGPIPE into 128 + 13 = 141. The second hands on Python's ignored SIGPIPE, so the tool meets a
// failed write instead and exits with 2.
INSTANTIATE_TEST_SUITE_P(
    counting, tool,
    testing::Values(
        tool_case{"every_signature_in_order",
                  {{"s", abc}},
                  "$TB -count s out",
                  0,
                  "3 sigs counted\n",
                  "1 alpha\n2 beta\n3 gamma\n"},
        tool_case{"file_named_count_never_opened",
                  {{"s", abc}, {"-count", "2\n"}},
                  "$TB -count s out",
                  0,
                  "3 sigs counted\n",
                  "1 alpha\n2 beta\n3 gamma\n"},
        tool_case{"file_named_count_by_another_path",
                  {{"s", abc}, {"-count", "2\n"}},
                  "$TB ./-count s out",
                  0,
                  "3 sigs counted\n",
                  "2 beta\n"},
        tool_case{
            "empty_signature_file", {{"s", ""}}, "$TB -count s out", 0, "0 sigs counted\n", ""},
        tool_case{"blank_lines_are_signatures",
                  {{"s", "\n\n x \n"}},
                  "$TB -count s out",
                  0,
                  "3 sigs counted\n",
                  "1 \n2 \n3  x \n"},
        tool_case{"last_line_without_line_feed",
                  {{"s", "a\nb"}},
                  "$TB -count s out",
                  0,
                  "2 sigs counted\n",
                  "1 a\n2 b"},
        tool_case{"bytes_pass_through",
                  {{"s",
                    "a\r\nb\x1a"
                    "c\r\n\r\n"s +
                        "d\0e\n\0\n"s}},
                  "$TB -count s out",
                  0,
                  "5 sigs counted\n",
                  "1 a\r\n2 b\x1a"
                  "c\r\n3 \r\n4 d\0e\n5 \0\n"s},
        tool_case{"signatures_from_a_pipe",
                  {},
                  "printf \"a\\nb\" | $TB -count /dev/stdin out",
                  0,
                  "2 sigs counted\n",
                  "1 a\n2 b"},
        tool_case{"topic_to_dev_null",
                  {{"s", abc}},
                  "$TB -count s /dev/null",
                  0,
                  "3 sigs counted\n",
                  "<missing>"},
        tool_case{"closed_standard_error_keeps_the_count_out_of_the_topic",
                  {{"s", abc}},
                  "$TB -count s out <&- 2>&-",
                  0,
                  "",
                  "1 alpha\n2 beta\n3 gamma\n"},
        tool_case{"count_line_unread_leaves_the_old_topic",
                  {{"s", abc}, {"out", "kept"}},
                  "python3 -c \"import os, subprocess, sys; unread, end = os.pipe(); "
                  "os.close(unread); status = subprocess.call(sys.argv[1:], stderr=end); "
                  "sys.exit(128 - status if status < 0 else status)\" $TB -count s out",
                  141,
                  "",
                  "kept"},
        // A standard error that cannot be written fails the run before the
        // topic is emptied, as a reader gone away does by SIGPIPE.
        tool_case{"count_line_on_a_full_device_leaves_the_old_topic",
                  {{"s", abc}, {"out", "kept"}},
                  "$TB -count s out 2>/dev/full",
                  2,
                  "",
                  "kept"},
        tool_case{"count_line_of_selection_on_a_full_device",
                  {{"s", abc}, {"i", "2\n"}, {"out", "kept"}},
                  "$TB i s out 2>/dev/full",
                  2,
                  "",
                  "kept"},
        tool_case{"count_line_unread_with_sigpipe_ignored",
                  {{"s", abc}, {"out", "kept"}},
                  "python3 -c \"import os, subprocess, sys; unread, end = os.pipe(); "
                  "os.close(unread); sys.exit(subprocess.call(sys.argv[1:], stderr=end, "
                  "restore_signals=False))\" $TB -count s out",
                  2,
                  "",
                  "kept"},
        tool_case{"usage_on_a_full_device", {}, "$TB -count s 2>/dev/full", 2, "", "<missing>"},
        // Emptied while the line starts are indexed, and before any record.
        tool_case{"selection_replaces_a_longer_old_topic",
                  {{"s", abc}, {"i", "3 1"}, {"out", "an old topic, longer than the records\n"}},
                  "$TB i s out",
                  0,
                  "3 sigs counted\n",
                  "3 gamma\n1 alpha\n"},
        tool_case{"topic_emptied_even_when_nothing_is_written",
                  {{"s", ""}, {"out", "old\n"}},
                  "$TB -count s out",
                  0,
                  "0 sigs counted\n",
                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

// /dev/stdin, /dev/stdout, /dev/stderr and /dev/fd/N are the descriptors
// the caller set up, used from where they stand and never emptied.
INSTANTIATE_TEST_SUITE_P(
    descriptors, tool,
    testing::Values(
        tool_case{"stdout_appended_keeps_what_was_there",
                  {{"s", abc}, {"log", "keep\n"}},
                  "$TB -count s /dev/stdout >>log",
                  0,
                  "3 sigs counted\n",
                  "keep\n1 alpha\n2 beta\n3 gamma\n",
                  "log"},
        tool_case{"stdout_between_other_writers",
                  {{"s", abc}},
                  "{ echo h; $TB -count s /dev/stdout; echo footer; } >out",
                  0,
                  "3 sigs counted\n",
                  "h\n1 alpha\n2 beta\n3 gamma\nfooter\n"},
        tool_case{"stdout_shared_with_stderr_keeps_every_line",
                  {{"s", abc}, {"i", "2\n9\n"}},
                  "$TB i s /dev/stdout >log 2>&1",
                  2,
                  "",
                  "3 sigs counted\n2 beta\ntopic_builder: index number names no signature: 9: "
                  "line 2 of i, 3 signatures counted\n",
                  "log"},
        tool_case{"other_spellings_of_stdout_are_stdout",
                  {{"s", abc}},
                  "{ echo h; $TB -count s /dev//stdout; $TB -count s /proc/self/fd/1; } >out",
                  0,
                  "3 sigs counted\n3 sigs counted\n",
                  "h\n1 alpha\n2 beta\n3 gamma\n1 alpha\n2 beta\n3 gamma\n"},
        tool_case{"stdout_spelled_with_dot_dot",
                  {{"s", abc}},
                  "{ echo h; $TB -count s /dev/../dev/stdout; echo t; } >out",
                  0,
                  "3 sigs counted\n",
                  "h\n1 alpha\n2 beta\n3 gamma\nt\n"},
        tool_case{"stdout_spelled_through_thread_self",
                  {{"s", abc}},
                  "{ echo h; $TB -count s /proc/thread-self/fd/1; echo t; } >out",
                  0,
                  "3 sigs counted\n",
                  "h\n1 alpha\n2 beta\n3 gamma\nt\n"},
        tool_case{"stdout_spelled_by_a_symbolic_link",
                  {{"s", abc}},
                  "ln -s /dev/stdout link; { echo h; $TB -count s link; echo t; } >out",
                  0,
                  "3 sigs counted\n",
                  "h\n1 alpha\n2 beta\n3 gamma\nt\n"},
        tool_case{"stdout_spelled_from_inside_dev",
                  {{"s", abc}},
                  "{ echo h; cd /dev && $TB -count \"$OLDPWD/s\" stdout; echo t; } >out",
                  0,
                  "3 sigs counted\n",
                  "h\n1 alpha\n2 beta\n3 gamma\nt\n"},
        tool_case{"fd_path_appended",
                  {{"s", abc}, {"log", "keep\n"}},
                  "$TB -count s /dev/fd/3 3>>log",
                  0,
                  "3 sigs counted\n",
                  "keep\n1 alpha\n2 beta\n3 gamma\n",
                  "log"},
        tool_case{"stdin_read_from_where_it_stands",
                  {{"s", abc}},
                  "{ read -r skipped; $TB -count /dev/stdin out; } <s",
                  0,
                  "2 sigs counted\n",
                  "1 beta\n2 gamma\n"},
        tool_case{"stdin_selected_from_where_it_stands",
                  {{"s", abc}, {"i", "2 1"}},
                  "{ read -r skipped; $TB i /dev/stdin out; } <s",
                  0,
                  "2 sigs counted\n",
                  "2 gamma\n1 beta\n"},
        tool_case{"stdin_left_at_its_end_in_count_mode",
                  {},
                  "seq 100000 >s; { $TB -count /dev/stdin out; cat >rest; } <s",
                  0,
                  "100000 sigs counted\n",
                  "",
                  "rest"},
        tool_case{"stdin_left_at_its_end_in_selection",
                  {{"s", abc}, {"i", "2 1"}},
                  "{ $TB i /dev/stdin out; cat >>out; } <s",
                  0,
                  "3 sigs counted\n",
                  "2 beta\n1 alpha\n"},
        tool_case{"stdout_on_a_socket",
                  {{"s", abc}},
                  "python3 -c \"import socket, subprocess, sys; ours, theirs = "
                  "socket.socketpair(); tool = subprocess.Popen(sys.argv[1:], stdout=theirs); "
                  "theirs.close(); sys.stdout.buffer.write(ours.makefile(\\\"rb\\\").read()); "
                  "sys.exit(tool.wait())\" $TB -count s /dev/stdout >out",
                  0,
                  "3 sigs counted\n",
                  "1 alpha\n2 beta\n3 gamma\n"},
        tool_case{"closed_stdout_is_no_topic",
                  {{"s", abc}},
                  "$TB -count s /dev/stdout >&-",
                  2,
                  "topic_builder: cannot open topic file: /dev/stdout: Bad file descriptor\n",
                  "<missing>"},
        tool_case{"closed_stdin_is_no_signature_file",
                  {{"out", "kept"}},
                  "$TB -count /dev/stdin out <&-",
                  2,
                  "topic_builder: cannot open signature file: /dev/stdin: Bad file descriptor\n",
                  "kept"},
        tool_case{"fd_path_is_the_callers_not_the_tools",
                  {{"s", abc}, {"i", "1\n"}},
                  "$TB i /dev/fd/3 out",
                  2,
                  "topic_builder: cannot open signature file: /dev/fd/3: Bad file descriptor\n",
                  "<missing>"},
        // Claiming /dev/stdin duplicates it onto the lowest free descriptor
        // above 2: the number named next is still the caller's, closed.
        tool_case{"closed_fd_after_a_claimed_stream",
                  {{"s", abc}, {"i", "1\n"}},
                  "$TB /dev/stdin /dev/fd/3 out <i 3>&-",
                  2,
                  "topic_builder: cannot open signature file: /dev/fd/3: Bad file descriptor\n",
                  "<missing>"},
        tool_case{"closed_fd_after_a_claimed_stream_and_an_open_fd",
                  {{"s", abc}, {"i", "1\n"}},
                  "$TB /dev/stdin /dev/fd/4 out <i 3<s 4>&-",
                  2,
                  "topic_builder: cannot open signature file: /dev/fd/4: Bad file descriptor\n",
                  "<missing>"},
        tool_case{"closed_fd_as_topic_after_a_claimed_stream",
                  {{"s", abc}},
                  "$TB -count /dev/stdin /dev/fd/3 <>s 3>&-",
                  2,
                  "topic_builder: cannot open topic file: /dev/fd/3: Bad file descriptor\n",
                  abc,
                  "s"},
        tool_case{"read_only_descriptor_is_no_topic",
                  {{"s", abc}, {"out", "kept"}},
                  "$TB -count s /dev/stdin <out",
                  2,
                  "topic_builder: cannot open topic file: /dev/stdin: Bad file descriptor\n",
                  "kept"},
        tool_case{"stdout_onto_the_signature_file",
                  {{"s", abc}},
                  "$TB -count s /dev/stdout 1<>s",
                  2,
                  "topic_builder: topic file is an input: /dev/stdout: it is the signature file\n",
                  abc,
                  "s"}),
    [](const auto& info) { return std::string(info.param.name); });

// Wrong argument counts give status 1, against 2 for failures at run time, and must be refused
// before the topic is created or emptied. In the glob case the shell expands *.log, so the tool
// receives -count a.log b.log all.txt. Taking the first three would make b.log the topic and wipe
// it; the seventh field has b.log read back to show that it still holds "b\n".
INSTANTIATE_TEST_SUITE_P(
    usage_errors, tool,
    testing::Values(tool_case{"no_arguments", {}, "$TB", 1, usage, "<missing>"},
                    tool_case{"one_argument", {}, "$TB -count", 1, usage, "<missing>"},
                    tool_case{"two_arguments", {{"s", abc}}, "$TB -count s", 1, usage, "<missing>"},
                    tool_case{"arguments_after_the_third_refused",
                              {{"s", abc}},
                              "$TB -count s out extra more",
                              1,
                              "topic_builder: unexpected argument: extra: only three arguments "
                              "are taken\n" +
                                  usage,
                              "<missing>"},
                    tool_case{"glob_that_adds_an_argument_leaves_every_input",
                              {{"a.log", "a\n"}, {"b.log", "b\n"}},
                              "$TB -count *.log all.txt",
                              1,
                              "topic_builder: unexpected argument: all.txt: only three "
                              "arguments are taken\n" +
                                  usage,
                              "b\n",
                              "b.log"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    failures, tool,
    testing::Values(
        tool_case{"missing_index_opens_nothing_else",
                  {{"s", abc}},
                  "$TB i s out",
                  2,
                  "topic_builder: cannot open index file: i: No such file or directory\n",
                  "<missing>"},
        tool_case{"count_in_other_case_is_an_index_path",
                  {{"s", abc}},
                  "$TB -Count s out",
                  2,
                  "topic_builder: cannot open index file: -Count: No such file or directory\n",
                  "<missing>"},
        tool_case{"count_with_trailing_blank_is_an_index_path",
                  {{"s", abc}},
                  "$TB \"-count \" s out",
                  2,
                  "topic_builder: cannot open index file: -count : No such file or directory\n",
                  "<missing>"},
        tool_case{"index_is_a_directory",
                  {{"s", abc}, {"out", "kept"}},
                  "mkdir d; $TB d s out",
                  2,
                  "topic_builder: cannot open index file: d: Is a directory\n",
                  "kept"},
        tool_case{"missing_signature_file_leaves_topic",
                  {{"out", "kept"}},
                  "$TB -count s out",
                  2,
                  "topic_builder: cannot open signature file: s: No such file or directory\n",
                  "kept"},
        tool_case{"signature_file_in_missing_folder",
                  {{"out", "kept"}},
                  "$TB -count no/s out",
                  2,
                  "topic_builder: cannot open signature file: no/s: No such file or directory\n",
                  "kept"},
        tool_case{"signature_file_is_a_directory",
                  {{"out", "kept"}},
                  "mkdir d; $TB -count d out",
                  2,
                  "topic_builder: cannot open signature file: d: Is a directory\n",
                  "kept"},
        tool_case{"topic_is_a_directory",
                  {{"s", abc}},
                  "mkdir out; $TB -count s out",
                  2,
                  "topic_builder: cannot open topic file: out: Is a directory\n",
                  abc,
                  "s"},
        tool_case{"topic_in_missing_folder",
                  {{"s", abc}},
                  "$TB -count s no/out",
                  2,
                  "topic_builder: cannot open topic file: no/out: No such file or directory\n",
                  "<missing>"},
        tool_case{"topic_is_the_signature_file",
                  {{"s", abc}},
                  "$TB -count s s",
                  2,
                  "topic_builder: topic file is an input: s: it is the signature file\n",
                  abc,
                  "s"},
        tool_case{"topic_is_a_hard_link_to_signatures",
                  {{"s", abc}},
                  "ln s out; $TB -count s out",
                  2,
                  "topic_builder: topic file is an input: out: it is the signature file\n",
                  abc},
        tool_case{"topic_is_a_symbolic_link_to_signatures",
                  {{"s", abc}},
                  "ln -s s link; $TB -count s link",
                  2,
                  "topic_builder: topic file is an input: link: it is the signature file\n",
                  abc,
                  "s"},
        tool_case{"topic_is_the_index_file",
                  {{"s", abc}, {"out", "1\n"}},
                  "$TB out s out",
                  2,
                  "topic_builder: topic file is an input: out: it is the index file\n",
                  "1\n"},
        tool_case{"topic_is_the_signature_file_through_stdout",
                  {{"s", abc}},
                  "$TB -count s /dev/stdout >>s",
                  2,
                  "topic_builder: topic file is an input: /dev/stdout: it is the signature file\n",
                  abc,
                  "s"},
        tool_case{"topic_is_the_signature_fifo",
                  {},
                  "mkfifo f; timeout 10 $TB -count f f",
                  2,
                  "topic_builder: topic file is an input: f: it is the signature file\n",
                  "<missing>"},
        tool_case{"topic_is_the_index_fifo_without_a_writer",
                  {{"s", abc}},
                  "mkfifo f; timeout 10 $TB f s f",
                  2,
                  "topic_builder: topic file is an input: f: it is the index file\n",
                  "<missing>"},
        tool_case{"topic_is_the_index_fifo",
                  {{"s", abc}},
                  "mkfifo f; timeout 10 $TB /dev/stdin s f <>f",
                  2,
                  "topic_builder: topic file is an input: f: it is the index file\n",
                  "<missing>"},
        tool_case{"topic_is_the_signature_pipe_read_and_written",
                  {},
                  "mkfifo f; timeout 10 $TB -count /dev/stdin /dev/stdin <>f",
                  2,
                  "topic_builder: topic file is an input: /dev/stdin: it is the signature file\n",
                  "<missing>"},
        tool_case{"unreadable_signatures_leave_the_old_topic",
                  {{"out", "kept"}},
                  "$TB -count /proc/self/mem out",
                  2,
                  "topic_builder: cannot read signature file: /proc/self/mem: Input/output error\n",
                  "kept"},
        tool_case{"line_feed_in_a_path_is_shown_escaped",
                  {},
                  "$TB -count \"$(printf \"no\\nfile\")\" out",
                  2,
                  "topic_builder: cannot open signature file: no\\nfile: No such file or "
                  "directory\n",
                  "<missing>"},
        tool_case{"invisible_and_reordering_characters_in_a_path_are_shown_escaped",
                  {},
                  "$TB -count \"$(printf \"\\302\\205\\342\\200\\256\\357\\273\\277"
                  "\\330\\234\\342\\200\\216\\342\\201\\240\\342\\200\\215\\303\\251\")\" out",
                  2,
                  "topic_builder: cannot open signature file: "
                  "\\u{85}\\u{202e}\\u{feff}\\u{61c}\\u{200e}\\u{2060}\\u{200d}\xc3\xa9: No such "
                  "file or directory\n",
                  "<missing>"},
        tool_case{"stray_byte_in_a_path_is_shown_escaped",
                  {},
                  "$TB -count \"$(printf \"no\\377file\")\" out",
                  2,
                  "topic_builder: cannot open signature file: no\\xfffile: No such file or "
                  "directory\n",
                  "<missing>"},
        tool_case{"full_disk",
                  {{"s", abc}},
                  "$TB -count s /dev/full",
                  2,
                  "3 sigs counted\ntopic_builder: cannot write topic file: /dev/full: No space "
                  "left on device\n",
                  "<missing>"},
        tool_case{"full_disk_in_selection",
                  {{"s", abc}, {"i", "1 2"}},
                  "$TB i s /dev/full",
                  2,
                  "3 sigs counted\ntopic_builder: cannot write topic file: /dev/full: No space "
                  "left on device\n",
                  "<missing>"},
        tool_case{"zero_names_no_signature",
                  {{"s", abc}, {"i", "2\n1\n\n0\n3\n"}},
                  "$TB i s out",
                  2,
                  "3 sigs counted\ntopic_builder: index number names no signature: 0: line 4 "
                  "of i, 3 signatures counted\n",
                  "2 beta\n1 alpha\n"},
        // Shown as typed, though the tool keeps fewer of its digits.
        tool_case{"long_run_of_zeros_names_no_signature",
                  {{"s", abc}, {"i", "1 " + std::string(100, '0')}},
                  "$TB i s out",
                  2,
                  "3 sigs counted\ntopic_builder: index number names no signature: \"" +
                      std::string(32, '0') +
                      "...\" (read as 0): line 1 of i, 3 signatures counted\n",
                  "1 alpha\n"},
        tool_case{"negative_names_no_signature",
                  {{"s", abc}, {"i", "1 -2"}},
                  "$TB i s out",
                  2,
                  "3 sigs counted\ntopic_builder: index number names no signature: -2: line 1 "
                  "of i, 3 signatures counted\n",
                  "1 alpha\n"},
        tool_case{"number_past_the_count",
                  {{"s", abc}, {"i", "3\n4\n1\n"}},
                  "$TB i s out",
                  2,
                  "3 sigs counted\ntopic_builder: index number names no signature: 4: line 2 "
                  "of i, 3 signatures counted\n",
                  "3 gamma\n"},
        tool_case{"number_past_64_bits",
                  {{"s", abc}, {"i", "1\n+00099999999999999999999\n"}},
                  "$TB i s out",
                  2,
                  "3 sigs counted\ntopic_builder: index number names no signature: "
                  "\"+00099999999999999999999\" (read as 99999999999999999999): line 2 of i, 3 "
                  "signatures counted\n",
                  "1 alpha\n"},
        // A number that names no signature is shown as typed, where that
        // is not as it prints, from a file, a pipe or UTF-16.
        tool_case{"hex_number_is_shown_as_typed",
                  {{"s", abc}, {"i", "2 0x3"}},
                  "$TB i s out",
                  2,
                  "3 sigs counted\ntopic_builder: index number names no signature: \"0x3\" "
                  "(read as 0): line 1 of i, 3 signatures counted\n",
                  "2 beta\n"},
        tool_case{"number_past_the_count_from_a_pipe_is_shown_as_typed",
                  {{"s", abc}},
                  "printf \"1 +004\\n\" | $TB /dev/stdin s out",
                  2,
                  "3 sigs counted\ntopic_builder: index number names no signature: \"+004\" "
                  "(read as 4): line 1 of /dev/stdin, 3 signatures counted\n",
                  "1 alpha\n"},
        tool_case{"number_in_utf16_is_shown_as_typed",
                  {{"s", abc},
                   {"i", std::string("\xFF\xFE"
                                     "1\0 \0"
                                     "5\0x\0",
                                     10)}},
                  "$TB i s out",
                  2,
                  "3 sigs counted\ntopic_builder: index number names no signature: \"5x\" "
                  "(read as 5): line 1 of i, 3 signatures counted\n",
                  "1 alpha\n"},
        tool_case{"one_signature_counted_is_singular",
                  {{"s", "a\n"}, {"i", "1 2"}},
                  "$TB i s out",
                  2,
                  "1 sigs counted\ntopic_builder: index number names no signature: 2: line 1 "
                  "of i, 1 signature counted\n",
                  "1 a\n"},
        tool_case{"number_in_empty_signature_file",
                  {{"s", ""}, {"i", "1"}},
                  "$TB i s out",
                  2,
                  "0 sigs counted\ntopic_builder: index number names no signature: 1: line 1 "
                  "of i, 0 signatures counted\n",
                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

/// count lines "line<k>\n" for k from 1, the last one without a line feed
/// when open_end is set.
std::string numbered_lines(std::size_t count, bool open_end) {
  // Line k carries its own number, so a record built from the wrong line shows at once: record 7
  // must read "7 line7".
  std::string bytes;
  for (std::size_t k = 1; k <= count; ++k) bytes += "line" + std::to_string(k) + "\n";
  // Removes the line feed of the last line only; the number of lines stays count. open_end calls
  // for a count of at least 1, since there must be a byte to remove.
  if (open_end) bytes.pop_back();
  return bytes;
}

// Works out the topic of count mode from the signatures, apart from the tool's own code. Numbers
// start at 1 and each line keeps its line feed, so a last line without one gives a last record
// without one. Empty input gives an empty topic.
std::string count_topic(const std::string& signatures) {
  std::string topic;
  std::size_t number = 1;
  for (std::size_t start = 0; start < signatures.size(); ++number) {
    std::size_t end = signatures.find('\n', start);
    // end is one past the line feed, so the copy below includes it, or the end of the text when
    // none is left. For "a\nb" the first round takes bytes 0 and 1 as "1 a\n" and the second takes
    // byte 2 as "2 b".
    end = end == std::string::npos ? signatures.size() : end + 1;
    topic += std::to_string(number) + " " + signatures.substr(start, end - start);
    // end lies past start in each round, so the loop advances even over a blank line, which is its
    // line feed alone.
    start = end;
  }
  return topic;
}

// Runs both modes, each from a regular file and through a pipe, on more than 2^20 lines. A pipe
// cannot be sized or read a second time, so the tool has to reach the same result by other means.
TEST(large_input, more_lines_than_a_fixed_table_holds) {
  temp_dir dir;
  // 1'049'576 lines, which is 1'000 past 2^20.
  const std::size_t count = 1'048'576 + 1'000;
  // The last line is left open, so the end of the topic is checked without a line feed as well.
  const std::string signatures = numbered_lines(count, true);
  write_file(dir.file("s"), signatures);
  // Selects the first line past 2^20, then the one at 2^20, then the last. The order steps
  // backwards once, so records that came out in file order would fail the comparison.
  write_file(dir.file("i"), "1048577\n1048576\n" + std::to_string(count) + "\n");
  // Both modes print the same count line, so one text serves all four runs.
  const std::string counted = std::to_string(count) + " sigs counted\n";

  EXPECT_EQ(run_in(dir, "$TB -count s out").error_text, as_reported(counted));
  EXPECT_EQ(read_file(dir.file("out")), as_written(count_topic(signatures)));
  // Runs in the same folder and so writes over the topic of the run before; that topic has to be
  // compared before this command starts.
  EXPECT_EQ(run_in(dir, "cat s | $TB -count /dev/stdin out").error_text, as_reported(counted));
  EXPECT_EQ(read_file(dir.file("out")), as_written(count_topic(signatures)));

  // Only the last record lacks a line feed, because signature 1049576 is the open last line and
  // nothing follows it. The two before it end with their own.
  const std::string selected = "1048577 line1048577\n1048576 line1048576\n" +
                               std::to_string(count) + " line" + std::to_string(count);
  // The index is the same for both commands; only the way the signatures arrive differs, as a
  // regular file or through cat.
  for (const char* command : {"$TB i s out", "cat s | $TB i /dev/stdin out"}) {
    EXPECT_EQ(run_in(dir, command).error_text, as_reported(counted)) << command;
    EXPECT_EQ(read_file(dir.file("out")), as_written(selected)) << command;
  }
}

// Puts a line far longer than its neighbours between two short ones. If it were split, the count
// would exceed 3 and "last" would no longer be signature 3.
TEST(large_input, a_five_mebibyte_line_is_one_signature) {
  temp_dir dir;
  // 5 * 1024 * 1024 = 5'242'880 bytes of x, then the line feed that ends the signature.
  const std::string long_line = std::string(5 * 1024 * 1024, 'x') + "\n";
  const std::string signatures = "first\n" + long_line + "last\n";
  write_file(dir.file("s"), signatures);
  // Selects in reverse, so the long record stands between the two short ones in the topic again,
  // but after the one that follows it in the file.
  write_file(dir.file("i"), "3 2 1");
  const std::string expected = "1 first\n2 " + long_line + "3 last\n";

  for (const char* command : {"$TB -count s out", "cat s | $TB -count /dev/stdin out"}) {
    // The result is kept so that status and error text come from one and the same run; the topic
    // is read from the folder afterwards.
    const run_result result = run_in(dir, command);
    EXPECT_EQ(result.status, 0) << command;
    EXPECT_EQ(result.error_text, as_reported("3 sigs counted\n")) << command;
    EXPECT_EQ(read_file(dir.file("out")), as_written(expected)) << command;
  }
  // Selection reads the same signature file, and the long line must again come through whole.
  EXPECT_EQ(run_in(dir, "$TB i s out").status, 0);
  EXPECT_EQ(read_file(dir.file("out")), as_written("3 last\n2 " + long_line + "1 first\n"));
}

TEST(large_input, index_in_pieces_or_through_a_pipe_gives_what_it_calls_for) {
  // A regular index is cut into pieces at white space and parsed on several
  // threads; a pipe is read as it comes. Both must give the records and the
  // message the index calls for, whatever the white space, the numbers'
  // forms, a number longer than a piece, and where the stopping item falls.
  temp_dir dir;
  write_file(dir.file("s"), numbered_lines(5000, false));
  std::mt19937 random(5);
  const char* spaces[] = {" ", "\n", "\t", "\r\n", "\n\n\n", "  \v\f "};
  // The stopping item stands in the middle, with pieces after it; the
  // records of the numbers before it and after it, as the case builds them.
  std::string index;
  std::string after_the_stop;
  std::string records_before;
  std::string records_after;
  const auto record = [](std::uint64_t number) {
    return std::to_string(number) + " line" + std::to_string(number) + "\n";
  };
  for (int k = 0; k < 60'000; ++k) {
    std::string& part = k < 45'000 ? index : after_the_stop;
    std::string& records = k < 45'000 ? records_before : records_after;
    const auto number = 1 + random() % 5000;
    const unsigned form = random() % 16;
    part += form == 0   ? "+" + std::to_string(number)
            : form == 1 ? "000" + std::to_string(number)
                        : std::to_string(number);
    part += spaces[random() % 6];
    records += record(number);
    if (k == 30'000) {
      part += std::string(40'000, '0') + "7\n";  // longer than a piece
      records += record(7);
    }
  }
  // The stop's line in the index: the line feeds before it, and one.
  const std::string stop_line = std::to_string(1 + std::count(index.begin(), index.end(), '\n'));
  const std::string counted = "5000 sigs counted\n";
  struct stop_case {
    std::string stop;
    int status;
    std::string error_text;  // the index named i
    std::string topic;
  };
  // The notice of a stop at item, shown as given, after the records
  // before it and more.
  const auto told = [&](const std::string& item, std::ptrdiff_t more) {
    return counted + "topic_builder: index read up to an item that is not a number: i: line " +
           stop_line + ", " + item + ", " +
           std::to_string(std::count(records_before.begin(), records_before.end(), '\n') + more) +
           " records written\n";
  };
  // Nothing after a stop is written; 12abc is read as 12, then a stop.
  const stop_case stops[] = {
      {"", 0, counted, records_before + records_after},
      {"x 1 2", 0, told("\"x\"", 0), records_before},
      {"9999\n3", 2,
       counted + "topic_builder: index number names no signature: 9999: line " + stop_line +
           " of i, 5000 signatures counted\n",
       records_before},
      {"-\n4", 0, told("\"-\"", 0), records_before},
      {"12abc", 0, told("\"12abc\" (read as 12)", 1), records_before + record(12)}};
  for (const stop_case& row : stops) {
    write_file(dir.file("i"), index + row.stop + " " + after_the_stop);
    // cat dies by SIGPIPE when the tool stops reading early; the tool's
    // status is the one compared.
    for (const char* command :
         {"$TB i s out", "cat i | $TB /dev/stdin s out; exit ${PIPESTATUS[1]}"}) {
      const bool piped = command[0] == 'c';
      std::string error_text = row.error_text;
      if (const std::size_t at = error_text.find(" of i,"); piped && at != std::string::npos)
        error_text.replace(at + 4, 1, "/dev/stdin");
      if (const std::size_t at = error_text.find("number: i:"); piped && at != std::string::npos)
        error_text.replace(at + 8, 1, "/dev/stdin");
      const run_result result = run_in(dir, command);
      EXPECT_EQ(result.status, row.status) << row.stop << ": " << command;
      EXPECT_EQ(result.error_text, as_reported(error_text)) << row.stop << ": " << command;
      EXPECT_TRUE(read_file(dir.file("out")) == as_written(row.topic))
          << "another topic: " << row.stop << ": " << command;
    }
  }
}

// The topic would take some 3.4 million bytes, so writing fails while much of it is still to come.
// The workers must then wind down and give one message, not one for each failed write.
TEST(large_input, full_disk_with_a_large_output) {
  temp_dir dir;
  write_file(dir.file("s"), numbered_lines(200'000, false));
  const run_result result = run_in(dir, "$TB -count s /dev/full");
  EXPECT_EQ(result.status, 2);
  // The count line comes first because counting succeeded; the failure shows only once records are
  // written.
  EXPECT_EQ(result.error_text,
            as_reported("200000 sigs counted\ntopic_builder: cannot write topic file: /dev/full: "
                        "No space left on device\n"));
}

/// Selection of every 997th line of signatures, last first, and its topic.
std::pair<std::string, std::string> sparse_selection(const std::string& signatures) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < signatures.size();) {
    const std::size_t end = std::min(signatures.find('\n', start), signatures.size() - 1) + 1;
    lines.push_back(signatures.substr(start, end - start));
    start = end;
  }
  std::string index;
  std::string topic;
  for (std::size_t number = lines.size(); number >= 1; number = number > 997 ? number - 997 : 0) {
    index += std::to_string(number) + "\n";
    topic += std::to_string(number) + " " + lines[number - 1];
  }
  return {index, topic};
}

/// Runs a command with bash -o pipefail in a fresh memory cgroup of 48 MiB,
/// 32 MiB of which a process of its own holds meanwhile; the command's peak
/// resident KiB go to peak. Exits 77 where no memory cgroup can be made (not
/// root, or no memory controller).
const char* const in_a_crowded_cgroup = R"script(
[ "$(id -u)" = 0 ] || exit 77
if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  group=/sys/fs/cgroup/topic_builder_crowded.$$ limit=memory.max
elif [ -d /sys/fs/cgroup/memory ]; then
  group=/sys/fs/cgroup/memory/topic_builder_crowded.$$ limit=memory.limit_in_bytes
else
  exit 77
fi
mkdir "$group" 2>/dev/null || exit 77
holder=
trap '[ -z "$holder" ] || kill "$holder"; wait; rmdir "$group"' EXIT
echo $((48 << 20)) >"$group/$limit" 2>/dev/null || exit 77
[ ! -f "$group/memory.swap.max" ] || echo 0 >"$group/memory.swap.max"
# dd writes once its whole block is read, and holds it while the reader
# takes one byte and no more.
rm -f held
sh -c "echo \$\$ >$group/cgroup.procs; exec dd if=/dev/zero bs=32M count=1 status=none" |
  { head -c 1 >/dev/null; : >held; exec sleep 600; } &
holder=$!
for _ in $(seq 600); do [ ! -f held ] || break; sleep 0.1; done
[ -f held ] || { echo "the holder took no memory in 60 s" >&2; exit 1; }
/usr/bin/time -f %M -o peak bash -o pipefail -c "echo \$\$ >$group/cgroup.procs; $1"
)script";

TEST(memory_limit, a_crowded_cgroup_gives_the_whole_topic_within_the_room_left) {
  // Streams of some 60 MB through a cgroup in which another process holds
  // 32 of its 48 MiB: the run keeps to the 16 MiB left. The topic goes to
  // a pipe, and the holder may be killed: on cgroup v1 the dirty pages of
  // the stream's copy and of a topic file can fill the cgroup faster than
  // they are written back (seen under load), whatever the tool holds.
  temp_dir dir;
  if (run_in(dir, "[ -x /usr/bin/time ]").status != 0)
    GTEST_SKIP() << "/usr/bin/time not found: install the Debian package time";
  write_file(dir.file("run"), in_a_crowded_cgroup);
  ASSERT_EQ(run_in(dir,
                   "seq 5000000 | sed s/^/line/ >s && awk \"{ print NR, \\$0 }\" s >count && "
                   "seq 5000000 -997 1 >i && awk \"{ print \\$0, \\\"line\\\" \\$0 }\" i >i.topic")
                .status,
            0);
  for (const auto& [first, topic] : {std::pair{"-count", "count"}, {"i", "i.topic"}}) {
    SCOPED_TRACE(first);
    const run_result result =
        run_in(dir, std::string("mkdir -p tmp; bash run \"cat s | TMPDIR=tmp $PLAIN_TB ") + first +
                        " /dev/stdin /dev/stdout | cmp - " + topic + "\"");
    if (result.status == 77) GTEST_SKIP() << "needs root and a memory cgroup";
    EXPECT_EQ(result.status, 0) << "the tool failed, or another topic";
    EXPECT_EQ(result.error_text, "5000000 sigs counted\n");
    EXPECT_LE(std::stol(read_file(dir.file("peak"))), 16 * 1024) << "peak resident KiB";
  }
}

/// Whether a line of an strace -y trace calls call on the file shown as
/// file.
bool traced(const std::string& trace, const std::string& call, const std::string& file) {
  for (std::size_t start = 0; start < trace.size();) {
    const std::size_t end = std::min(trace.find('\n', start), trace.size());
    const std::string line = trace.substr(start, end - start);
    if (line.find(call) != std::string::npos && line.find(file) != std::string::npos) return true;
    start = end + 1;
  }
  return false;
}

/// The bytes that pread64 calls of a strace -f -y trace read from files
/// whose path starts with path, calls cut in two by another thread's
/// included.
std::uint64_t bytes_read_at_offsets(const std::string& trace, const std::string& path) {
  std::uint64_t bytes = 0;
  std::set<std::string> waiting;  // threads whose call on such a file is unfinished
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const std::string thread = line.substr(0, line.find(' '));
    const bool on_path =
        line.find("pread64(") != std::string::npos && line.find("<" + path) != std::string::npos;
    if (on_path && line.find("<unfinished ...>") != std::string::npos) {
      waiting.insert(thread);
      continue;
    }
    const bool resumed = line.find("<... pread64 resumed>") != std::string::npos;
    if (!on_path && !(resumed && waiting.erase(thread) > 0)) continue;
    const std::size_t result = line.rfind(") = ");
    if (result != std::string::npos) bytes += std::stoull(line.substr(result + 4));
  }
  return bytes;
}

TEST(memory_limit, the_way_the_signatures_are_read_follows_the_room_under_strace) {
  temp_dir dir;
  if (run_in(dir, "command -v strace >/dev/null").status != 0)
    GTEST_SKIP() << "strace not found: install the Debian package strace";
  // 20 MB of signatures: held with room, past what an 80 MB address space
  // leaves.
  const std::string signatures = numbered_lines(2'000'000, false);
  write_file(dir.file("s"), signatures);
  const auto [index, selected] = sparse_selection(signatures);
  write_file(dir.file("i"), index);
  const std::string counted = count_topic(signatures);
  struct way_case {
    const char* name;
    std::string command;
    const std::string& topic;
    bool file_mapped;
    bool file_read_at_offsets;
    bool stream_copied;
  };
  // A 32-bit x86 tool maps by mmap2.
  const std::string strace = "strace -f -qq -y -o trace -e trace=mmap,mmap2,pread64 $PLAIN_TB ";
  const way_case cases[] = {
      {"a file with room is mapped", strace + "i s out", selected, true, false, false},
      {"a file counted is read again at offsets", strace + "-count s out", counted, false, true,
       false},
      {"a file past the room is read in one pass", "ulimit -v 80000; " + strace + "i s out",
       selected, false, true, false},
      {"a stream with room is held", "cat s | TMPDIR=tmp " + strace + "-count /dev/stdin out",
       counted, false, false, false},
      {"a stream past the room is copied and read again",
       "cat s | (ulimit -v 80000; TMPDIR=tmp " + strace + "-count /dev/stdin out)", counted, false,
       false, true},
  };
  for (const way_case& c : cases) {
    SCOPED_TRACE(c.name);
    const run_result result = run_in(dir, "rm -rf tmp out trace; mkdir tmp; " + c.command);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.error_text, "2000000 sigs counted\n");
    EXPECT_TRUE(read_file(dir.file("out")) == c.topic) << "another topic";
    const std::string trace = read_file(dir.file("trace"));
    const std::string file = "<" + dir.file("s") + ">";
    EXPECT_EQ(traced(trace, "mmap(", file) || traced(trace, "mmap2(", file), c.file_mapped);
    EXPECT_EQ(traced(trace, "pread64(", file), c.file_read_at_offsets);
    EXPECT_EQ(trace.find("<" + dir.file("tmp") + "/") != std::string::npos, c.stream_copied);
    // Counted as it is copied: the copy is read once, to be written, and
    // the byte before each chunk, of 64 KiB at least.
    if (c.stream_copied) {
      const std::uint64_t size = read_file(dir.file("s")).size();
      const std::uint64_t read = bytes_read_at_offsets(trace, dir.file("tmp") + "/");
      EXPECT_GE(read, size);
      EXPECT_LE(read, size + size / (64 * 1024) + 1);
    }
  }
}

TEST(sink_way, an_old_topic_emptied_beside_the_first_pieces_leaves_only_the_new_records) {
  // The old topic, larger than the new one, is emptied while the first
  // pieces are built: none of its bytes stay, and none of the new ones go.
  temp_dir dir;
  const bool taskset = run_in(dir, "command -v taskset >/dev/null").status == 0;
  const std::string signatures = numbered_lines(300'000, false);
  write_file(dir.file("s"), signatures);
  const std::string counted = count_topic(signatures);
  for (const char* command :
       {"$TB -count s out", "taskset -c 0 $TB -count s out", "$TB -count s out 2>/dev/full"}) {
    if (!taskset && std::string(command).find("taskset") != std::string::npos) continue;
    SCOPED_TRACE(command);
    ASSERT_EQ(run_in(dir, "{ yes old topic || true; } | head -c 67108864 >out").status, 0);
    const run_result result = run_in(dir, command);
    if (std::string(command).find("/dev/full") != std::string::npos) {
      // No count line, no records: the old topic stays whole.
      EXPECT_NE(result.status, 0);
      EXPECT_EQ(read_file(dir.file("out")).size(), 67108864u);
      continue;
    }
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(read_file(dir.file("out")) == as_written(counted)) << "another topic";
  }
}

TEST(sink_way, written_in_order_on_one_processor_or_appended_to_under_strace) {
  // Where storing the records through a shared mapping pays (tmpfs, with
  // enough workers), a topic on one processor, or one that keeps what
  // was there, is written in order all the same.
  temp_dir dir;
  if (run_in(dir, "command -v strace >/dev/null && command -v taskset >/dev/null").status != 0)
    GTEST_SKIP() << "strace or taskset not found: install the Debian packages strace, util-linux";
  if (run_in(dir, "[ \"$(stat -f -c %T /dev/shm)\" = tmpfs ]").status != 0)
    GTEST_SKIP() << "no tmpfs at /dev/shm";
  const std::string signatures = numbered_lines(1'000'000, false);
  write_file(dir.file("s"), signatures);
  const std::string counted = count_topic(signatures);
  const std::string strace = "strace -f -qq -y -e trace=mmap -o trace $PLAIN_TB -count s ";
  struct sink_case {
    const char* name;
    std::string command;
    std::string topic;
  };
  const sink_case cases[] = {
      {"one processor", "taskset -c 0 " + strace + "$shm/out", counted},
      {"appended to", "echo kept >$shm/out && " + strace + "/dev/stdout >>$shm/out",
       "kept\n" + counted},
  };
  for (const sink_case& c : cases) {
    SCOPED_TRACE(c.name);
    const run_result result =
        run_in(dir, "shm=$(mktemp -d /dev/shm/topic_builder_test.XXXXXX) && { " + c.command +
                        "; status=$?; cp $shm/out out; echo \"<$shm/out>\" >shown; rm -rf $shm; "
                        "exit $status; }");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.error_text, "1000000 sigs counted\n");
    EXPECT_TRUE(read_file(dir.file("out")) == c.topic) << "another topic";
    std::string shown = read_file(dir.file("shown"));
    shown.pop_back();
    EXPECT_FALSE(traced(read_file(dir.file("trace")), "MAP_SHARED", shown)) << "mapped";
  }
}

TEST(sink_way, a_run_killed_while_it_stores_leaves_none_of_the_old_topic) {
  // On tmpfs with eight processors, count mode stores its records through
  // memory, in any order, into a file grown at once to their whole size.
  // Killed by a signal no handler sees (SIGKILL, the OOM killer) once its
  // first records are in, the run leaves them among zeros: the old topic,
  // as long as the records, was emptied first, so none of its bytes stay
  // to pass for records. 200 MB of 100-byte lines, so that the run is
  // still storing when killed.
  temp_dir dir;
  if (run_in(dir, "[ \"$(stat -f -c %T /dev/shm)\" = tmpfs ] && [ $(nproc) -ge 8 ]").status != 0)
    GTEST_SKIP() << "needs a tmpfs at /dev/shm and eight processors, to store through memory";
  write_file(dir.file("make"),
             "awk 'BEGIN { x = sprintf(\"%90s\", \"\"); gsub(/ /, \"x\", x); "
             "for (k = 1; k <= 2000000; k++) print x \" \" k }' >s && "
             "awk '{ print NR \" \" $0 }' s >all\n");
  ASSERT_EQ(run_in(dir, "bash make").status, 0);
  write_file(dir.file("run"),
             "shm=$(mktemp -d /dev/shm/topic_builder_test.XXXXXX) || exit 1\n"
             "head -c \"$(stat -c %s all)\" /dev/zero | tr '\\0' o >$shm/out\n"
             "\"$TB\" -count s $shm/out 2>/dev/null &\n"
             "{ while [ \"$(head -c 1 $shm/out)\" != 1 ] && kill -0 $!; do :; done; } 2>/dev/null\n"
             "kill -KILL $! 2>/dev/null; wait $!; status=$?\n"
             "cmp -s $shm/out all; whole=$?\n"
             "echo \"$status $whole $(tr -dc o <$shm/out | wc -c)\" >killed; rm -r $shm\n");
  // A run that ended before the kill is tried again, four times at most.
  int status = 0;
  int whole = 0;
  long long old_bytes = -1;
  for (int attempt = 0; attempt < 4 && (status != 128 + SIGKILL || whole == 0); ++attempt) {
    ASSERT_EQ(run_in(dir, "bash run 2>/dev/null").status, 0);
    std::istringstream(read_file(dir.file("killed"))) >> status >> whole >> old_bytes;
  }
  EXPECT_EQ(status, 128 + SIGKILL);
  EXPECT_NE(whole, 0) << "the run ended before the kill";
  EXPECT_EQ(old_bytes, 0) << "bytes of the old topic left among the records";
}

/// What a terminal of terminal_columns shows once sent bytes, its rows
/// joined by line feeds, without trailing spaces: a line feed starts the
/// next row, a carriage return goes back to the row's start, and a full row
/// wraps. Of the escape sequences (a Windows console under Wine writes its
/// own), ESC [ K clears to the row's end, ESC [ n C moves n columns on,
/// and ESC [ ? 25 h or l shows or hides the cursor; any other shows as
/// "<ESC>".
std::string final_screen(const std::string& bytes) {
  // Starts with one empty row, and rows are only ever added, so rows.back() is valid throughout.
  // Empty input therefore gives a single empty row, "\n".
  std::vector<std::string> rows(1);
  // The cursor's place in the last row. It may stand at terminal_columns, one past the last cell,
  // after a full row, and it may stand beyond the text that the row holds so far.
  std::size_t column = 0;
  const auto put = [&](char character) {
    // The wrap waits for the next character, so a row that is exactly full and then followed by a
    // line feed leaves no blank row behind it.
    if (column == terminal_columns) {
      rows.emplace_back();
      column = 0;
    }
    std::string& row = rows.back();
    // After a move to the right the cursor can be past the end of the row's text; the cells
    // skipped are filled with spaces.
    if (row.size() <= column) row.resize(column + 1, ' ');
    // Writes over what stood there, as a terminal does. "abc", a carriage return and "X" leave
    // "Xbc", and only ESC [ K then cuts the row to "X".
    row[column++] = character;
  };
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    if (bytes[at] == '\n') {
      rows.emplace_back();
      column = 0;
    } else if (bytes[at] == '\r') {
      // The text of the row stays, so a status line that is only returned from, and not cleared,
      // remains visible in the result.
      column = 0;
    } else if (bytes[at] == '\033') {
      // Finds the byte that ends the sequence: the first after ESC that is no bracket, question
      // mark or digit. For ESC [ 1 2 C that is the C, 4 bytes on, which makes a sequence of 5
      // bytes.
      const std::size_t end = bytes.find_first_not_of("[?0123456789", at + 1);
      // When the text ends inside a sequence, npos as the length takes all that is left.
      const std::string sequence = bytes.substr(at, end == std::string::npos ? end : end - at + 1);
      if (sequence == "\033[K") {
        // Taking the smaller of the two keeps a row that ends before the cursor from growing.
        rows.back().resize(std::min(rows.back().size(), column));
      } else if (sequence.size() > 3 && sequence.back() == 'C' && sequence[2] != '?') {
        // The length test above makes sure that a digit stands before the C, so stoul finds a
        // number in "12C" and stops at the letter. The move ends at the last column at the
        // furthest and does not wrap.
        column =
            std::min<std::size_t>(terminal_columns - 1, column + std::stoul(sequence.substr(2)));
      } else if (sequence != "\033[?25h" && sequence != "\033[?25l") {
        // Only the ESC byte is used up here; the bytes after it are then handled as ordinary text.
        // An unknown sequence thus stays visible and makes the comparison of screens fail instead
        // of vanishing.
        for (const char character : "<ESC>"s) put(character);
        continue;
      }
      // Steps to the last byte of the sequence; the ++at of the loop moves past it.
      at += sequence.size() - 1;
    } else {
      put(bytes[at]);
    }
  }
  std::string screen;
  // For a row of spaces or an empty one find_last_not_of gives npos, and npos + 1 wraps to 0, so
  // an empty row is added.
  for (const std::string& row : rows) screen += row.substr(0, row.find_last_not_of(' ') + 1) + "\n";
  return screen;
}

struct slow_case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  std::string feed;     // shell commands whose output is written into the FIFO f
  std::string command;  // the tool, reading f
  int status;
  std::string error_text;
  std::string topic;
  std::string drawn;            // what the status line starts with
  const char* needs = nullptr;  // a program the command runs, where it needs one
};

// googletest prints parameters through this operator; showing the name alone keeps topics of
// thousands of lines out of its output.
inline std::ostream& operator<<(std::ostream& out, const slow_case& c) { return out << c.name; }

// The values index standard_error_names, so the two lists must keep the same order and length.
enum class standard_error { terminal, file, pipe };

const char* const standard_error_names[] = {"on_a_terminal", "to_a_file", "to_a_pipe"};

inline std::ostream& operator<<(std::ostream& out, standard_error way) {
  return out << standard_error_names[static_cast<int>(way)];
}

// Pairs a slow_case with a way for standard error to go; the suite below forms each combination of
// the two.
class slow_run : public testing::TestWithParam<std::tuple<slow_case, standard_error>> {};

/// A run fed slowly through a FIFO, for some 2.5 s: on a terminal it draws
/// a status line, at most four times a second, and leaves the terminal
/// showing what standard error shows elsewhere; in a file or a pipe no
/// byte of it is written.
TEST_P(slow_run, draws_a_status_line_only_on_a_terminal) {
  const auto& [c, way] = GetParam();
  temp_dir dir;
  if (c.needs != nullptr && run_in(dir, "command -v "s + c.needs + " >/dev/null").status != 0)
    GTEST_SKIP() << c.needs << " not found: install the Debian package " << c.needs;
  for (const auto& [name, bytes] : c.files) write_file(dir.file(name), bytes);
  std::string command = "mkfifo f; (" + c.feed + ") > f & " + c.command;
  if (way == standard_error::pipe) command += " 2>&1 | cat >&2";
  const auto start = std::chrono::steady_clock::now();
  const run_result result =
      way == standard_error::terminal ? run_on_terminal(dir, command) : run_in(dir, command);
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(read_file(dir.file("out")), as_written(c.topic));
  if (way != standard_error::terminal) {
    EXPECT_EQ(result.error_text, as_reported(c.error_text));
    return;
  }
  EXPECT_EQ(final_screen(result.error_text), final_screen(as_reported(c.error_text)));
  // Every row reads the signatures before its count line: once told, that
  // step is not drawn again.
  const std::size_t counted = result.error_text.find(" counted");
  EXPECT_EQ(result.error_text.find("reading the signature file", counted), std::string::npos)
      << result.error_text;
  std::ptrdiff_t draws = 0;
  for (std::size_t at = result.error_text.find(c.drawn); at != std::string::npos;
       at = result.error_text.find(c.drawn, at + 1))
    ++draws;
  EXPECT_GE(draws, 1) << result.error_text;
  EXPECT_LE(draws, static_cast<std::ptrdiff_t>(4 * seconds.count()) + 1) << result.error_text;
}

// The topic of count mode for a stream that repeats the numbers 1 to lines, rounds times over.
// Record numbers run on while the text starts again: with 5000 lines a round, record 5001 reads
// "5001 1".
std::string counted_rounds(int rounds, int lines) {
  std::string topic;
  for (int number = 1; number <= rounds * lines; ++number)
    topic += std::to_string(number) + " " + std::to_string((number - 1) % lines + 1) + "\n";
  return topic;
}

// Gives the topic of a selection whose index repeats the same numbers in each round, as records
// are the same whenever their number comes back.
std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int k = 0; k < times; ++k) all += text;
  return all;
}

// Joins the name of the case and the way, as in selection_from_a_slow_index_to_a_pipe. Test names
// must be unique and may hold only letters, digits and underscores, so both parts have to keep to
// that.
std::string slow_run_name(const testing::TestParamInfo<slow_run::ParamType>& info) {
  return std::string(std::get<0>(info.param).name) + "_" +
         standard_error_names[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    terminal, slow_run,
    testing::Combine(
        testing::Values(
            slow_case{"count_mode_reading_a_slow_stream",
                      {},
                      "for k in $(seq 10); do seq 5000; sleep 0.25; done",
                      "$TB -count f out",
                      0,
                      "50000 sigs counted\n",
                      counted_rounds(10, 5000),
                      "topic_builder: reading the signature file: "},
            // The line drawn after the count line is erased at the end.
            slow_case{"selection_from_a_slow_index",
                      {{"s", abc}},
                      "for k in $(seq 10); do echo 3 1; sleep 0.25; done",
                      "$TB f s out",
                      0,
                      "3 sigs counted\n",
                      repeated("3 gamma\n1 alpha\n", 10),
                      "topic_builder: writing the topic: "},
            // A pipe that gives nothing is told as waited for, not as a
            // falling rate.
            slow_case{"selection_waiting_on_a_slow_index",
                      {{"s", abc}},
                      "echo 3; sleep 2.5; echo 1",
                      "$TB f s out",
                      0,
                      "3 sigs counted\n",
                      "3 gamma\n1 alpha\n",
                      ", waiting for the index"},
            // The step done is not drawn again after the count line, while
            // the topic is emptied (held up here for a second) before the
            // writing, nor by a draw under way as the step ends (each look
            // at the terminal's width held up too).
            slow_case{"selection_emptying_its_topic_slowly_under_strace",
                      {{"i", "3\n1\n"}},
                      "for k in $(seq 10); do seq 5000; sleep 0.25; done",
                      "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e trace=ftruncate,"
                      "ioctl -e inject=ftruncate:delay_exit=1000000:when=1 -e "
                      "inject=ioctl:delay_enter=120000 $TB i f out",
                      0,
                      "50000 sigs counted\n",
                      "3 3\n1 1\n",
                      "topic_builder: reading the signature file: ",
                      "strace"},
            // A message after the records erases it too.
            slow_case{"selection_from_a_slow_index_to_a_bad_number",
                      {{"s", abc}},
                      "for k in $(seq 10); do echo 1 2 3; sleep 0.25; done; echo 99",
                      "$TB f s out",
                      2,
                      "3 sigs counted\ntopic_builder: index number names no signature: 99: line "
                      "11 of f, 3 signatures counted\n",
                      repeated("1 alpha\n2 beta\n3 gamma\n", 10),
                      "topic_builder: writing the topic: "}),
        testing::Values(standard_error::terminal, standard_error::file, standard_error::pipe)),
    slow_run_name);

/// The lines drawn in error_text: what follows each carriage return, up to
/// the next escape sequence (the clearing to the row's end, or what a
/// Windows console under Wine writes around it) or line end.
std::vector<std::string> drawn_lines(const std::string& error_text) {
  std::vector<std::string> lines;
  for (std::size_t at = error_text.find('\r'); at != std::string::npos;
       at = error_text.find('\r', at + 1)) {
    const std::size_t end = error_text.find_first_of("\033\r\n", at + 1);
    if (end != std::string::npos && end > at + 1)
      lines.push_back(error_text.substr(at + 1, end - at - 1));
  }
  return lines;
}

/// Runs that draw for some 2 s: selection from a regular index into a topic
/// read only after 2 s tells the share of the index taken, and on a
/// terminal of 40 columns the line drops its words, never the figures'
/// units or the rate.
TEST(terminal, the_line_tells_the_share_of_the_index_and_keeps_its_figures_when_narrow) {
  struct narrow_case {
    int columns;
    std::string command;
    std::string count_line;
    std::string topic;
    std::string figures;  // what each line drawn holds
  };
  const std::string index = repeated("1\n", 200000);
  const std::string slow_topic =
      "mkfifo t; (exec 3<t; sleep 2; cat <&3 >out) & $TB i s t; ended=$?; wait; exit $ended";
  const narrow_case cases[] = {
      {80, slow_topic, "3 sigs counted\n", repeated("1 alpha\n", 200000), "% of the index, "},
      {40, slow_topic, "3 sigs counted\n", repeated("1 alpha\n", 200000), "%, "},
      {40, "mkfifo f; (for k in $(seq 10); do seq 5000; sleep 0.25; done) > f & $TB -count f out",
       "50000 sigs counted\n", counted_rounds(10, 5000), "B, "},
  };
  for (const narrow_case& c : cases) {
    SCOPED_TRACE(c.command + " on " + std::to_string(c.columns) + " columns");
    temp_dir dir;
    write_file(dir.file("s"), abc);
    write_file(dir.file("i"), index);
    const run_result result = run_on_terminal(
        dir, "stty -F /dev/stderr cols " + std::to_string(c.columns) + "; " + c.command);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(dir.file("out")), as_written(c.topic));
    EXPECT_EQ(final_screen(result.error_text), final_screen(as_reported(c.count_line)));
    const std::vector<std::string> lines = drawn_lines(result.error_text);
    ASSERT_FALSE(lines.empty()) << result.error_text;
    // A step drawn in its first quarter second has no rate yet, as the
    // writing after a slow read may be on a busy machine: every line with
    // a rate keeps it last, with the figures, and most lines have one.
    std::size_t with_rate = 0;
    for (const std::string& line : lines) {
      EXPECT_LE(line.size(), static_cast<std::size_t>(c.columns - 1)) << line;
      if (line.size() <= 3 || line.substr(line.size() - 3) != "B/s") continue;
      ++with_rate;
      EXPECT_NE(line.find(c.figures), std::string::npos) << line;
    }
    EXPECT_GT(2 * with_rate, lines.size()) << result.error_text;
  }
}

// The other side of the slow runs: input of three lines is done long before a status line is due,
// so the terminal must get the count line and nothing else.
TEST(terminal, a_run_shorter_than_a_second_sends_it_only_its_messages) {
  temp_dir dir;
  write_file(dir.file("s"), abc);
  const run_result result = run_on_terminal(dir, "$TB -count s out");
  EXPECT_EQ(result.status, 0);
  if (!testing_windows_build()) {
    // The terminal turns the line feed into a carriage return and a line feed. Outside a Windows
    // build the bytes are compared exactly, so even an invisible escape sequence would show here.
    EXPECT_EQ(result.error_text, "3 sigs counted\r\n");
  }
  EXPECT_EQ(final_screen(result.error_text), final_screen("3 sigs counted\n"));
  // A status line begins with this name, and the count line does not hold it. A line that was
  // drawn and then erased would leave the screen right, but would still be found here.
  EXPECT_EQ(result.error_text.find("topic_builder"), std::string::npos) << result.error_text;
}

/// SIGINT, SIGTERM and SIGHUP end a run that shows its status line as they
/// would end it without one, the line erased first: the terminal shows
/// what it showed before. env gives SIGINT its default action, which a job
/// in the background of a script ignores; a run not yet drawn when
/// signalled is tried again. Slowed, the plain tool with a write preloaded
/// that holds each line drawn 200 ms before it writes it and each erase
/// 300 ms after: the signal comes while a line is drawn, and no line may
/// land after the erase.
TEST(terminal, a_signal_that_ends_the_run_erases_its_status_line) {
  const std::string slow_drawing = TOPIC_BUILDER_SLOW_DRAWING;
  struct signal_case {
    const char* name;
    int number;
    bool slowed;
  };
  const signal_case cases[] = {{"INT", 2, false}, {"TERM", 15, false}, {"HUP", 1, false},
                               {"INT", 2, true},  {"TERM", 15, true},  {"HUP", 1, true}};
  for (const signal_case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.slowed ? ", slowed" : ""));
    if (c.slowed && slow_drawing.empty()) continue;  // a cross build: no preload for its tool
    temp_dir dir;
    const std::string tool =
        c.slowed ? "LD_PRELOAD=\"" + slow_drawing + "\" \"$PLAIN_TB\"" : "\"$TB\""s;
    const std::string command =
        "rm -f f out; mkfifo f; (for k in $(seq 40); do seq 5000; sleep 0.25; done) > f & "
        "env --default-signal=INT " +
        tool + " -count f out & sleep 2; kill -" + c.name + " $!; { wait $!; } 2>/dev/null";
    run_result result;
    for (int attempt = 0; attempt < 3; ++attempt) {
      result = run_on_terminal(dir, command);
      if (result.error_text.find("topic_builder: reading the signature file: ") !=
          std::string::npos)
        break;
    }
    EXPECT_NE(result.error_text.find("topic_builder: reading the signature file: "),
              std::string::npos)
        << "no status line was drawn";
    EXPECT_EQ(result.status, 128 + c.number);
    EXPECT_EQ(final_screen(result.error_text), final_screen("")) << result.error_text;
  }
}

// Ties the example files to the tool: a change of the output format fails here until the topics in
// the examples folder are changed with it.
TEST(shipped_example, readme_commands_give_the_documented_topics) {
  temp_dir dir;
  // The macro has to be a string literal, as it is joined to the path after it when compiled. The
  // examples are read where they stand, and only the topic goes to the temporary folder.
  const std::string examples = TOPIC_BUILDER_SOURCE_DIR "/examples/";
  const run_result counted = run_in(dir, "$TB -count " + examples + "signatures.txt out");
  EXPECT_EQ(counted.status, 0);
  EXPECT_EQ(read_file(dir.file("out")), as_written(read_file(examples + "count_topics.txt")));
  const run_result selected =
      run_in(dir, "$TB " + examples + "indices.txt " + examples + "signatures.txt out");
  EXPECT_EQ(selected.status, 0);
  // Both modes count the same signature file, so their standard error must be the same; a notice
  // about the index would make the two differ.
  EXPECT_EQ(counted.error_text, selected.error_text);
  EXPECT_EQ(read_file(dir.file("out")), as_written(read_file(examples + "selected_topics.txt")));
}

}  // namespace
