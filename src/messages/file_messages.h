// The messages of the run's own files: the inputs it opens and reads, the
// topic it opens, empties, writes and closes, and standard error.
#pragma once

#include <string>
#include <string_view>

#include "messages/failure.h"

/// The names messages give the files, and what memory may run out holding.
inline constexpr char signature_file[] = "signature file";
inline constexpr char index_file[] = "index file";
inline constexpr char topic_file[] = "topic file";
/// The records built for the topic.
inline constexpr char topic_records[] = "topic records";
/// The arguments, held before any file is opened.
inline constexpr char arguments_held[] = "arguments";

/// "cannot <open, read, empty, write or close> <file>: <path>: <why>", the
/// reason the system's text for error, a platform::error_code.
failure cannot_open(std::string_view file, std::string path, int error);
failure cannot_read(std::string_view file, std::string path, int error);
failure cannot_empty(std::string_view file, std::string path, int error);
failure cannot_write(std::string_view file, std::string path, int error);
failure cannot_close(std::string_view file, std::string path, int error);

/// The topic file, at topic_path, was cut short by another program while
/// the run wrote it.
failure topic_cut_short(std::string topic_path);

/// The topic file, at topic_path, is the input named file.
failure topic_is_an_input(std::string topic_path, std::string_view file);
