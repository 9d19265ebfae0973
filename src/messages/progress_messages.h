// The words of the progress line: what each activity is called, and the
// words beside its figures, in their long and short forms.
#pragma once

#include <cstddef>
#include <iterator>

namespace progress_words {

/// Before the line, while the terminal is wide enough.
inline constexpr const char* tool_name = "topic_builder: ";
/// What each activity is called, in the order of progress::activity.
inline constexpr const char* doings[] = {"", "reading the signature file", "sorting the index",
                                         "sorting the records", "writing the topic"};
/// Between the bytes done and the whole.
inline constexpr const char* of_total = " of ";
/// After the share of the index read, in the long form.
inline constexpr const char* of_the_index = " of the index";
/// Where a read of the index waits, in the long and the short form.
inline constexpr const char* waiting_for_the_index = "waiting for the index";
inline constexpr const char* waiting = "waiting";
/// The binary units of bytes, from one byte up.
inline constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
inline constexpr std::size_t unit_count = std::size(units);

}  // namespace progress_words
