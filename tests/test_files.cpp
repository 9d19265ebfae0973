/*
 * Wraps the platform layer's status-returning calls so that tests get open files directly; a
 * failed open for output or a failed pipe throws, while a failed open for input is left for the
 * caller to notice.
 */
#include "test_files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <stdexcept>

platform::file open_input(const std::string& path) {
  platform::file opened;
  static_cast<void>(platform::open_for_reading(path, opened));
  return opened;
}

platform::file open_output(const std::string& path) {
  platform::file opened;
  // The file is emptied only once it is open, and either step failing throws.
  if (platform::open_for_writing(path, opened) != 0 || platform::empty_file(opened) != 0)
    throw std::runtime_error("cannot open " + path);
  return opened;
}

bool writes_through_memory(const std::string& path) {
  const platform::file probe = open_output(path);
  platform::output_mapping mapping;
  // Leaves an emptied or new file at path. mapping is declared after probe, so it is destroyed
  // before the file it was given.
  return mapping.map(probe, 4096);
}

void make_pipe(platform::file& read_end, platform::file& write_end) {
#ifdef _WIN32
  HANDLE reading = nullptr;
  HANDLE writing = nullptr;
  if (!CreatePipe(&reading, &writing, nullptr, 0)) throw std::runtime_error("no pipe");
  read_end = platform::file(reinterpret_cast<std::intptr_t>(reading));
  write_end = platform::file(reinterpret_cast<std::intptr_t>(writing));
#else
  int ends[2];
  if (pipe(ends) != 0) throw std::runtime_error("no pipe");
  read_end = platform::file(ends[0]);
  write_end = platform::file(ends[1]);
#endif
}
