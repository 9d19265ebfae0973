// The system services the tool needs, behind one interface: files, a
// mapping, the processors, standard error and the command line. One
// implementation serves Linux (platform_linux.cpp), one Windows; nothing
// else in the tool knows which it runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

/// An error as the system reports it: errno, or GetLastError() on Windows.
using error_code = int;

/// The system's text for error, for messages.
std::string error_text(error_code error);

/// The errors the tool reports of its own accord.
error_code is_directory_error();
error_code out_of_memory_error();
error_code no_room_error();
/// Whether a write failed because the bytes it was given could not be read:
/// a mapped file that failed under the tool.
bool is_unreadable_buffer_error(error_code error);

/// Whether the system's text mode translates line ends: reading, a carriage
/// return and line feed pair is one line feed and a byte 0x1A ends a file;
/// writing, a line feed is written as the pair.
#ifdef _WIN32
inline constexpr bool text_mode_line_ends = true;
#else
inline constexpr bool text_mode_line_ends = false;
#endif
/// The byte that ends a file where text mode reads it (Ctrl-Z).
inline constexpr char end_of_file_byte = 0x1a;
/// A line end as the system's text mode writes it.
inline constexpr std::string_view line_end = text_mode_line_ends ? "\r\n" : "\n";

/// An open file, owned: closed when destroyed unless closed before.
class file {
 public:
  file() = default;
  explicit file(std::intptr_t handle) : handle_(handle) {}
  file(file&& other) noexcept : handle_(other.release()) {}
  file& operator=(file&& other) noexcept {
    // The handle held before closes with old.
    const file old(std::exchange(handle_, other.release()));
    return *this;
  }
  file(const file&) = delete;
  file& operator=(const file&) = delete;
  ~file();

  bool is_open() const { return handle_ != closed_handle; }
  /// The descriptor or HANDLE.
  std::intptr_t handle() const { return handle_; }
  std::intptr_t release() { return std::exchange(handle_, closed_handle); }

  static constexpr std::intptr_t closed_handle = -1;

 private:
  std::intptr_t handle_ = closed_handle;
};

enum class file_kind { regular, directory, pipe, socket, device, other };

/// What the tool needs to know of an open file.
struct file_status {
  file_kind kind = file_kind::other;
  std::uint64_t size = 0;
  /// Device and inode, or volume serial number and file index.
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  /// false where the system would not say the volume; the index decides.
  bool volume_known = true;
  /// Modification time, in the system's own units.
  std::int64_t modified[2] = {0, 0};
};

/// The same file, by volume and index.
inline bool same_file(const file_status& one, const file_status& other) {
  return (one.volume == other.volume || !one.volume_known || !other.volume_known) &&
         one.index == other.index;
}

/// The same file with the same size and modification time: a file written
/// in place, even with bytes of the same length, gets a new one. The change
/// time is not compared: a new name, mode or link moves it, and leaves every
/// byte as it was.
inline bool same_file_state(const file_status& before, const file_status& after) {
  return same_file(before, after) && before.size == after.size &&
         before.modified[0] == after.modified[0] && before.modified[1] == after.modified[1];
}

enum class file_access { read, write };

/// The standard descriptors (input, output, error) that were closed when
/// the tool started.
struct standard_streams {
  bool closed[3] = {false, false, false};
};

/// Readies the process: fills closed standard descriptors so that no file
/// the tool opens lands on them, has a file-size limit fail a write rather
/// than kill the tool, and has the signals that end it leave the topic as
/// release_room_on_signals says. false if that could not be done.
bool prepare_process(standard_streams& found);

/// The command line as UTF-8 strings, the program name first.
std::vector<std::string> command_line(int argc, char** argv);

/// Whether the environment variable name is set, to value exactly.
bool environment_is(const char* name, std::string_view value);

/// Another spelling of path that leads where it does: with its folders'
/// symbolic links and ".." resolved, or, where they are, with its last
/// name, a symbolic link, replaced by what the link holds. This process's
/// own folder under /proc is spelled /proc/self, and a thread's
/// /proc/thread-self. Empty where there is none: a last name that is no
/// link, or a folder that cannot be resolved.
std::string next_spelling(const std::string& path);

/// Whether standard stream number can be used for access: 0, or
/// EBADF (ERROR_INVALID_HANDLE) for a stream closed or open the other way.
/// Opens nothing, so that every number named is checked before a duplicate
/// can take a closed one's place.
error_code check_stream(int number, file_access access, const standard_streams& streams);
/// A duplicate of standard stream number, used as it is.
error_code claim_stream(int number, file& claimed);

/// Opens path for reading, letting others read and write it meanwhile.
error_code open_for_reading(const std::string& path, file& opened);
/// Opens path for writing, creating it if missing; never empties it.
error_code open_for_writing(const std::string& path, file& opened);

error_code status_of(const file& open_file, file_status& status);
/// The status of the FIFO path names, found without opening it: opening a
/// FIFO waits for its other end. false for any other path, and where
/// opening never waits.
bool fifo_status(const std::string& path, file_status& status);
/// The current offset of a regular file, or -1.
std::int64_t current_offset(const file& open_file);
/// Moves a regular file's offset to offset.
error_code seek(const file& open_file, std::uint64_t offset);
/// Moves a regular file's offset back to its start.
inline error_code rewind(const file& open_file) { return seek(open_file, 0); }
/// Empties a regular file.
error_code empty_file(const file& open_file);
/// Sets aside disk room for size bytes of a regular file from offset on,
/// without changing its size, so that writing them finds room at once;
/// false, with no room past its end kept, where the system cannot. true
/// too where it set aside only part and could not give that back: room is
/// held past the end either way, for release_unused_room.
bool reserve_room(const file& open_file, std::uint64_t offset, std::uint64_t size);
/// The bytes free to this process on the file system that holds
/// open_file, or 0 where the system does not say.
std::uint64_t free_space(const file& open_file);
/// Gives back the room set aside past a regular file's end; the system's
/// error where it could not (the file's bytes stay as they are).
error_code release_unused_room(const file& open_file);
/// The signals that end a process and that it can catch: SIGINT, SIGTERM,
/// SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ,
/// SIGVTALRM and SIGPROF, each where the process does not ignore it, end it
/// as they would have, after the topic is left as a failure leaves it: the
/// file registered here, or the topic's mapping, is cut to the records
/// stored in order and given back the room set aside past its end. A
/// file-size limit's SIGXFSZ fails the write instead.
/// Until called again with nullptr: the file so cut is open_file.
void release_room_on_signals(const file* open_file);
/// Closes the file, with the error of the close itself.
error_code close_file(file& open_file);
/// Tells the system a file will be read from start to end.
void advise_sequential(const file& open_file);
/// Starts writing the pages of [from, to) of a file back to its disk,
/// waits until those before settled are, and lets go of those. Nothing
/// where the system keeps them within bounds itself; a failure is left to
/// the system's own write-back.
void write_back(const file& open_file, std::uint64_t settled, std::uint64_t from, std::uint64_t to);

/// The steps of a file's written pages the memory it is charged to holds
/// at once, where write_back_steps writes them back: the one being written
/// and two under way, so that the disk writes one while the next is
/// started, and is seldom waited for.
inline constexpr std::uint64_t write_back_steps_held = 3;

/// Writes a file back to its disk as it is written from its start, a step
/// at a time (no_limit: left to the system), waiting for and letting go of
/// the step started before the last.
class write_back_steps {
 public:
  explicit write_back_steps(std::uint64_t step = UINT64_MAX) : step_(step) {}
  /// The file now ends at end.
  void written_to(const file& open_file, std::uint64_t end) {
    if (end - started_ < step_) return;
    write_back(open_file, under_way_, started_, end);
    under_way_ = started_;
    started_ = end;
  }
  /// The file was emptied, to be written again from its start.
  void restart() { under_way_ = started_ = 0; }

 private:
  std::uint64_t step_;
  std::uint64_t started_ = 0;    // the bytes before this are written back or under way
  std::uint64_t under_way_ = 0;  // and those before this a step longer
};

/// Reads return the bytes read (0 at the end) or -1, with the error in
/// last_error(); they retry when interrupted.
error_code last_error();
/// One read, of as many bytes as are there.
std::int64_t read_some(const file& open_file, char* buffer, std::size_t size);
/// Reads until size bytes arrived or the end of the file.
inline std::int64_t read_fully(const file& open_file, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::int64_t got = read_some(open_file, buffer + done, size - done);
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(done);
}
/// Like read_fully, from a fixed offset of a regular file.
std::int64_t read_at(const file& open_file, char* buffer, std::size_t size, std::uint64_t offset);

/// How reading a file block by block ended: every block read (to the end
/// of the range, or of the file), stopped where use asked, the file ended
/// before the range did, or a read failed with the system's error.
struct blocks_read {
  enum ending { complete, stopped, ended_early, failed };
  ending end = complete;
  error_code error = 0;
};

namespace detail {
/// Hands a block to use, which returns false to stop, or nothing.
template <typename function>
bool hand_over(const function& use, const char* bytes, std::size_t size) {
  if constexpr (std::is_void_v<decltype(use(bytes, size))>) {
    use(bytes, size);
    return true;
  } else {
    return use(bytes, size);
  }
}
}  // namespace detail

/// Reads open_file from where it stands to its end through block,
/// block_size bytes at a time, and hands each block to use(bytes, size),
/// the last one short where the file ends inside it.
template <typename function>
blocks_read read_blocks(const file& open_file, char* block, std::size_t block_size,
                        const function& use) {
  for (;;) {
    const std::int64_t got = read_fully(open_file, block, block_size);
    if (got < 0) return {blocks_read::failed, last_error()};
    if (got == 0) return {};
    if (!detail::hand_over(use, block, static_cast<std::size_t>(got)))
      return {blocks_read::stopped};
    if (static_cast<std::size_t>(got) < block_size) return {};
  }
}

/// Reads [start, end) of a regular file by offset through block,
/// block_size bytes at a time, and hands each block to use(bytes, size),
/// the last one short where the file ends before end (ended_early).
template <typename function>
blocks_read read_range(const file& open_file, char* block, std::size_t block_size,
                       std::uint64_t start, std::uint64_t end, const function& use) {
  for (std::uint64_t offset = start; offset < end;) {
    const std::uint64_t left = end - offset;
    const std::size_t wanted = left < block_size ? static_cast<std::size_t>(left) : block_size;
    const std::int64_t got = read_at(open_file, block, wanted, offset);
    if (got < 0) return {blocks_read::failed, last_error()};
    const auto size = static_cast<std::size_t>(got);
    if (!detail::hand_over(use, block, size)) return {blocks_read::stopped};
    if (size < wanted) return {blocks_read::ended_early};
    offset += wanted;
  }
  return {};
}

/// Bytes to be written from where they lie.
struct byte_span {
  const char* data;
  std::size_t size;
};

/// Writes every byte, through short writes; false with the error in
/// last_error().
bool write_fully(const file& open_file, const char* bytes, std::size_t size);
/// Writes the spans in order, gathered into as few writes as the system
/// allows.
bool write_spans_fully(const file& open_file, const byte_span* spans, std::size_t count);

/// Writes text to standard error, translated as its text mode does; false
/// where it could not, with the error in last_error(). A progress line shown
/// is erased first.
bool write_standard_error(std::string_view text);

/// Whether open_file is a terminal: one a user types into or reads.
bool is_terminal(const file& open_file);
/// Whether standard error is a terminal (a console on Windows), where a
/// progress line can be drawn in place.
bool standard_error_is_terminal();
/// Draws text, ASCII, on standard error's terminal as the one progress line,
/// over the one drawn before, cut to the terminal's width; empty text
/// erases it. It and write_standard_error take one lock, so that nothing
/// interleaves. Once a line is drawn, the signals that end the process
/// (release_room_on_signals) erase it before they do.
void show_progress_line(std::string_view text);
/// The columns a progress line may take on standard error's terminal: one
/// short of its width (80 where it is not known), where some wrap.
std::size_t progress_line_columns();

/// A regular file's bytes in memory, followed by padding zero bytes.
class mapped_file {
 public:
  mapped_file() = default;
  mapped_file(mapped_file&& other) noexcept { *this = std::move(other); }
  mapped_file& operator=(mapped_file&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      region_size_ = other.region_size_;
      mapping_ = std::exchange(other.mapping_, 0);
    }
    return *this;
  }
  ~mapped_file() { release(); }

  /// Maps size bytes of open_file with padding zero bytes after them; false
  /// if the system cannot, and the file must be read instead.
  bool map(const file& open_file, std::uint64_t size, std::size_t padding);
  const char* data() const { return data_; }

 private:
  /// Unmaps what is mapped, if anything.
  void release();

  char* data_ = nullptr;
  std::size_t region_size_ = 0;
  std::intptr_t mapping_ = 0;  // the mapping object, where it has one
};

/// A regular file written through memory by several threads at once, each
/// over a range of its own, instead of by writes in order.
class output_mapping {
 public:
  output_mapping() = default;
  output_mapping(const output_mapping&) = delete;
  output_mapping& operator=(const output_mapping&) = delete;
  ~output_mapping();

  /// Maps size bytes of open_file, an empty regular file open for writing.
  /// false if the system cannot, or could not tell a full disk at a store
  /// as an error: the file is then to be written in order. The file stays
  /// empty until extend(); it may grow past size, and what goes there is
  /// written, not mapped.
  bool map(const file& open_file, std::uint64_t size);
  /// The mapped bytes, mapped_size() of them.
  const char* data() const { return data_; }
  std::uint64_t mapped_size() const { return size_; }
  /// Makes the file size bytes long; false with the error in last_error().
  /// Not for two threads at once.
  bool extend(std::uint64_t size);
  /// Stores the spans at offset, where extend() has made the file long
  /// enough: what falls in the mapped bytes through memory, after one
  /// request for disk space for their pages, the rest by one positioned
  /// gathered write. Lets go
  /// of the memory its whole pages took. false with the error in
  /// last_error(), a full disk among them.
  bool store(std::uint64_t offset, const byte_span* spans, std::size_t count);
  /// Cuts the file back to size bytes, after a failure; false with the
  /// error in last_error().
  bool cut(std::uint64_t size);
  /// Until finish(): a signal that ends the process cuts the file back to
  /// size bytes, the end of the records stored in order, at most. 0 from
  /// map() on. Any thread, async-signal-safe.
  void stored_in_order(std::uint64_t size);
  /// Lets go of the memory, with the error of closing what map() opened.
  error_code finish();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::intptr_t handle_ = file::closed_handle;
};

/// The type of the file system that holds open_file, as the system names it
/// ("tmpfs", "ext4", "NTFS"), or "" where it does not say.
std::string file_system_type(const file& open_file);

/// From now on, an access to [start, start + size) that faults (the mapped
/// file was truncated, or its storage failed) writes message, one line, to
/// standard error once, whichever threads fault, and ends the process with
/// exit_status. Faults elsewhere keep their default action. Two ranges at
/// most are guarded at once: the signature file's and the topic file's.
void guard_mapping(const void* start, std::size_t size, std::string_view message, int exit_status);

/// Asks for huge pages for a large block that is touched all over.
void advise_huge_pages(void* block, std::size_t size);
/// Gives the system back the whole pages of [block, block + size), part of
/// a mapping or a heap block about to be unmapped or freed, whose bytes are
/// read no more. Unlike the unmapping, which is one thread's alone, several
/// threads can give back parts of one block at once. Nothing where the
/// system has no such call.
void drop_pages(const void* block, std::size_t size);

/// The processors this process may run on, at least 1.
unsigned usable_processors();

/// A limit the system does not set, or does not say.
inline constexpr std::uint64_t no_limit = UINT64_MAX;

/// What bounds the memory this process may hold, in bytes, each no_limit
/// where there is none or the system does not say.
struct memory_facts {
  /// Physical memory, and what of it is free or can be freed at once.
  std::uint64_t physical = no_limit;
  std::uint64_t available = no_limit;
  /// The memory cgroup's limit (its own and its parents'), or a job
  /// object's; and the least memory any of them has available, its limit less
  /// what it holds beyond the file pages it could drop.
  std::uint64_t container = no_limit;
  std::uint64_t container_available = no_limit;
  /// The container charges the pages of files the run writes, and nothing
  /// writes them back before they fill it: a Linux memory cgroup of
  /// version 1 with a limit, which leaves dirty pages to the machine's
  /// bounds. (Version 2 bounds them within each cgroup.)
  bool charges_written_pages = false;
  /// RLIMIT_AS and RLIMIT_DATA.
  std::uint64_t address_space_limit = no_limit;
  std::uint64_t data_limit = no_limit;
  /// The address space a pointer reaches, and how much of it is taken now.
  std::uint64_t address_space = no_limit;
  std::uint64_t address_space_used = 0;
  /// The largest free block of address space in one piece, where it is
  /// small enough to matter (32-bit processes).
  std::uint64_t largest_block = no_limit;
  /// The space left in the folder temporary files go to, where that folder
  /// is memory (tmpfs): what is written there is held in memory. 0 where it
  /// is a disk.
  std::uint64_t temporary_in_memory = 0;
};

/// The facts as the system reports them now. On Linux the files of /proc
/// and /sys are read under root, "" for the system's own; tests give a
/// folder of files of their own.
memory_facts memory_facts_now(const std::string& root = "");

/// Opens a new temporary file for reading and writing in TMPDIR, else /tmp
/// (on Windows the folder GetTempPathW gives), named in folder. It has no
/// name, or loses it at once, or is deleted when closed, where the system
/// allows, so that no way out of the process leaves it behind.
error_code open_temporary_file(std::string& folder, file& opened);

}  // namespace platform
