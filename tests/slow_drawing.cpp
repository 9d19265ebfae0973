// A write for LD_PRELOAD that slows the progress line on standard error, so
// that the tests see a signal come while a line is drawn: each line drawn
// (a carriage return, then more than an erase) waits 200 ms before it is
// written, and each erase ("\r\033[K") waits 300 ms after, as the rest of
// the end of a run would take under load. Async-signal-safe, as the
// tool's writes in its signal handlers need.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr char erase[] = "\r\033[K";

void wait_milliseconds(long milliseconds) {
  timespec wait{0, milliseconds * 1'000'000};
  while (nanosleep(&wait, &wait) != 0) {
  }
}

}  // namespace

extern "C" ssize_t write(int fd, const void* bytes, size_t size) {
  const char* text = static_cast<const char*>(bytes);
  const bool line = fd == STDERR_FILENO && size > 0 && text[0] == '\r';
  const bool erasing = line && size == sizeof erase - 1 && std::memcmp(text, erase, size) == 0;
  if (line && !erasing) wait_milliseconds(200);
  const auto written = static_cast<ssize_t>(syscall(SYS_write, fd, bytes, size));
  if (erasing) wait_milliseconds(300);
  return written;
}
