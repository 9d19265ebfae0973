/*
 * Wraps the POSIX read and write calls in loops, so that callers see neither a call interrupted by
 * a signal nor, except from read_some, a transfer cut short. Progress is kept in locals, so a
 * failure part way returns no count of the bytes already moved. The descriptors are borrowed; only
 * unique_fd closes one.
 */
#include "file_io.h"

#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

ssize_t read_fully(int fd, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = read(fd, buffer + done, size - done);
    // The end of the file is no error: the caller sees it as a count below size.
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

ssize_t read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = read(fd, buffer, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

ssize_t pread_fully(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    // pread leaves the descriptor's own position alone, so each round adds done to offset itself.
    const ssize_t got = pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

bool write_fully(int fd, const char* buffer, std::size_t size) {
  while (size > 0) {
    const ssize_t put = write(fd, buffer, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buffer += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

bool write_spans_fully(int fd, const byte_span* spans, std::size_t count) {
  // IOV_MAX buffers per call at most; a short write resumes inside a span.
  static constexpr std::size_t batch = IOV_MAX;
  iovec buffers[batch];
  std::size_t next = 0;
  std::size_t done_in_next = 0;
  while (next < count) {
    std::size_t filled = 0;
    for (std::size_t span = next; span < count && filled < batch; ++span) {
      // Only the first span of a batch can be partly written already.
      const std::size_t skip = span == next ? done_in_next : 0;
      buffers[filled++] = {const_cast<char*>(spans[span].data + skip), spans[span].size - skip};
    }
    const ssize_t put = writev(fd, buffers, static_cast<int>(filled));
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(put);
    // Steps over each span now written whole, empty ones too. With spans of 5 and 4 bytes and 7
    // written, left falls to 2, next moves to the second span, and done_in_next becomes 2.
    while (next < count && left >= spans[next].size - done_in_next) {
      left -= spans[next].size - done_in_next;
      done_in_next = 0;
      ++next;
    }
    done_in_next += left;
  }
  return true;
}

// The change time also tells of a rewrite whose modification time was set back.
bool same_file_state(const struct stat& before, const struct stat& after) {
  return before.st_dev == after.st_dev && before.st_ino == after.st_ino &&
         before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec &&
         before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
         before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
  // Moving onto itself would otherwise close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

unique_fd::~unique_fd() {
  if (fd_ >= 0) close(fd_);
}
