// A mapped file that fails under the tool ends the run with a message.
#pragma once

#include <cstddef>
#include <string_view>

/// From now on, a read of [start, start + size) that faults (the file was
/// truncated, or its storage could not be read) writes message, one line
/// with its line feed, to standard error and ends the process with status
/// 2. Faults elsewhere keep their default action. One range is guarded at a
/// time.
void guard_mapping(const void* start, std::size_t size, std::string_view message);

/// Stops guarding the range, before it is unmapped.
void unguard_mapping();
