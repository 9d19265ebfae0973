// Signatures loaded through odd read-block and chunk sizes, from a regular
// file and from a pipe, give the entries of a plain split at line feeds, in
// both modes.

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "counting/all_records.h"
#include "inputs/index_cutter.h"
#include "output/topic_sink.h"
#include "selection/one_pass_selection.h"
#include "selection/selected_records.h"
#include "signatures/signature_table.h"

namespace {

/// One of a few files kept for every run, emptied and filled with bytes.
int file_holding(int which, const std::string& bytes) {
  static int files[3] = {memfd_create("signatures", 0), memfd_create("index", 0),
                         memfd_create("topic", 0)};
  const int fd = files[which];
  if (fd < 0 || ftruncate(fd, 0) != 0 ||
      pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
      lseek(fd, 0, SEEK_SET) != 0)
    std::abort();
  return fd;
}

std::string contents(int fd) {
  std::string bytes;
  char block[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t got; (got = read(fd, block, sizeof block)) > 0;) bytes.append(block, got);
  return bytes;
}

/// The shares of the table: room for any input, or for two reads and a
/// byte, past which a stream is copied and a file left for one pass.
constexpr std::uint64_t ample_share = platform::no_limit;
std::uint64_t small_share(std::size_t block_size) { return 2 * block_size + 1; }

/// Loads bytes in mode from a regular file, or from a pipe, within share,
/// and writes them with the index (selection, by lookups or in one pass,
/// as the way they were read asks) or without (every record).
std::string load_and_write(const std::string& bytes, bool through_pipe, load_mode mode,
                           std::uint64_t share, std::size_t block_size, std::uint64_t chunk_size,
                           const std::string* index_text) {
  int signature_fd;
  if (through_pipe) {
    int ends[2];
    // The pipe holds at least 64 KiB; longer inputs are left to the file.
    if (pipe(ends) != 0 ||
        write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      std::abort();
    close(ends[1]);
    signature_fd = ends[0];
  } else {
    signature_fd = file_holding(0, bytes);
  }
  // The kept files are lent for the run, not closed with it.
  platform::file signatures(signature_fd);
  platform::file topic_file(file_holding(2, ""));
  const int index_fd = file_holding(1, index_text != nullptr ? *index_text : "");
  std::string written;
  {
    signature_table table;
    if (load_signatures(signatures, "s", mode, {share, share}, table, block_size, chunk_size))
      std::abort();
    topic_sink topic(topic_file, "topic");
    if (index_text != nullptr) {
      // The cutter owns what it reads: a descriptor of its own.
      index_cutter index(platform::file(dup(index_fd)), "i", block_size, block_size);
      if (selected_in_one_pass(table.way)) {
        gathered_records gathered;
        const sort_shares sorts{std::uint64_t{4} << 20, std::uint64_t{4} << 20};
        if (select_in_one_pass(table, signatures, index, sorts, gathered, block_size) ||
            write_gathered_records(table, signatures, gathered, topic))
          std::abort();
      } else {
        std::optional<notice> stop_notice;
        if (write_selected_records(table, index, topic, stop_notice)) std::abort();
      }
    } else if (write_all_records(table, signatures, topic, block_size)) {
      std::abort();
    }
  }
  if (!through_pipe) static_cast<void>(signatures.release());
  return contents(static_cast<int>(topic_file.release()));
}

}  // namespace

// Threads cost more than a small input's work under the sanitizers: one
// processor makes every piece run on the calling thread. The unit tests run
// the same inputs' orderings on several threads.
// Parallel fuzzing jobs spread over the allowed processors by process id.
// Done at the first input, not at start-up, which a -jobs controller also
// runs and would pass its one processor on to every job.
void run_on_one_processor() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  int pick = getpid() % CPU_COUNT(&allowed);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed) || pick-- > 0) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
    return;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool pinned = (run_on_one_processor(), true);
  static_cast<void>(pinned);
  if (size < 2 || size > 60000) return 0;
  const std::size_t block_size = 1 + data[0] % 128;
  const std::uint64_t chunk_size = 1 + data[1] % 200;
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::vector<std::string> lines;
  for (std::size_t start = 0; start < bytes.size();) {
    std::size_t end = bytes.find('\n', start);
    end = end == std::string::npos ? bytes.size() : end + 1;
    lines.push_back(bytes.substr(start, end - start));
    start = end;
  }
  std::string every_record;
  for (std::size_t k = 0; k < lines.size(); ++k)
    every_record += std::to_string(k + 1) + " " + lines[k];
  // Every number from the last down, then the first again.
  std::string index_text;
  std::string selected;
  for (std::size_t k = lines.size(); k >= 1; --k) {
    index_text += std::to_string(k) + "\n";
    selected += std::to_string(k) + " " + lines[k - 1];
    // A last line without a line feed gets one before the next record.
    if (selected.back() != '\n' && k > 1) selected += '\n';
  }
  if (!lines.empty()) {
    index_text += "1";
    if (selected.back() != '\n') selected += '\n';
    selected += "1 " + lines[0];
  }

  // Every way of reading: what a table too large to hold for lookups
  // leaves unread is written by selection only.
  for (const bool through_pipe : {false, true}) {
    for (const load_mode mode : {load_mode::lookup, load_mode::count_if_rereadable}) {
      if (load_and_write(bytes, through_pipe, mode, ample_share, block_size, chunk_size, nullptr) !=
          every_record)
        std::abort();
    }
    if (load_and_write(bytes, through_pipe, load_mode::count_if_rereadable, small_share(block_size),
                       block_size, chunk_size, nullptr) != every_record)
      std::abort();
    for (const std::uint64_t share : {ample_share, small_share(block_size)}) {
      if (load_and_write(bytes, through_pipe, load_mode::lookup, share, block_size, chunk_size,
                         &index_text) != selected)
        std::abort();
    }
  }
  return 0;
}
