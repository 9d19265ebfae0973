#include "signature_table.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "byte_scan.h"
#include "file_io.h"
#include "workers.h"

namespace {

failure out_of_memory(const std::string& path) {
  return system_failure("cannot hold signature file", path, ENOMEM);
}

failure read_failure(const std::string& path, int error_number) {
  return system_failure("cannot read signature file", path, error_number);
}

failure file_changed(const std::string& path, std::uint64_t size, std::uint64_t read) {
  return failure{
      "signature file changed while being read", path,
      "it had " + std::to_string(size) + " bytes, then ended at " + std::to_string(read)};
}

/// Reallocates block to hold capacity elements of T; false leaves it as it was.
template <typename T>
bool grow(std::unique_ptr<T, free_deleter>& block, std::size_t capacity) {
  void* larger = std::realloc(block.get(), capacity * sizeof(T));
  if (larger == nullptr) return false;
  block.release();
  block.reset(static_cast<T*>(larger));
  return true;
}

/// Large blocks are touched once, front to back; huge pages save most of the
/// page faults of that.
void advise_huge_pages(void* block, std::size_t size) {
#ifdef MADV_HUGEPAGE
  static constexpr std::uintptr_t huge_page = 2 * 1024 * 1024;
  const auto start = (reinterpret_cast<std::uintptr_t>(block) + huge_page - 1) & ~(huge_page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(huge_page - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)block;
  (void)size;
#endif
}

/// Records where every line_stride-th line starts, as the bytes arrive.
class line_start_index {
 public:
  bool start(std::size_t expected_lines) {
    capacity_ = expected_lines / line_stride + 16;
    if (!grow(starts_, capacity_)) return false;
    starts_.get()[0] = 0;
    used_ = 1;
    return true;
  }

  /// Scans [from, to) of bytes, which starts at file offset 0.
  bool scan(const char* bytes, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t block = from; block < to; block += 64) {
      std::uint64_t bits = newline_bits64(bytes + block);
      if (to - block < 64) bits &= (std::uint64_t{1} << (to - block)) - 1;
      for (; bits != 0; bits &= bits - 1) {
        if (++newlines_ % line_stride != 0) continue;
        if (used_ == capacity_ && !grow(starts_, capacity_ *= 2)) return false;
        starts_.get()[used_++] = block + static_cast<std::uint64_t>(__builtin_ctzll(bits)) + 1;
      }
    }
    return true;
  }

  std::uint64_t newlines() const { return newlines_; }
  std::unique_ptr<std::uint64_t, free_deleter> take() { return std::move(starts_); }

 private:
  std::unique_ptr<std::uint64_t, free_deleter> starts_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::uint64_t newlines_ = 0;
};

std::uint64_t line_count(std::uint64_t newlines, std::uint64_t size, char last_byte) {
  return newlines + (size > 0 && last_byte != '\n' ? 1 : 0);
}

outcome count_signatures(int fd, const std::string& path, std::uint64_t size,
                         signature_table& table, std::size_t block_size, std::uint64_t chunk_size) {
  const std::uint64_t chunks = (size + chunk_size - 1) / chunk_size;
  table.chunk_size = chunk_size;
  table.chunk_newlines.resize(chunks);
  std::atomic<std::uint64_t> next_chunk{0};
  std::atomic<int> error_number{0};
  std::atomic<std::uint64_t> short_at{UINT64_MAX};
  run_workers(worker_count(), [&] {
    std::unique_ptr<char[]> block(new (std::nothrow) char[block_size]);
    if (!block) error_number = ENOMEM;
    while (error_number == 0) {
      const std::uint64_t chunk = next_chunk++;
      if (chunk >= chunks) return;
      const std::uint64_t end = std::min(size, (chunk + 1) * chunk_size);
      std::uint64_t newlines = 0;
      for (std::uint64_t offset = chunk * chunk_size; offset < end;) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, block_size));
        const ssize_t got = pread_fully(fd, block.get(), wanted, offset);
        if (got < 0) {
          error_number = errno;
          return;
        }
        newlines += count_newlines(block.get(), static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
        if (static_cast<std::size_t>(got) < wanted) {
          short_at = offset;
          return;
        }
      }
      table.chunk_newlines[chunk] = static_cast<std::uint32_t>(newlines);
    }
  });
  if (error_number == ENOMEM) return out_of_memory(path);
  if (error_number != 0) return read_failure(path, error_number);
  if (short_at != UINT64_MAX) return file_changed(path, size, short_at);
  char last_byte = '\n';
  if (size > 0) {
    const ssize_t got = pread_fully(fd, &last_byte, 1, size - 1);
    if (got < 0) return read_failure(path, errno);
    if (got == 0) return file_changed(path, size, size - 1);
  }
  std::uint64_t newlines = 0;
  for (const std::uint32_t chunk : table.chunk_newlines) newlines += chunk;
  table.count = line_count(newlines, size, last_byte);
  table.size = size;
  return std::nullopt;
}

outcome hold_signatures(int fd, const std::string& path, std::uint64_t size_hint,
                        signature_table& table, std::size_t block_size) {
  // One byte more than the file size, so the read that meets the end of the
  // file needs no growing.
  std::size_t capacity = size_hint > 0 ? size_hint + 1 : block_size;
  std::unique_ptr<char, free_deleter> bytes;
  if (!grow(bytes, capacity + scan_padding)) return out_of_memory(path);
  advise_huge_pages(bytes.get(), capacity);
  line_start_index starts;
  // A guess for the first allocation; the index grows as it needs to.
  if (!starts.start(capacity / 32)) return out_of_memory(path);

  std::uint64_t size = 0;
  std::uint64_t scanned = 0;
  for (;;) {
    if (size == capacity) {
      if (!grow(bytes, capacity * 2 + scan_padding)) return out_of_memory(path);
      capacity *= 2;
    }
    const std::size_t wanted = capacity - size < block_size ? capacity - size : block_size;
    const ssize_t got = read_fully(fd, bytes.get() + size, wanted);
    if (got < 0) return read_failure(path, errno);
    if (got == 0) break;
    size += static_cast<std::uint64_t>(got);
    // Scan what just arrived while it is in cache; a partial 64-byte block
    // waits for the next read, since the bytes after it are not yet there.
    const std::uint64_t whole = size & ~std::uint64_t{63};
    if (!starts.scan(bytes.get(), scanned, whole)) return out_of_memory(path);
    scanned = whole;
  }
  std::memset(bytes.get() + size, 0, scan_padding);
  if (!starts.scan(bytes.get(), scanned, size)) return out_of_memory(path);

  table.count = line_count(starts.newlines(), size, size > 0 ? bytes.get()[size - 1] : '\n');
  table.size = size;
  table.bytes = std::move(bytes);
  table.line_starts = starts.take();
  return std::nullopt;
}

}  // namespace

outcome load_signatures(int fd, const std::string& path, load_mode mode, signature_table& table,
                        std::size_t block_size, std::uint64_t chunk_size) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return read_failure(path, errno);
  const bool regular = S_ISREG(status.st_mode);
  if (regular) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (regular && status.st_size > 0 && mode == load_mode::count_if_rereadable)
    return count_signatures(fd, path, static_cast<std::uint64_t>(status.st_size), table, block_size,
                            chunk_size);
  return hold_signatures(fd, path, regular ? static_cast<std::uint64_t>(status.st_size) : 0, table,
                         block_size);
}
