// Files for the unit tests, opened through the tool's own platform layer,
// and a pipe on each system.
#pragma once

#include <string>

#include "platform/platform.h"

/// The file at path, opened for reading; not open if it cannot be.
platform::file open_input(const std::string& path);
/// The file at path, created or emptied, opened for writing.
platform::file open_output(const std::string& path);
/// Whether a new file at path can be written through memory here; not
/// under an emulator that ignores the advice it needs, nor on Windows.
bool writes_through_memory(const std::string& path);
/// The two ends of a new pipe.
void make_pipe(platform::file& read_end, platform::file& write_end);
