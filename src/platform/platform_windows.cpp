// The platform on Windows: HANDLEs opened through the wide API, file
// mappings, a vectored exception handler for a mapped file that fails, and
// the text mode of the system's run-time library for standard error.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <utility>

#include "platform/mapping_guards.h"
#include "platform/platform.h"

namespace platform {

namespace {

HANDLE handle_of(const file& open_file) { return reinterpret_cast<HANDLE>(open_file.handle()); }

/// Reads and writes are asked for in pieces of at most this many bytes: the
/// calls take a 32-bit count.
constexpr std::size_t largest_transfer = std::size_t{1} << 30;

// A Windows name may hold an unpaired surrogate, which UTF-8 has no form
// for and the system's conversions replace. Between the command line and
// the open such a surrogate is carried as the three bytes its code takes in
// UTF-8's pattern (ED A0 80 for D800), so that the name opens as given;
// messages show those bytes escaped.

bool is_surrogate(unsigned unit) { return unit >= 0xd800 && unit <= 0xdfff; }

std::wstring widen(std::string_view text) {
  std::wstring wide;
  const auto convert = [&](std::string_view run) {
    if (run.empty()) return;
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, run.data(), static_cast<int>(run.size()), nullptr, 0);
    const std::size_t held = wide.size();
    wide.resize(held + static_cast<std::size_t>(size));
    MultiByteToWideChar(CP_UTF8, 0, run.data(), static_cast<int>(run.size()), wide.data() + held,
                        size);
  };
  std::size_t run_start = 0;
  for (std::size_t at = 0; at + 2 < text.size(); ++at) {
    const auto first = static_cast<unsigned char>(text[at]);
    const auto second = static_cast<unsigned char>(text[at + 1]);
    const auto third = static_cast<unsigned char>(text[at + 2]);
    if (first != 0xed || second < 0xa0 || second > 0xbf || (third & 0xc0) != 0x80) continue;
    convert(text.substr(run_start, at - run_start));
    wide.push_back(static_cast<wchar_t>(0xd000 | ((second & 0x3f) << 6) | (third & 0x3f)));
    at += 2;
    run_start = at + 1;
  }
  convert(text.substr(run_start));
  return wide;
}

std::string narrow(const wchar_t* text, int size) {
  std::string utf8;
  const auto convert = [&](const wchar_t* run, int length) {
    if (length == 0) return;
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, run, length, nullptr, 0, nullptr, nullptr);
    const std::size_t held = utf8.size();
    utf8.resize(held + static_cast<std::size_t>(bytes));
    WideCharToMultiByte(CP_UTF8, 0, run, length, utf8.data() + held, bytes, nullptr, nullptr);
  };
  int run_start = 0;
  for (int at = 0; at < size; ++at) {
    const auto unit = static_cast<unsigned>(text[at]);
    if (!is_surrogate(unit)) continue;
    if (unit <= 0xdbff && at + 1 < size && text[at + 1] >= 0xdc00 && text[at + 1] <= 0xdfff) {
      ++at;  // a pair, converted with its run
      continue;
    }
    convert(text + run_start, at - run_start);
    utf8.push_back(static_cast<char>(0xe0 | (unit >> 12)));
    utf8.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3f)));
    utf8.push_back(static_cast<char>(0x80 | (unit & 0x3f)));
    run_start = at + 1;
  }
  convert(text + run_start, size - run_start);
  return utf8;
}

/// Text as the run-time library's text mode writes it: each line feed as a
/// carriage return and line feed.
std::string with_crlf(std::string_view text) {
  std::string written;
  written.reserve(text.size() + 8);
  for (const char character : text) {
    if (character == '\n') written.push_back('\r');
    written.push_back(character);
  }
  return written;
}

/// A 64-bit value the system gives in two 32-bit halves.
std::uint64_t joined(DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; }

/// Devices, and pipes the system tells nothing of, have no file index:
/// each gets one of its own, so that two of them never pass for the same
/// file.
std::uint64_t next_stream_identity() {
  static std::atomic<std::uint64_t> counter{UINT64_MAX};
  return counter--;
}

/// What the system says of the pipe itself, the same from either end: its
/// file identity where it has one (a pipe Wine was handed by the host), or
/// else its name (both ends of a CreatePipe pair have one), hashed.
std::uint64_t pipe_identity(HANDLE handle) {
  FILE_ID_INFO identity{};
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &identity, sizeof identity)) {
    std::uint64_t index = 0;
    std::memcpy(&index, identity.FileId.Identifier, sizeof index);
    if (index != 0) return index;
  }
  // The name's length and up to MAX_PATH characters.
  alignas(FILE_NAME_INFO) char buffer[sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(wchar_t)];
  auto* name = reinterpret_cast<FILE_NAME_INFO*>(buffer);
  // An unnamed pipe may answer with no name or a lone backslash, which
  // every such pipe shares: no identity at all.
  if (!GetFileInformationByHandleEx(handle, FileNameInfo, name, sizeof buffer) ||
      name->FileNameLength <= sizeof(wchar_t))
    return next_stream_identity();
  // FNV-1a over the name's UTF-16 bytes.
  std::uint64_t hash = 14695981039346656037u;
  const auto* bytes = reinterpret_cast<const unsigned char*>(name->FileName);
  for (DWORD at = 0; at < name->FileNameLength; ++at) hash = (hash ^ bytes[at]) * 1099511628211u;
  return hash;
}

/// The status of a disk file whose handle GetFileInformationByHandle
/// refuses (Wine does, for the standard handles it inherits), from the
/// finer queries.
error_code status_by_parts(HANDLE handle, file_status& status) {
  FILE_STANDARD_INFO standard{};
  FILE_BASIC_INFO basic{};
  FILE_ID_INFO identity{};
  if (!GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(handle, FileIdInfo, &identity, sizeof identity))
    return last_error();
  status.kind = standard.Directory ? file_kind::directory : file_kind::regular;
  status.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  status.volume = identity.VolumeSerialNumber & 0xffffffffu;
  status.volume_known = status.volume != 0;
  std::memcpy(&status.index, identity.FileId.Identifier, sizeof status.index);
  status.modified[0] = basic.LastWriteTime.QuadPart;
  status.modified[1] = 0;
  return 0;
}

/// The standard handles, by their numbers.
constexpr DWORD standard_handles[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};

bool write_handle(HANDLE handle, const char* bytes, std::size_t size) {
  while (size > 0) {
    const auto wanted = static_cast<DWORD>(std::min(size, largest_transfer));
    DWORD put = 0;
    if (!WriteFile(handle, bytes, wanted, &put, nullptr)) return false;
    bytes += put;
    size -= put;
  }
  return true;
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

/// Standard error's one lock: its messages and its progress line.
std::mutex standard_error_lock;
/// The columns the progress line covers on the console, 0 for none; the
/// fault handler reads it too.
std::atomic<std::size_t> progress_line_width{0};

/// The widest progress line drawn, in columns. Chosen, not measured.
constexpr std::size_t longest_progress_line = 250;

/// Erases the progress line, if one is shown: spaces over it, then back to
/// the line's start. Carriage returns and spaces, which every console
/// takes, escape sequences or not.
void erase_progress_line(HANDLE console) {
  const std::size_t width = progress_line_width.exchange(0);
  if (width == 0) return;
  wchar_t blank[longest_progress_line + 2];
  std::wmemset(blank, L' ', width + 2);
  blank[0] = L'\r';
  blank[width + 1] = L'\r';
  DWORD put = 0;
  WriteConsoleW(console, blank, static_cast<DWORD>(width + 2), &put, nullptr);
}

}  // namespace

/// ERROR_DIRECTORY_NOT_SUPPORTED, which not every SDK names.
constexpr error_code directory_not_supported = 336;

std::string error_text(error_code error) {
  wchar_t* text = nullptr;
  const DWORD size = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (size == 0 || text == nullptr) {
    // Texts the tool needs that some systems lack.
    if (error == directory_not_supported) return "An operation is not supported on a directory";
    return "error " + std::to_string(error);
  }
  std::string utf8 = narrow(text, static_cast<int>(size));
  LocalFree(text);
  // One line, without the full stop and line end the texts carry.
  while (!utf8.empty() &&
         (utf8.back() == '\n' || utf8.back() == '\r' || utf8.back() == ' ' || utf8.back() == '.'))
    utf8.pop_back();
  for (char& character : utf8) {
    if (character == '\r' || character == '\n') character = ' ';
  }
  return utf8;
}

error_code is_directory_error() { return directory_not_supported; }
error_code out_of_memory_error() { return ERROR_NOT_ENOUGH_MEMORY; }
error_code no_room_error() { return ERROR_DISK_FULL; }
bool is_unreadable_buffer_error(error_code error) { return error == ERROR_NOACCESS; }

file::~file() {
  if (is_open()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool prepare_process(standard_streams& found) {
  for (int number = 0; number < 3; ++number) {
    const HANDLE handle = GetStdHandle(standard_handles[number]);
    found.closed[number] = handle == nullptr || handle == INVALID_HANDLE_VALUE;
  }
  // A failing mapped file or a crash is reported, never shown as a dialog.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  return true;
}

std::vector<std::string> command_line(int argc, char** argv) {
  // The wide command line: paths in any language, whatever the code page.
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    arguments.push_back(narrow(wide[i], static_cast<int>(std::wcslen(wide[i]))));
  LocalFree(wide);
  return arguments;
}

bool environment_is(const char* name, std::string_view value) {
  const std::wstring wide_name = widen(name);
  wchar_t set[64];
  const DWORD size =
      GetEnvironmentVariableW(wide_name.c_str(), set, static_cast<DWORD>(std::size(set)));
  // 0 where it is not set; past the buffer, longer than any value asked for.
  return size > 0 && size < std::size(set) && narrow(set, static_cast<int>(size)) == value;
}

std::string next_spelling(const std::string& path) {
  // The system reads ".." by the names alone, with no links to follow.
  std::vector<std::string_view> names;
  const std::string_view whole = path;
  for (std::size_t start = 0; start <= whole.size();) {
    std::size_t end = whole.find('/', start);
    if (end == std::string_view::npos) end = whole.size();
    const std::string_view name = whole.substr(start, end - start);
    if (name == ".." && !names.empty() && !names.back().empty() && names.back() != "..")
      names.pop_back();
    else if (name != "." || names.empty())
      names.push_back(name);
    start = end + 1;
  }
  std::string spelled;
  for (std::size_t at = 0; at < names.size(); ++at) {
    if (at > 0) spelled += '/';
    spelled += names[at];
  }
  return spelled == path ? "" : spelled;
}

error_code check_stream(int number, file_access, const standard_streams& streams) {
  return number > 2 || streams.closed[number] ? ERROR_INVALID_HANDLE : 0;
}

error_code claim_stream(int number, file& claimed) {
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(standard_handles[number]),
                       GetCurrentProcess(), &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return last_error();
  claimed = file(reinterpret_cast<std::intptr_t>(duplicate));
  return 0;
}

namespace {

/// path as the file calls take it: one whose full form reaches MAX_PATH is
/// given in that form after \\?\, which lifts the limit where the
/// executable's manifest alone does not (LongPathsEnabled unset).
std::wstring system_path(const std::wstring& wide) {
  const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size <= MAX_PATH) return wide;
  std::wstring full(size, L'\0');
  const DWORD got = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (got == 0 || got >= size) return wide;
  full.resize(got);
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::wstring system_path(const std::string& path) { return system_path(widen(path)); }

/// What a wide call that takes a buffer gives, its size grown until the
/// text fits: the call returns the length put, or, where the buffer is too
/// small, the size it needs; 0 for none.
template <typename call>
std::wstring grown_text(const call& get) {
  std::wstring text(MAX_PATH + 1, L'\0');
  for (;;) {
    const DWORD size = get(static_cast<DWORD>(text.size()), text.data());
    if (size == 0) return {};
    const bool fits = size < text.size();
    text.resize(size);
    if (fits) return text;
  }
}

/// The folder temporary files go to, with its last backslash: GetTempPathW's,
/// or where it gives none, as a folder past MAX_PATH makes it, the first of
/// the variables it reads, in full. Empty, with the error in last_error(),
/// where there is none.
std::wstring temporary_folder() {
  std::wstring folder =
      grown_text([](DWORD size, wchar_t* buffer) { return GetTempPathW(size, buffer); });
  if (!folder.empty()) return folder;
  const error_code refused = last_error();
  for (const wchar_t* variable : {L"TMP", L"TEMP", L"USERPROFILE"}) {
    const std::wstring value = grown_text([&](DWORD size, wchar_t* buffer) {
      return GetEnvironmentVariableW(variable, buffer, size);
    });
    if (value.empty()) continue;
    folder = grown_text([&](DWORD size, wchar_t* buffer) {
      return GetFullPathNameW(value.c_str(), size, buffer, nullptr);
    });
    if (folder.empty()) return folder;
    if (folder.back() != L'\\') folder.push_back(L'\\');
    return folder;
  }
  SetLastError(static_cast<DWORD>(refused));
  return {};
}

}  // namespace

error_code open_for_reading(const std::string& path, file& opened) {
  // Others may read, write, rename and delete the file meanwhile; a folder
  // opens too, to be refused by name rather than with "access denied".
  const HANDLE handle =
      CreateFileW(system_path(path).c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  opened = file(reinterpret_cast<std::intptr_t>(handle));
  return 0;
}

error_code open_for_writing(const std::string& path, file& opened) {
  const std::wstring wide = system_path(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return directory_not_supported;
  const HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  opened = file(reinterpret_cast<std::intptr_t>(handle));
  return 0;
}

error_code status_of(const file& open_file, file_status& status) {
  const HANDLE handle = handle_of(open_file);
  SetLastError(NO_ERROR);
  const DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return last_error();
  if (type != FILE_TYPE_DISK) {
    status = file_status{};
    status.kind = type == FILE_TYPE_PIPE   ? file_kind::pipe
                  : type == FILE_TYPE_CHAR ? file_kind::device
                                           : file_kind::other;
    status.volume = UINT64_MAX;
    status.index = type == FILE_TYPE_PIPE ? pipe_identity(handle) : next_stream_identity();
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle, &information)) return status_by_parts(handle, status);
  status.kind = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                    ? file_kind::directory
                    : file_kind::regular;
  const FILETIME& written = information.ftLastWriteTime;
  status.size = joined(information.nFileSizeHigh, information.nFileSizeLow);
  status.volume = information.dwVolumeSerialNumber;
  status.index = joined(information.nFileIndexHigh, information.nFileIndexLow);
  status.modified[0] =
      static_cast<std::int64_t>(joined(written.dwHighDateTime, written.dwLowDateTime));
  status.modified[1] = 0;
  return 0;
}

// Opening a named pipe never waits for its other end.
bool fifo_status(const std::string&, file_status&) { return false; }

std::int64_t current_offset(const file& open_file) {
  LARGE_INTEGER position{};
  if (GetFileType(handle_of(open_file)) != FILE_TYPE_DISK ||
      !SetFilePointerEx(handle_of(open_file), LARGE_INTEGER{}, &position, FILE_CURRENT))
    return -1;
  return position.QuadPart;
}

error_code seek(const file& open_file, std::uint64_t offset) {
  LARGE_INTEGER position{};
  position.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(handle_of(open_file), position, nullptr, FILE_BEGIN) ? 0 : last_error();
}

error_code empty_file(const file& open_file) {
  if (const error_code error = rewind(open_file)) return error;
  return SetEndOfFile(handle_of(open_file)) ? 0 : last_error();
}

// Not measured on Windows' file systems, so never asked for there.
bool reserve_room(const file&, std::uint64_t, std::uint64_t) { return false; }
std::uint64_t free_space(const file&) { return 0; }
error_code release_unused_room(const file&) { return 0; }
void release_room_on_signals(const file*) {}

error_code close_file(file& open_file) {
  return CloseHandle(reinterpret_cast<HANDLE>(open_file.release())) ? 0 : last_error();
}

void advise_sequential(const file&) {}

// A job's memory limit leaves the file cache out.
void write_back(const file&, std::uint64_t, std::uint64_t, std::uint64_t) {}

error_code last_error() { return static_cast<error_code>(GetLastError()); }

std::int64_t read_some(const file& open_file, char* buffer, std::size_t size) {
  DWORD got = 0;
  if (ReadFile(handle_of(open_file), buffer, static_cast<DWORD>(std::min(size, largest_transfer)),
               &got, nullptr))
    return got;
  // The writer of a pipe went away, or a named pipe's server disconnected
  // it: the end of the input.
  const DWORD error = GetLastError();
  if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_HANDLE_EOF)
    return 0;
  return -1;
}

std::int64_t read_at(const file& open_file, char* buffer, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED at{};
    const std::uint64_t position = offset + done;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD got = 0;
    if (!ReadFile(handle_of(open_file), buffer + done,
                  static_cast<DWORD>(std::min(size - done, largest_transfer)), &got, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<std::int64_t>(done);
}

bool write_fully(const file& open_file, const char* bytes, std::size_t size) {
  return write_handle(handle_of(open_file), bytes, size);
}

bool write_spans_fully(const file& open_file, const byte_span* spans, std::size_t count) {
  // No gathered write for an ordinary handle; the spans here are long.
  for (std::size_t span = 0; span < count; ++span) {
    if (!write_fully(open_file, spans[span].data, spans[span].size)) return false;
  }
  return true;
}

bool write_standard_error(std::string_view text) {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  // No standard error at all is one the tool may not write to, as a closed
  // descriptor filled with the null device is on POSIX.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return true;
  const std::string written = with_crlf(text);
  const std::lock_guard lock(standard_error_lock);
  if (is_console(handle)) {
    erase_progress_line(handle);
    // A console shows UTF-16; a file or pipe gets the UTF-8 bytes.
    const std::wstring wide = widen(written);
    DWORD put = 0;
    return WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &put, nullptr) !=
           FALSE;
  }
  return write_handle(handle, written.data(), written.size());
}

bool is_terminal(const file& open_file) {
  // A console opened for writing alone (the topic) cannot be asked its
  // mode; writing nothing to it succeeds where it is one.
  const HANDLE handle = handle_of(open_file);
  DWORD put = 0;
  return is_console(handle) ||
         (GetFileType(handle) == FILE_TYPE_CHAR && WriteConsoleW(handle, L"", 0, &put, nullptr));
}

bool standard_error_is_terminal() { return is_console(GetStdHandle(STD_ERROR_HANDLE)); }

std::size_t progress_line_columns() {
  // One column short of the width, where the console wraps.
  CONSOLE_SCREEN_BUFFER_INFO screen{};
  return GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &screen) && screen.dwSize.X > 1
             ? static_cast<std::size_t>(screen.dwSize.X) - 1
             : 79;
}

void show_progress_line(std::string_view text) {
  const HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
  const std::lock_guard lock(standard_error_lock);
  if (text.empty()) return erase_progress_line(console);
  const std::size_t shown = std::min({text.size(), progress_line_columns(), longest_progress_line});
  // Spaces cover what is left of a wider line drawn before.
  const std::size_t width = std::max(shown, progress_line_width.load());
  wchar_t line[longest_progress_line + 1];
  line[0] = L'\r';
  for (std::size_t at = 0; at < width; ++at)
    line[at + 1] = at < shown ? static_cast<wchar_t>(text[at]) : L' ';
  progress_line_width = width;
  DWORD put = 0;
  WriteConsoleW(console, line, static_cast<DWORD>(width + 1), &put, nullptr);
}

void mapped_file::release() {
  if (data_ != nullptr) {
    mapping_guards::remove(data_);
    UnmapViewOfFile(data_);
    data_ = nullptr;
  }
  if (mapping_ != 0) {
    CloseHandle(reinterpret_cast<HANDLE>(mapping_));
    mapping_ = 0;
  }
}

bool mapped_file::map(const file& open_file, std::uint64_t size, std::size_t padding) {
  // A view ends at its file's last page, zero-filled past the end: the
  // padding must fit in what is left of that page, else the file is read.
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const std::uint64_t page = system.dwPageSize;
  const std::uint64_t left_in_last_page = (page - size % page) % page;
  if (size == 0 || size > SIZE_MAX - page || left_in_last_page < padding) return false;
  const HANDLE mapping =
      CreateFileMappingW(handle_of(open_file), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return false;
  void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size));
  if (view == nullptr) {
    CloseHandle(mapping);
    return false;
  }
  release();
  data_ = static_cast<char*>(view);
  region_size_ = static_cast<std::size_t>(size);
  mapping_ = reinterpret_cast<std::intptr_t>(mapping);
  return true;
}

// The topic is written in order here: several threads faulting in pages
// of one file at once is what makes writing through memory pay, and is not
// measured on this system.
output_mapping::~output_mapping() = default;
bool output_mapping::map(const file&, std::uint64_t) { return false; }
bool output_mapping::extend(std::uint64_t) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}
bool output_mapping::store(std::uint64_t, const byte_span*, std::size_t) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}
bool output_mapping::cut(std::uint64_t) { return true; }
void output_mapping::stored_in_order(std::uint64_t) {}
error_code output_mapping::finish() { return 0; }

std::string file_system_type(const file& open_file) {
  wchar_t name[MAX_PATH + 1] = {};
  if (!GetVolumeInformationByHandleW(handle_of(open_file), nullptr, 0, nullptr, nullptr, nullptr,
                                     name, MAX_PATH + 1))
    return "";
  std::string type;
  for (const wchar_t* at = name; *at != L'\0'; ++at) type.push_back(static_cast<char>(*at));
  return type;
}

namespace {

LONG CALLBACK report_mapping_fault(EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
  if ((record.ExceptionCode != EXCEPTION_IN_PAGE_ERROR &&
       record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION) ||
      record.NumberParameters < 2)
    return EXCEPTION_CONTINUE_SEARCH;
  const mapping_guards::guarded_range* range =
      mapping_guards::holding(static_cast<std::uintptr_t>(record.ExceptionInformation[1]));
  if (range == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  if (!mapping_guards::first_to_tell())
    for (;;) Sleep(INFINITE);
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  DWORD put = 0;
  erase_progress_line(handle);
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
    WriteFile(handle, range->message, static_cast<DWORD>(range->message_size.load()), &put,
              nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(range->exit_status.load()));
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void guard_mapping(const void* start, std::size_t size, std::string_view message, int exit_status) {
  static const bool installed = AddVectoredExceptionHandler(1, report_mapping_fault) != nullptr;
  static_cast<void>(installed);
  mapping_guards::add(start, size, with_crlf(message), exit_status);
}

void advise_huge_pages(void*, std::size_t) {}
// Nothing: UnmapViewOfFile and the heap's free give the pages back in one
// call each, and doing it in parts first is not measured on this system.
void drop_pages(const void*, std::size_t) {}

namespace {

/// The largest free region of this process's address space.
std::uint64_t largest_free_block() {
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  std::uint64_t largest = 0;
  auto* at = static_cast<char*>(system.lpMinimumApplicationAddress);
  auto* const end = static_cast<char*>(system.lpMaximumApplicationAddress);
  MEMORY_BASIC_INFORMATION region{};
  while (at < end && VirtualQuery(at, &region, sizeof region) == sizeof region) {
    if (region.State == MEM_FREE) largest = std::max<std::uint64_t>(largest, region.RegionSize);
    at = static_cast<char*>(region.BaseAddress) + region.RegionSize;
  }
  return largest;
}

}  // namespace

memory_facts memory_facts_now(const std::string&) {
  memory_facts facts;
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status)) {
    facts.physical = status.ullTotalPhys;
    facts.available = status.ullAvailPhys;
    facts.address_space = status.ullTotalVirtual;
    facts.address_space_used = status.ullTotalVirtual - status.ullAvailVirtual;
  }
  // A 32-bit process's address space is spread over small free regions
  // among its libraries: the largest, not their sum, bounds one block.
  if (sizeof(void*) < sizeof(std::uint64_t)) facts.largest_block = largest_free_block();
  // The job this process runs in, if any.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job,
                                nullptr)) {
    const DWORD flags = job.BasicLimitInformation.LimitFlags;
    if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0)
      facts.container = std::min<std::uint64_t>(facts.container, job.ProcessMemoryLimit);
    if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0)
      facts.container = std::min<std::uint64_t>(facts.container, job.JobMemoryLimit);
  }
  return facts;
}

error_code open_temporary_file(std::string& folder, file& opened) {
  const std::wstring path = temporary_folder();
  if (path.empty()) {
    const error_code error = last_error();
    return error != 0 ? error : ERROR_PATH_NOT_FOUND;
  }
  folder = narrow(path.data(), static_cast<int>(path.size()));
  // Created and marked to be deleted when its last handle closes in one
  // call, so that no way out of the process leaves it; a name of its own,
  // another tried where a file holds it.
  static std::atomic<unsigned> made{0};
  const std::wstring prefix = path + L"topic_builder." + std::to_wstring(GetCurrentProcessId());
  for (int tries = 1;; ++tries) {
    const std::wstring name = system_path(prefix + L"." + std::to_wstring(made++) + L".tmp");
    const HANDLE handle = CreateFileW(
        name.c_str(), GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED,
        nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      opened = file(reinterpret_cast<std::intptr_t>(handle));
      return 0;
    }
    const DWORD error = GetLastError();
    // Names taken by files of others, 100 at most (chosen, not measured).
    if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || tries == 100)
      return static_cast<error_code>(error);
  }
}

unsigned usable_processors() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) ||
      process_mask == 0)
    return 1;
  return static_cast<unsigned>(std::popcount(process_mask));
}

}  // namespace platform
