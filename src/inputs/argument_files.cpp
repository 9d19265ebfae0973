#include "inputs/argument_files.h"

#include <charconv>
#include <climits>
#include <string>
#include <string_view>

namespace {

/// path with repeated slashes and "." components dropped, as the system
/// reads it: /dev//stdout and /dev/./stdout are /dev/stdout.
std::string plain_path(const char* path) {
  std::string plain;
  for (const char* at = path; *at != '\0';) {
    if (*at == '/' && !plain.empty() && plain.back() == '/') {
      ++at;
    } else if (*at == '.' && !plain.empty() && plain.back() == '/' &&
               (at[1] == '/' || at[1] == '\0')) {
      at += at[1] == '/' ? 2 : 1;
    } else {
      plain.push_back(*at++);
    }
  }
  return plain;
}

/// The stream a spelling names as the system writes it, or -1.
int stream_by_spelling(const std::string& spelling) {
  const std::string plain = plain_path(spelling.c_str());
  if (plain == "/dev/stdin") return 0;
  if (plain == "/dev/stdout") return 1;
  if (plain == "/dev/stderr") return 2;
  // N as the system writes it: decimal digits, no sign, no leading zero.
  std::string_view digits;
  for (const std::string_view prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
    if (plain.compare(0, prefix.size(), prefix) == 0)
      digits = std::string_view(plain).substr(prefix.size());
  }
  if (digits.empty() || (digits[0] == '0' && digits.size() > 1)) return -1;
  unsigned number = 0;
  const char* end = digits.data() + digits.size();
  const auto [stopped, error] = std::from_chars(digits.data(), end, number);
  if (error != std::errc() || stopped != end || number > INT_MAX) return -1;
  return static_cast<int>(number);
}

/// Links followed at most, as the system follows in one path.
constexpr int most_links = 40;

}  // namespace

int named_stream(const char* path) {
  std::string spelling = path;
  for (int links = 0; links <= most_links && !spelling.empty(); ++links) {
    if (const int number = stream_by_spelling(spelling); number >= 0) return number;
    spelling = platform::next_spelling(spelling);
  }
  return -1;
}

argument_file::argument_file(const char* path, platform::file_access access,
                             const platform::standard_streams& streams)
    : path_(path), access_(access), stream_(named_stream(path)) {
  if (stream_ >= 0) stream_error_ = platform::check_stream(stream_, access, streams);
}

platform::error_code argument_file::open(platform::file& opened) {
  if (names_stream())
    return stream_error_ != 0 ? stream_error_ : platform::claim_stream(stream_, opened);
  return access_ == platform::file_access::read ? platform::open_for_reading(path_, opened)
                                                : platform::open_for_writing(path_, opened);
}
