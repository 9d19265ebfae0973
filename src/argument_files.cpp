#include "argument_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

bool fill_standard_descriptors(standard_descriptors& found) {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    found.closed[fd] = true;
    if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) return false;
  }
  return true;
}

namespace {

/// The descriptor path names, or -1. /dev/fd/N takes N as the system
/// writes it: decimal digits, no sign, no leading zero.
int named_descriptor(const char* path) {
  if (std::strcmp(path, "/dev/stdin") == 0) return STDIN_FILENO;
  if (std::strcmp(path, "/dev/stdout") == 0) return STDOUT_FILENO;
  if (std::strcmp(path, "/dev/stderr") == 0) return STDERR_FILENO;
  static constexpr char prefix[] = "/dev/fd/";
  if (std::strncmp(path, prefix, sizeof prefix - 1) != 0) return -1;
  const char* digits = path + sizeof prefix - 1;
  if (*digits == '\0' || (digits[0] == '0' && digits[1] != '\0')) return -1;
  long number = 0;
  for (const char* at = digits; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') return -1;
    number = number * 10 + (*at - '0');
    if (number > INT_MAX) return -1;
  }
  return static_cast<int>(number);
}

}  // namespace

argument_file::argument_file(const char* path, file_access access,
                             const standard_descriptors& standard)
    : path_(path), access_(access) {
  const int fd = named_descriptor(path);
  if (fd < 0) return;
  names_descriptor_ = true;
  if (fd <= STDERR_FILENO && standard.closed[fd]) {
    claim_error_ = EBADF;
    return;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) {
    claim_error_ = errno;
    return;
  }
  // A descriptor open the other way round fails now, not at its first use.
  const int mode = flags & O_ACCMODE;
  if (mode != O_RDWR && mode != (access == file_access::read ? O_RDONLY : O_WRONLY)) {
    claim_error_ = EBADF;
    return;
  }
  claimed_ = unique_fd(fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!claimed_.is_open()) claim_error_ = errno;
}

int argument_file::open(unique_fd& fd) {
  if (names_descriptor_) {
    fd = std::move(claimed_);
    return fd.is_open() ? 0 : claim_error_;
  }
  fd =
      unique_fd(access_ == file_access::read ? ::open(path_, O_RDONLY | O_CLOEXEC)
                                             : ::open(path_, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  return fd.is_open() ? 0 : errno;
}
