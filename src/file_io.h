// Whole-buffer reads and writes on file descriptors, retrying on EINTR.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

/// Reads until size bytes arrived or the end of the file; returns the number
/// read, or -1 with errno set.
ssize_t read_fully(int fd, char* buffer, std::size_t size);

/// One read of at most size bytes, as many as are there; returns the number
/// read (0 at the end), or -1 with errno set.
ssize_t read_some(int fd, char* buffer, std::size_t size);

/// Like read_fully, from a fixed offset of a regular file.
ssize_t pread_fully(int fd, char* buffer, std::size_t size, std::uint64_t offset);

enum class range_read { complete, failed, ended_early };

/// Reads [start, end) of a regular file through block, block_size bytes at
/// a time, and hands each block to use(bytes, size), a short last one too.
/// failed leaves errno set; ended_early means the file is shorter than end.
template <typename function>
range_read read_range(int fd, char* block, std::size_t block_size, std::uint64_t start,
                      std::uint64_t end, const function& use) {
  for (std::uint64_t offset = start; offset < end;) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, block_size));
    const ssize_t got = pread_fully(fd, block, wanted, offset);
    if (got < 0) return range_read::failed;
    use(block, static_cast<std::size_t>(got));
    if (static_cast<std::size_t>(got) < wanted) return range_read::ended_early;
    offset += wanted;
  }
  return range_read::complete;
}

/// Writes all size bytes, through short writes; returns false with errno set.
bool write_fully(int fd, const char* buffer, std::size_t size);

/// Bytes to be written from where they lie.
struct byte_span {
  const char* data;
  std::size_t size;
};

/// Writes the count spans in order, gathered into as few writes as the
/// system allows; returns false with errno set.
bool write_spans_fully(int fd, const byte_span* spans, std::size_t count);

/// Whether two fstat results of a regular file show the same file with the
/// same size and the same modification and change times: a file written in
/// place, even with bytes of the same length, gets new times.
bool same_file_state(const struct stat& before, const struct stat& after);

/// Owns a file descriptor and closes it unless release() took it back.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept;
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd();

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};
