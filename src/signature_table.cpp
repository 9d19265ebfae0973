#include "signature_table.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "byte_scan.h"
#include "file_io.h"
#include "mapping_guard.h"
#include "workers.h"

byte_block& byte_block::operator=(byte_block&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    region_size_ = other.region_size_;
    mapped_ = other.mapped_;
  }
  return *this;
}

byte_block::~byte_block() { release(); }

void byte_block::release() {
  if (data_ == nullptr) return;
  if (mapped_) {
    unguard_mapping();
    munmap(data_, region_size_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
}

namespace {

failure cannot_hold(const signature_table& table) {
  return out_of_memory("signature file", table.path);
}

/// Large blocks are touched all over; huge pages spare most of their page
/// faults and TLB misses.
void advise_huge_pages(void* block, std::size_t size) {
#ifdef MADV_HUGEPAGE
  static constexpr std::uintptr_t huge_page = std::uintptr_t{2} * 1024 * 1024;
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t start = (address + huge_page - 1) & ~(huge_page - 1);
  const std::uintptr_t end = (address + size) & ~(huge_page - 1);
  if (end > start)
    madvise(static_cast<char*>(block) + (start - address), end - start, MADV_HUGEPAGE);
#else
  (void)block;
  (void)size;
#endif
}

/// Maps a regular file of size bytes, with zero pages after it for the
/// padding. Mapping saves copying the file and zeroing memory for it; the
/// run guards against the file shrinking under the mapping.
bool map_file(int fd, std::uint64_t size, byte_block& block) {
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t region = (size + scan_padding + page - 1) / page * page;
  void* base = mmap(nullptr, region, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return false;
  if (mmap(base, size, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
    munmap(base, region);
    return false;
  }
  block = byte_block(static_cast<char*>(base), region, true);
  return true;
}

/// Reads fd to its end into memory; size_hint, when known, saves growing.
outcome read_whole(int fd, const signature_table& table, std::uint64_t size_hint,
                   std::size_t block_size, byte_block& block, std::uint64_t& size) {
  // One byte more than the hint, so the read that meets the end needs no
  // growing.
  std::size_t capacity = size_hint > 0 ? size_hint + 1 : std::size_t{1024} * 1024;
  std::unique_ptr<char, free_deleter> bytes(
      static_cast<char*>(std::malloc(capacity + scan_padding)));
  if (!bytes) return cannot_hold(table);
  advise_huge_pages(bytes.get(), capacity);
  size = 0;
  for (;;) {
    if (size == capacity) {
      void* larger = std::realloc(bytes.get(), capacity * 2 + scan_padding);
      if (larger == nullptr) return cannot_hold(table);
      static_cast<void>(bytes.release());
      bytes.reset(static_cast<char*>(larger));
      capacity *= 2;
    }
    const std::size_t wanted = std::min(capacity - size, block_size);
    const ssize_t got = read_fully(fd, bytes.get() + size, wanted);
    if (got < 0) return signature_read_failure(table, errno);
    if (got == 0) break;
    size += static_cast<std::uint64_t>(got);
  }
  std::memset(bytes.get() + size, 0, scan_padding);
  block = byte_block(bytes.release(), 0, false);
  return std::nullopt;
}

std::uint64_t chunk_count(std::uint64_t size, std::uint64_t chunk_size) {
  return (size + chunk_size - 1) / chunk_size;
}

/// Counts the line feeds of each chunk of a file that can be read again with
/// pread, and reads its last byte. ended_early tells that the file held
/// fewer bytes than its size said.
outcome count_by_reading(int fd, signature_table& table, std::size_t block_size, bool& ended_early,
                         char& last_byte) {
  std::atomic<int> error_number{0};
  std::atomic<bool> short_read{false};
  for_each_piece(table.chunk_newlines.size(), [&](std::uint64_t chunk) {
    if (error_number != 0 || short_read) return;
    std::unique_ptr<char[]> block(new (std::nothrow) char[block_size]);
    if (!block) {
      error_number = ENOMEM;
      return;
    }
    const byte_range range = chunk_range(table, chunk);
    std::uint64_t newlines = 0;
    switch (read_range(
        fd, block.get(), block_size, range.start, range.end,
        [&](const char* bytes, std::size_t size) { newlines += count_newlines(bytes, size); })) {
      case range_read::complete:
        table.chunk_newlines[chunk] = static_cast<std::uint32_t>(newlines);
        return;
      case range_read::failed:
        error_number = errno;
        return;
      case range_read::ended_early:
        short_read = true;
        return;
    }
  });
  if (error_number == ENOMEM) return cannot_hold(table);
  if (error_number != 0) return signature_read_failure(table, error_number);
  ended_early = short_read;
  if (ended_early) return std::nullopt;
  const ssize_t got = pread_fully(fd, &last_byte, 1, table.size - 1);
  if (got < 0) return signature_read_failure(table, errno);
  ended_early = got == 0;
  return std::nullopt;
}

void count_in_memory(signature_table& table) {
  const char* bytes = table.bytes.data();
  for_each_piece(table.chunk_newlines.size(), [&](std::uint64_t chunk) {
    const byte_range range = chunk_range(table, chunk);
    table.chunk_newlines[chunk] = static_cast<std::uint32_t>(
        count_newlines(bytes + range.start, static_cast<std::size_t>(range.end - range.start)));
  });
}

/// Fills line_starts, each chunk on its own, from the counts before it.
bool index_line_starts(signature_table& table) {
  // A lookup skips about 32 bytes: short lines take little room for their
  // starts, long ones need no skipping.
  const std::uint64_t average = table.size / std::max<std::uint64_t>(table.count, 1);
  while (table.stride_shift < 6 && (average << table.stride_shift) < 32) ++table.stride_shift;
  const std::uint64_t groups =
      ((table.count + (std::uint64_t{1} << table.stride_shift) - 1) >> table.stride_shift) + 1;
  void* starts = std::malloc(groups * sizeof(std::uint64_t));
  if (starts == nullptr) return false;
  advise_huge_pages(starts, groups * sizeof(std::uint64_t));
  table.line_starts.reset(static_cast<std::uint64_t*>(starts));
  table.line_starts.get()[0] = 0;

  std::vector<std::uint64_t> newlines_before(table.chunk_newlines.size());
  for (std::size_t chunk = 1; chunk < newlines_before.size(); ++chunk)
    newlines_before[chunk] = newlines_before[chunk - 1] + table.chunk_newlines[chunk - 1];

  const std::uint64_t stride_mask = (std::uint64_t{1} << table.stride_shift) - 1;
  const char* bytes = table.bytes.data();
  std::uint64_t* line_starts = table.line_starts.get();
  for_each_piece(table.chunk_newlines.size(), [&](std::uint64_t chunk) {
    const byte_range range = chunk_range(table, chunk);
    std::uint64_t newlines = newlines_before[chunk];
    for (std::uint64_t block = range.start; block < range.end; block += 64) {
      for (std::uint64_t bits = newline_bits64(bytes + block, bytes + range.end); bits != 0;
           bits &= bits - 1) {
        // After line feed n starts line n + 1, stored when n is a multiple
        // of the stride (and that line exists).
        if ((++newlines & stride_mask) != 0 || newlines >= table.count) continue;
        line_starts[newlines >> table.stride_shift] =
            block + static_cast<std::uint64_t>(__builtin_ctzll(bits)) + 1;
      }
    }
  });
  return true;
}

}  // namespace

outcome load_signatures(int fd, const std::string& path, load_mode mode, signature_table& table,
                        std::size_t block_size, std::uint64_t chunk_size) {
  table.path = path;
  table.chunk_size = chunk_size;
  struct stat status {};
  if (fstat(fd, &status) != 0) return signature_read_failure(table, errno);
  table.regular_file = S_ISREG(status.st_mode);
  table.status_before = status;
  // A descriptor handed over part-way through a file is read on from where
  // it stands, as a stream is.
  const off_t offset = table.regular_file ? lseek(fd, 0, SEEK_CUR) : -1;
  const bool sized = offset == 0 && status.st_size > 0;
  const std::uint64_t size_hint = offset >= 0 && status.st_size > offset
                                      ? static_cast<std::uint64_t>(status.st_size - offset)
                                      : 0;
  if (sized) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  char last_byte = '\n';
  bool counted = false;
  if (sized && mode == load_mode::count_if_rereadable) {
    table.contents = table_contents::counts_only;
    table.size = size_hint;
    try {
      table.chunk_newlines.assign(chunk_count(table.size, chunk_size), 0);
    } catch (const std::bad_alloc&) {
      return cannot_hold(table);
    }
    bool ended_early = false;
    if (outcome failed = count_by_reading(fd, table, block_size, ended_early, last_byte))
      return failed;
    // Nothing is written yet: a file shorter than its size said (those of
    // /sys) is read whole instead, as a pipe is.
    counted = !ended_early;
    if (!counted) table.contents = table_contents::every_byte;
  }
  if (!counted) {
    if (sized && map_file(fd, size_hint, table.bytes)) {
      table.size = size_hint;
      guard_mapping(
          table.bytes.data(), table.size,
          message_line(signature_file_changed(table, "it was truncated or could not be read")));
    } else if (outcome failed =
                   read_whole(fd, table, size_hint, block_size, table.bytes, table.size)) {
      return failed;
    }
    try {
      table.chunk_newlines.assign(chunk_count(table.size, chunk_size), 0);
    } catch (const std::bad_alloc&) {
      return cannot_hold(table);
    }
    count_in_memory(table);
    if (table.size > 0) last_byte = table.bytes.data()[table.size - 1];
  }
  std::uint64_t newlines = 0;
  for (const std::uint32_t chunk : table.chunk_newlines) newlines += chunk;
  table.count = newlines + (table.size > 0 && last_byte != '\n' ? 1 : 0);

  if (mode == load_mode::lookup && !index_line_starts(table)) return cannot_hold(table);
  return std::nullopt;
}

failure signature_read_failure(const signature_table& table, int error_number) {
  return system_failure("cannot read signature file", table.path, error_number);
}

failure signature_file_changed(const signature_table& table, const char* reason) {
  return failure{"signature file changed while being read", table.path, reason};
}

outcome confirm_signatures_unchanged(const signature_table& table, int fd) {
  if (!table.regular_file) return std::nullopt;
  struct stat status {};
  if (fstat(fd, &status) != 0) return signature_read_failure(table, errno);
  if (!same_file_state(table.status_before, status))
    return signature_file_changed(table, "its size or times changed during the run");
  return std::nullopt;
}
