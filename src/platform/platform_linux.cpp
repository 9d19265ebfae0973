// The platform on Linux: file descriptors, mmap, SIGBUS for a mapped file
// that fails, the facts of /proc and /sys.
#include <fcntl.h>
#include <limits.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Linux 5.14 has it; the headers of older systems (glibc before 2.35) do
// not. An older kernel refuses it with EINVAL, and the topic is then
// written in order.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// The kernel's headers, which give the file systems' numbers, are not on
// every system that builds the tool (musl's); the one it needs is fixed.
#if __has_include(<linux/magic.h>)
#include <linux/magic.h>
#endif
#ifndef TMPFS_MAGIC
#define TMPFS_MAGIC 0x01021994
#endif

#include "platform/mapping_guards.h"
#include "platform/platform.h"

namespace platform {

namespace {

int fd_of(const file& open_file) { return static_cast<int>(open_file.handle()); }

/// Writes the spans in order, gathered into as few writes as the system
/// allows: at offset, or where the file stands when offset is negative.
bool write_spans(int fd, const byte_span* spans, std::size_t count, off_t offset) {
  // IOV_MAX buffers per call at most; a short write resumes inside a span.
  static constexpr std::size_t batch = IOV_MAX;
  iovec buffers[batch];
  std::size_t next = 0;
  std::size_t done_in_next = 0;
  while (next < count) {
    std::size_t filled = 0;
    for (std::size_t span = next; span < count && filled < batch; ++span) {
      const std::size_t skip = span == next ? done_in_next : 0;
      buffers[filled++] = {const_cast<char*>(spans[span].data + skip), spans[span].size - skip};
    }
    const ssize_t put = offset < 0 ? writev(fd, buffers, static_cast<int>(filled))
                                   : pwritev(fd, buffers, static_cast<int>(filled), offset);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (offset >= 0) offset += put;
    auto left = static_cast<std::size_t>(put);
    while (next < count && left >= spans[next].size - done_in_next) {
      left -= spans[next].size - done_in_next;
      done_in_next = 0;
      ++next;
    }
    done_in_next += left;
  }
  return true;
}

/// Writes every byte, retrying when interrupted; async-signal-safe.
bool write_all(int fd, const char* bytes, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t put = write(fd, bytes + done, size - done);
    if (put < 0 && errno != EINTR) return false;
    if (put > 0) done += static_cast<std::size_t>(put);
  }
  return true;
}

std::uint64_t limit_of(int resource) {
  struct rlimit limit {};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return no_limit;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

/// Standard error's one lock: its messages and its progress line.
std::mutex standard_error_lock;
/// Whether a progress line is on the terminal; the handlers that end the
/// process, which cannot take the lock, read it too.
std::atomic<bool> progress_line_shown{false};
/// Set once a handler ends the process: no progress line is drawn after.
std::atomic<bool> drawing_ended{false};
/// The thread drawing a progress line now, or 0.
std::atomic<pid_t> drawing_thread{0};

/// Has the signals that end a run leave the topic whole; defined below.
void end_cleanly_on_signals();

/// Erases the progress line, if one is shown: back to the line's start, then
/// clear to its end.
void erase_progress_line() {
  static constexpr char erase[] = "\r\033[K";
  if (progress_line_shown.exchange(false))
    static_cast<void>(write_all(STDERR_FILENO, erase, sizeof erase - 1));
}

/// For a handler that ends the process: no progress line is drawn from now
/// on, one under way on another thread is let finish, and what is shown is
/// erased, so that no line lands after the erase. A draw this thread was
/// making goes no further: the process ends before it resumes.
/// Async-signal-safe.
void end_progress_line() {
  drawing_ended = true;
  const pid_t self = gettid();
  for (pid_t drawer = drawing_thread; drawer != 0 && drawer != self; drawer = drawing_thread)
    sched_yield();
  erase_progress_line();
}

}  // namespace

std::string error_text(error_code error) { return std::strerror(error); }
error_code is_directory_error() { return EISDIR; }
error_code out_of_memory_error() { return ENOMEM; }
error_code no_room_error() { return ENOSPC; }
bool is_unreadable_buffer_error(error_code error) { return error == EFAULT; }

file::~file() {
  if (is_open()) close(static_cast<int>(handle_));
}

bool prepare_process(standard_streams& found) {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    found.closed[fd] = true;
    if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) return false;
  }
  end_cleanly_on_signals();
  // Threads reserve 1 MiB of stack, not RLIMIT_STACK's usual 8 MiB: under
  // an address-space limit, eight workers' stacks would take most of what
  // the run may hold. None of them needs more.
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) == 0) {
    if (pthread_attr_setstacksize(&attributes, std::size_t{1024} * 1024) == 0)
      pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
  }
  // Under an address-space or data limit, each thread's glibc malloc arena
  // would reserve 64 MiB of it: the threads share one arena there instead.
  // Other C libraries have no such arenas.
#ifdef __GLIBC__
  if (limit_of(RLIMIT_AS) != no_limit || limit_of(RLIMIT_DATA) != no_limit) mallopt(M_ARENA_MAX, 1);
#endif
  return true;
}

std::vector<std::string> command_line(int argc, char** argv) { return {argv, argv + argc}; }

bool environment_is(const char* name, std::string_view value) {
  const char* set = std::getenv(name);
  return set != nullptr && set == value;
}

std::string next_spelling(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "";
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  char* real = realpath(folder.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string resolved = real;
  std::free(real);
  // /proc/<pid>/fd and /proc/<pid>/task/<tid>/fd are this process's
  // descriptors under the names the tool knows.
  const std::string own = "/proc/" + std::to_string(getpid());
  if (resolved == own || resolved.starts_with(own + "/")) {
    resolved.replace(0, own.size(), "/proc/self");
    const std::string tasks = "/proc/self/task/";
    const std::size_t task_end = resolved.find('/', tasks.size());
    if (resolved.starts_with(tasks) && task_end != std::string::npos)
      resolved.replace(0, task_end, "/proc/thread-self");
  }
  if (resolved.back() != '/') resolved += '/';
  std::string spelled = resolved + name;
  if (spelled != path) return spelled;
  // The folders were resolved already: the last name is followed, never
  // further. The fd folders' entries are links to the files themselves,
  // which must not pass for the descriptors: the caller stops at their
  // names, before they are followed.
  char target[PATH_MAX];
  const ssize_t size = readlink(spelled.c_str(), target, sizeof target);
  if (size <= 0 || static_cast<std::size_t>(size) == sizeof target) return "";
  const std::string link(target, static_cast<std::size_t>(size));
  return link[0] == '/' ? link : resolved + link;
}

error_code check_stream(int number, file_access access, const standard_streams& streams) {
  if (number <= STDERR_FILENO && streams.closed[number]) return EBADF;
  const int flags = fcntl(number, F_GETFL);
  if (flags < 0) return errno;
  // A descriptor open the other way round fails now, not at its first use.
  const int mode = flags & O_ACCMODE;
  if (mode != O_RDWR && mode != (access == file_access::read ? O_RDONLY : O_WRONLY)) return EBADF;
  return 0;
}

error_code claim_stream(int number, file& claimed) {
  claimed = file(fcntl(number, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  return claimed.is_open() ? 0 : errno;
}

error_code open_for_reading(const std::string& path, file& opened) {
  opened = file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return opened.is_open() ? 0 : errno;
}

error_code open_for_writing(const std::string& path, file& opened) {
  opened = file(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  return opened.is_open() ? 0 : errno;
}

namespace {

file_status status_from(const struct stat& found) {
  file_status status;
  status.kind = S_ISREG(found.st_mode)    ? file_kind::regular
                : S_ISDIR(found.st_mode)  ? file_kind::directory
                : S_ISFIFO(found.st_mode) ? file_kind::pipe
                : S_ISSOCK(found.st_mode) ? file_kind::socket
                : S_ISCHR(found.st_mode)  ? file_kind::device
                                          : file_kind::other;
  status.size = found.st_size > 0 ? static_cast<std::uint64_t>(found.st_size) : 0;
  status.volume = found.st_dev;
  status.index = found.st_ino;
  status.modified[0] = found.st_mtim.tv_sec;
  status.modified[1] = found.st_mtim.tv_nsec;
  return status;
}

}  // namespace

error_code status_of(const file& open_file, file_status& status) {
  struct stat found {};
  if (fstat(fd_of(open_file), &found) != 0) return errno;
  status = status_from(found);
  return 0;
}

bool fifo_status(const std::string& path, file_status& status) {
  struct stat found {};
  if (stat(path.c_str(), &found) != 0 || !S_ISFIFO(found.st_mode)) return false;
  status = status_from(found);
  return true;
}

std::int64_t current_offset(const file& open_file) { return lseek(fd_of(open_file), 0, SEEK_CUR); }

error_code seek(const file& open_file, std::uint64_t offset) {
  return lseek(fd_of(open_file), static_cast<off_t>(offset), SEEK_SET) >= 0 ? 0 : errno;
}

error_code empty_file(const file& open_file) {
  return ftruncate(fd_of(open_file), 0) == 0 ? 0 : errno;
}

namespace {

/// Cuts the file fd to its size, or to most bytes where that is less,
/// which frees the blocks set aside past its end. Async-signal-safe.
error_code cut_back(int fd, std::uint64_t most) {
  struct stat found {};
  if (fstat(fd, &found) != 0) return errno;
  const auto size = static_cast<std::uint64_t>(found.st_size);
  while (ftruncate(fd, static_cast<off_t>(std::min(size, most))) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

}  // namespace

error_code release_unused_room(const file& open_file) {
  // A truncation to the size the file has frees the blocks past its end.
  return cut_back(fd_of(open_file), UINT64_MAX);
}

bool reserve_room(const file& open_file, std::uint64_t offset, std::uint64_t size) {
  if (offset > INT64_MAX || size > INT64_MAX - offset) return false;
  if (fallocate(fd_of(open_file), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                static_cast<off_t>(size)) == 0)
    return true;
  // A file system may keep part of what it could not give in full. Where
  // that cannot be given back now, it stays set aside as a reservation
  // does, and goes back with the rest at the end.
  return release_unused_room(open_file) != 0;
}

std::uint64_t free_space(const file& open_file) {
  struct statvfs where {};
  if (fstatvfs(fd_of(open_file), &where) != 0) return 0;
  const auto blocks = static_cast<std::uint64_t>(where.f_bavail);
  const auto block = static_cast<std::uint64_t>(where.f_frsize);
  return block == 0 || blocks > UINT64_MAX / block ? 0 : blocks * block;
}

namespace {

/// The topic a signal cuts back before it ends the run, or -1, and the
/// bytes it keeps at most: the records stored in order.
std::atomic<int> topic_to_cut{-1};
std::atomic<std::uint64_t> kept_on_signal{UINT64_MAX};
/// Set by the first signal that ends the run: the others, and the faults
/// of a mapping it cut short, wait for the end it brings.
std::atomic<bool> ending_by_signal{false};

constexpr int ending_signals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,   SIGUSR1,
                                  SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

/// Waits for the end a signal brings. Async-signal-safe.
[[noreturn]] void wait_for_the_end() {
  for (;;) pause();
}

extern "C" void cut_topic_and_end(int signal_number, siginfo_t* info, void*) {
  // Only async-signal-safe calls. A file-size limit's SIGXFSZ comes as if
  // the process sent it itself: the write that went past fails instead.
  if (signal_number == SIGXFSZ && info->si_code == SI_USER && info->si_pid == getpid()) return;
  const int saved = errno;
  if (ending_by_signal.exchange(true)) wait_for_the_end();
  // The progress line goes as it goes before a message: what stays on the
  // terminal is what a run without one leaves.
  end_progress_line();
  if (const int fd = topic_to_cut.exchange(-1); fd >= 0) {
    // Writes and growths that start from now on go nowhere, so that none
    // lands past the end cut here and leaves a hole; a write already under
    // way lands before that end, or is cut off with the room. A store into
    // a mapping past it faults, and waits for the end.
    const int topic = dup(fd);
    const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (topic >= 0 && nowhere >= 0) dup2(nowhere, fd);
    // Where even this fails, the room stays set aside: the process ends
    // either way, and has no one left to tell.
    if (topic >= 0) static_cast<void>(cut_back(topic, kept_on_signal.load()));
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  // Blocked until the handler returns, then taken with the default action.
  raise(signal_number);
  errno = saved;
}

/// Has the signals that end a run end it through cut_topic_and_end, once;
/// those the process ignores (nohup, a job started in the background) stay
/// ignored. Each is blocked while the handler runs, so that a second one
/// waits for the first to leave the topic whole.
void end_cleanly_on_signals() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = cut_topic_and_end;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : ending_signals) sigaddset(&action.sa_mask, signal_number);
    for (const int signal_number : ending_signals) {
      struct sigaction before {};
      if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
        sigaction(signal_number, &action, nullptr);
    }
    return true;
  }();
  static_cast<void>(installed);
}

/// Signals cut fd back to kept bytes at most, from now on.
void cut_on_signals(int fd, std::uint64_t kept) {
  end_cleanly_on_signals();
  kept_on_signal = kept;
  topic_to_cut = fd;
}

/// Signals no longer cut fd; where one took it before, and may be cutting
/// it now, waits for the end it brings, so that fd stays open for it.
void stop_cutting_on_signals(int fd) {
  int expected = fd;
  topic_to_cut.compare_exchange_strong(expected, -1);
  if (ending_by_signal) wait_for_the_end();
  kept_on_signal = UINT64_MAX;
}

}  // namespace

void release_room_on_signals(const file* open_file) {
  if (open_file != nullptr) return cut_on_signals(fd_of(*open_file), UINT64_MAX);
  stop_cutting_on_signals(topic_to_cut.load());
}

error_code close_file(file& open_file) {
  return close(static_cast<int>(open_file.release())) == 0 ? 0 : errno;
}

void advise_sequential(const file& open_file) {
  posix_fadvise(fd_of(open_file), 0, 0, POSIX_FADV_SEQUENTIAL);
}

void write_back(const file& open_file, std::uint64_t settled, std::uint64_t from,
                std::uint64_t to) {
  const int fd = fd_of(open_file);
  const auto offset = [](std::uint64_t at) { return static_cast<off64_t>(at); };
  if (to > from) sync_file_range(fd, offset(from), offset(to - from), SYNC_FILE_RANGE_WRITE);
  if (settled == 0) return;
  sync_file_range(fd, 0, offset(settled), SYNC_FILE_RANGE_WAIT_BEFORE);
  // Clean, they are still charged, and a file system's own allocations
  // cannot reclaim them in a cgroup that they fill. From the start: a page
  // a step began in and the next ended may have been written after the
  // step before let go of its neighbours.
  posix_fadvise(fd, 0, offset(settled), POSIX_FADV_DONTNEED);
}

error_code last_error() { return errno; }

std::int64_t read_some(const file& open_file, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = read(fd_of(open_file), buffer, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

std::int64_t read_at(const file& open_file, char* buffer, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got =
        pread(fd_of(open_file), buffer + done, size - done, static_cast<off_t>(offset + done));
    if (got == 0) break;
    if (got < 0 && errno != EINTR) return -1;
    if (got > 0) done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

bool write_fully(const file& open_file, const char* bytes, std::size_t size) {
  return write_all(fd_of(open_file), bytes, size);
}

bool write_spans_fully(const file& open_file, const byte_span* spans, std::size_t count) {
  return write_spans(fd_of(open_file), spans, count, -1);
}

bool write_standard_error(std::string_view text) {
  const std::lock_guard lock(standard_error_lock);
  erase_progress_line();
  return write_all(STDERR_FILENO, text.data(), text.size());
}

bool is_terminal(const file& open_file) { return isatty(fd_of(open_file)) == 1; }

bool standard_error_is_terminal() { return isatty(STDERR_FILENO) == 1; }

std::size_t progress_line_columns() {
  winsize size{};
  return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1u : 79;
}

void show_progress_line(std::string_view text) {
  const std::lock_guard lock(standard_error_lock);
  if (text.empty()) return erase_progress_line();
  static constexpr std::string_view clear_to_end = "\033[K";
  char line[256];
  const std::size_t shown =
      std::min({text.size(), progress_line_columns(), sizeof line - 1 - clear_to_end.size()});
  line[0] = '\r';
  char* end = std::copy_n(text.data(), shown, line + 1);
  end = std::copy(clear_to_end.begin(), clear_to_end.end(), end);
  end_cleanly_on_signals();
  // A handler that ends the process either sees this draw under way and
  // waits for it, or has ended drawing before it starts.
  drawing_thread = gettid();
  if (!drawing_ended) {
    progress_line_shown = true;
    static_cast<void>(write_all(STDERR_FILENO, line, static_cast<std::size_t>(end - line)));
  }
  drawing_thread = 0;
}

void mapped_file::release() {
  if (data_ == nullptr) return;
  mapping_guards::remove(data_);
  munmap(data_, region_size_);
  data_ = nullptr;
}

bool mapped_file::map(const file& open_file, std::uint64_t size, std::size_t padding) {
  // Anonymous zero pages first, the file mapped over their start: the
  // padding after it is then always there, even when the file ends on a
  // page boundary.
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t region = (size + padding + page - 1) / page * page;
  if (region > SIZE_MAX) return false;
  void* base = mmap(nullptr, region, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return false;
  if (mmap(base, size, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd_of(open_file), 0) == MAP_FAILED) {
    munmap(base, region);
    return false;
  }
  release();
  data_ = static_cast<char*>(base);
  region_size_ = static_cast<std::size_t>(region);
  return true;
}

output_mapping::~output_mapping() { static_cast<void>(finish()); }

bool output_mapping::map(const file& open_file, std::uint64_t size) {
  if (data_ != nullptr || size == 0 || size > SIZE_MAX) return false;
  // A shared mapping needs the file open for reading as well; the topic is
  // open for writing only, so the same file is opened again through its
  // descriptor, never by its path, which may name another file by now.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_of(open_file));
  file both(open(self.c_str(), O_RDWR | O_CLOEXEC));
  struct stat one {};
  struct stat other {};
  if (!both.is_open() || fstat(fd_of(open_file), &one) != 0 || fstat(fd_of(both), &other) != 0 ||
      one.st_dev != other.st_dev || one.st_ino != other.st_ino || other.st_size != 0)
    return false;
  void* base = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED,
                    fd_of(both), 0);
  if (base == MAP_FAILED) return false;
  // The file is empty: finding disk space for its first page must fail as a store
  // past its end would. Where it does not (an emulator that takes the
  // advice as a hint and ignores it), a full disk would be a SIGBUS, not an
  // error, and the file is written in order instead.
  if (madvise(base, 1, MADV_POPULATE_WRITE) == 0 || errno != EFAULT) {
    munmap(base, static_cast<std::size_t>(size));
    return false;
  }
  data_ = static_cast<char*>(base);
  size_ = static_cast<std::size_t>(size);
  handle_ = both.release();
  cut_on_signals(static_cast<int>(handle_), 0);
  return true;
}

void output_mapping::stored_in_order(std::uint64_t size) {
  if (handle_ != file::closed_handle && topic_to_cut.load() == static_cast<int>(handle_))
    kept_on_signal = size;
}

bool output_mapping::extend(std::uint64_t size) {
  return ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) == 0;
}

bool output_mapping::store(std::uint64_t offset, const byte_span* spans, std::size_t count) {
  const int fd = static_cast<int>(handle_);
  std::uint64_t end = offset;
  for (std::size_t span = 0; span < count; ++span) end += spans[span].size;
  const std::uint64_t mapped_end = std::min<std::uint64_t>(end, size_);
  std::size_t span = 0;
  std::uint64_t at = offset;
  if (offset < mapped_end) {
    // Offsets in the mapping, which starts on a page.
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t first_page = offset & ~(page - 1);
    const std::uint64_t past_last_page = (mapped_end + page - 1) & ~(page - 1);
    // The file system finds disk space for the pages here, where running out is
    // an error, not a SIGBUS at the first store. Where it has none, the
    // positioned write below tells why.
    if (madvise(data_ + first_page, past_last_page - first_page, MADV_POPULATE_WRITE) != 0)
      return write_spans(fd, spans, count, static_cast<off_t>(offset));
    for (; span < count && at + spans[span].size <= mapped_end; at += spans[span++].size)
      std::memcpy(data_ + at, spans[span].data, spans[span].size);
    // The written pages stay in the file; only this process lets go of
    // them. Pages shared with the ranges before and after are left to
    // their writers.
    const std::uint64_t inner_start = (offset + page - 1) & ~(page - 1);
    const std::uint64_t inner_end = at & ~(page - 1);
    if (inner_end > inner_start)
      madvise(data_ + inner_start, inner_end - inner_start, MADV_DONTNEED);
  }
  // The rest, from the span that crosses the end of the mapped bytes on.
  return span == count || write_spans(fd, spans + span, count - span, static_cast<off_t>(at));
}

bool output_mapping::cut(std::uint64_t size) {
  while (ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) != 0)
    if (errno != EINTR) return false;
  return true;
}

error_code output_mapping::finish() {
  if (handle_ != file::closed_handle) stop_cutting_on_signals(static_cast<int>(handle_));
  if (data_ != nullptr) {
    mapping_guards::remove(data_);
    munmap(data_, size_);
  }
  data_ = nullptr;
  if (handle_ == file::closed_handle) return 0;
  file opened(std::exchange(handle_, file::closed_handle));
  return close_file(opened);
}

namespace {

extern "C" void report_mapping_fault(int signal_number, siginfo_t* info, void*) {
  // A store past the end a signal cut the topic back to, while the run ends.
  if (ending_by_signal) wait_for_the_end();
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  // si_code > 0: raised by the kernel for that address, not sent by kill.
  if (const mapping_guards::guarded_range* range = mapping_guards::holding(address);
      range != nullptr && info->si_code > 0) {
    if (!mapping_guards::first_to_tell())
      for (;;) pause();
    end_progress_line();
    static_cast<void>(write_all(STDERR_FILENO, range->message, range->message_size.load()));
    _exit(range->exit_status.load());
  }
  // Not a mapping's: the default action, as if no handler were there.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

}  // namespace

void guard_mapping(const void* start, std::size_t size, std::string_view message, int exit_status) {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = report_mapping_fault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, nullptr) == 0;
  }();
  static_cast<void>(installed);
  mapping_guards::add(start, size, message, exit_status);
}

void advise_huge_pages(void* block, std::size_t size) {
  static constexpr std::uintptr_t huge_page = std::uintptr_t{2} * 1024 * 1024;
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t start = (address + huge_page - 1) & ~(huge_page - 1);
  const std::uintptr_t end = (address + size) & ~(huge_page - 1);
  if (end > start)
    madvise(static_cast<char*>(block) + (start - address), end - start, MADV_HUGEPAGE);
}

void drop_pages(const void* block, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t start = (address + page - 1) & ~(page - 1);
  const std::uintptr_t end = (address + size) & ~(page - 1);
  // Takes the address space's lock for reading only, where munmap takes
  // it for writing.
  if (end > start)
    madvise(static_cast<char*>(const_cast<void*>(block)) + (start - address), end - start,
            MADV_DONTNEED);
}

namespace {

/// The folder temporary files go to.
std::string temporary_folder() {
  const char* variable = std::getenv("TMPDIR");
  return variable != nullptr && variable[0] != '\0' ? variable : "/tmp";
}

/// The text of a small file of /proc or /sys, or "".
std::string text_of(const std::string& path) {
  std::string text;
  file opened;
  if (open_for_reading(path, opened) != 0) return text;
  char block[4096];
  read_blocks(opened, block, sizeof block,
              [&](const char* bytes, std::size_t size) { text.append(bytes, size); });
  return text;
}

/// Calls use(part) for each part of text between separators, empty parts
/// left out.
template <typename function>
void for_each_part(std::string_view text, char separator, const function& use) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find(separator, at), text.size());
    if (end > at) use(text.substr(at, end - at));
    at = end + 1;
  }
}

using word_list = std::vector<std::string_view>;

/// The words of line, split at blanks.
word_list words_of(std::string_view line) {
  word_list words;
  for_each_part(line, ' ', [&](std::string_view word) { words.push_back(word); });
  return words;
}

/// Whether the comma-separated list holds word.
bool lists(std::string_view list, std::string_view word) {
  bool found = false;
  for_each_part(list, ',', [&](std::string_view item) { found = found || item == word; });
  return found;
}

/// Calls use(before, after) for each mount in /proc/self/mountinfo under
/// root, with the words of its line before " - " and after it:
/// ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER-OPTIONS
template <typename function>
void for_each_mount(const std::string& root, const function& use) {
  for_each_part(text_of(root + "/proc/self/mountinfo"), '\n', [&](std::string_view line) {
    const std::size_t separator = line.find(" - ");
    if (separator != std::string_view::npos)
      use(words_of(line.substr(0, separator)), words_of(line.substr(separator + 3)));
  });
}

/// The first number in the file at path, or no_limit ("max", or none).
std::uint64_t number_in(const std::string& path) {
  const std::string text = text_of(path);
  if (text.empty() || text[0] < '0' || text[0] > '9') return no_limit;
  return std::strtoull(text.c_str(), nullptr, 10);
}

/// The number after name in a file of "name value" lines (memory.stat,
/// /proc/meminfo), or no_limit.
std::uint64_t field_in(const std::string& text, std::string_view name) {
  std::uint64_t found = no_limit;
  for_each_part(text, '\n', [&](std::string_view line) {
    const word_list words = words_of(line);
    if (words.size() >= 2 && words[0] == name && words[1][0] >= '0' && words[1][0] <= '9')
      found = std::strtoull(std::string(words[1]).c_str(), nullptr, 10);
  });
  return found;
}

/// The cgroups this process is in: its version 2 cgroup, and its version 1
/// memory cgroup, each "" where it has none.
struct own_cgroups {
  std::string version_2;
  std::string version_1_memory;
};

own_cgroups own_cgroups_of(const std::string& root) {
  own_cgroups own;
  // ID:CONTROLLERS:PATH; version 2 has no controllers.
  for_each_part(text_of(root + "/proc/self/cgroup"), '\n', [&](std::string_view line) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) return;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (controllers.empty()) own.version_2 = path;
    if (lists(controllers, "memory")) own.version_1_memory = path;
  });
  return own;
}

/// The files of a cgroup's folder that say its memory limit and usage, and
/// the field of memory.stat that says the file pages it could drop.
struct memory_files {
  const char* limit;
  const char* usage;
  const char* inactive_file_pages;
};
constexpr memory_files version_2_files{"/memory.max", "/memory.current", "inactive_file"};
constexpr memory_files version_1_files{"/memory.limit_in_bytes", "/memory.usage_in_bytes",
                                       "total_inactive_file"};

/// The least limit of the cgroups read so far, and the least memory one of
/// them has left.
struct cgroup_bounds {
  std::uint64_t least_limit = no_limit;
  std::uint64_t least_left = no_limit;
  /// A version 1 cgroup among them has a limit.
  bool version_1_limit = false;
};

/// Bounds by the cgroup whose folder is folder: its limit, and its limit
/// less its usage, the inactive file pages it could drop not counted as
/// used.
void bound_by_cgroup(const std::string& folder, const memory_files& files, cgroup_bounds& bounds) {
  const std::uint64_t limit = number_in(folder + files.limit);
  bounds.least_limit = std::min(bounds.least_limit, limit);
  // Version 1 says no limit as the largest number of pages that fits in
  // a signed 64-bit count of bytes.
  constexpr std::uint64_t version_1_unlimited = std::uint64_t{1} << 62;
  if (&files == &version_1_files && limit < version_1_unlimited) bounds.version_1_limit = true;
  const std::uint64_t usage = number_in(folder + files.usage);
  if (limit == no_limit || usage == no_limit) return;
  const std::uint64_t droppable =
      field_in(text_of(folder + "/memory.stat"), files.inactive_file_pages);
  const std::uint64_t used = usage - std::min(usage, droppable == no_limit ? 0 : droppable);
  bounds.least_left = std::min(bounds.least_left, limit - std::min(limit, used));
}

/// Bounds by the cgroup whose folder is below under mount_point, then by
/// each cgroup above it there.
void bound_by_cgroups_up(const std::string& mount_point, std::string below,
                         const memory_files& files, cgroup_bounds& bounds) {
  for (;;) {
    bound_by_cgroup(mount_point + below, files, bounds);
    const std::size_t slash = below.rfind('/');
    if (slash == std::string::npos || below.size() <= 1) return;
    below.resize(slash);
  }
}

/// The least memory limit of this process's cgroup and the cgroups above
/// it, in the version 2 hierarchy and the version 1 memory hierarchy, and
/// the least memory one of them has left.
cgroup_bounds read_cgroups(const std::string& root) {
  const own_cgroups own = own_cgroups_of(root);
  cgroup_bounds bounds;
  for_each_mount(root, [&](const word_list& before, const word_list& after) {
    if (before.size() < 5 || after.size() < 3) return;
    const bool version_2 = after[0] == "cgroup2";
    if (!version_2 && !(after[0] == "cgroup" && lists(after[2], "memory"))) return;
    const std::string& path = version_2 ? own.version_2 : own.version_1_memory;
    // The mount shows its hierarchy from mount_root down.
    const std::string_view mount_root = before[3] == "/" ? "" : before[3];
    if (path.empty() || !path.starts_with(mount_root)) return;
    bound_by_cgroups_up(root + std::string(before[4]), path.substr(mount_root.size()),
                        version_2 ? version_2_files : version_1_files, bounds);
  });
  return bounds;
}

}  // namespace

std::string file_system_type(const file& open_file) {
  struct stat found {};
  if (fstat(fd_of(open_file), &found) != 0) return "";
  const std::string device =
      std::to_string(major(found.st_dev)) + ":" + std::to_string(minor(found.st_dev));
  // The type of the first mount of the file's device.
  std::string type;
  for_each_mount("", [&](const word_list& before, const word_list& after) {
    if (type.empty() && before.size() >= 3 && before[2] == device && !after.empty())
      type = after[0];
  });
  return type;
}

memory_facts memory_facts_now(const std::string& root) {
  memory_facts facts;
  const long page = sysconf(_SC_PAGESIZE);
  const long pages = sysconf(_SC_PHYS_PAGES);
  if (page > 0 && pages > 0)
    facts.physical = static_cast<std::uint64_t>(page) * static_cast<std::uint64_t>(pages);
  facts.address_space_limit = limit_of(RLIMIT_AS);
  facts.data_limit = limit_of(RLIMIT_DATA);
  if (sizeof(void*) < sizeof(std::uint64_t)) facts.address_space = UINTPTR_MAX;
  const std::string meminfo = text_of(root + "/proc/meminfo");
  const std::uint64_t available_kib = field_in(meminfo, "MemAvailable:");
  if (available_kib != no_limit) facts.available = available_kib * 1024;
  const cgroup_bounds cgroups = read_cgroups(root);
  facts.container = cgroups.least_limit;
  facts.container_available = cgroups.least_left;
  facts.charges_written_pages = cgroups.version_1_limit;
  // The first field of statm: the pages of address space taken.
  const std::uint64_t taken = number_in(root + "/proc/self/statm");
  if (page > 0 && taken != no_limit)
    facts.address_space_used = taken * static_cast<std::uint64_t>(page);
  struct statfs folder {};
  if (statfs(temporary_folder().c_str(), &folder) == 0 && folder.f_type == TMPFS_MAGIC)
    facts.temporary_in_memory =
        static_cast<std::uint64_t>(folder.f_bavail) * static_cast<std::uint64_t>(folder.f_bsize);
  return facts;
}

error_code open_temporary_file(std::string& folder, file& opened) {
  folder = temporary_folder();
  opened = file(open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
  if (opened.is_open()) return 0;
  // Only where the file system has no unnamed files: a name, removed at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  std::string name = folder + "/topic_builder.XXXXXX";
  opened = file(mkostemp(name.data(), O_CLOEXEC));
  if (!opened.is_open()) return errno;
  if (unlink(name.c_str()) != 0) {
    const error_code error = errno;
    opened = file();
    return error;
  }
  return 0;
}

unsigned usable_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int processors =
      sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  return processors < 1 ? 1 : static_cast<unsigned>(processors);
}

}  // namespace platform
