#include "messages/failure.h"

#include <initializer_list>

#include "platform/platform.h"
#include "scan/utf8.h"

failure system_failure(std::string what, std::string subject, int error) {
  return failure{std::move(what), std::move(subject), platform::error_text(error)};
}

namespace {

constexpr std::string_view cannot_hold = "cannot hold ";

/// The longest form one character or byte is shown in: "\u{feff}".
constexpr std::size_t longest_shown = 8;

/// The code point of the UTF-8 character of size bytes text starts with.
char32_t code_point(std::string_view text, std::size_t size) {
  static constexpr unsigned char lead_bits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  char32_t point = static_cast<unsigned char>(text[0]) & lead_bits[size];
  for (std::size_t at = 1; at < size; ++at)
    point = point << 6 | (static_cast<unsigned char>(text[at]) & 0x3fu);
  return point;
}

/// Whether a terminal shows point as nothing, or takes it to reorder or
/// join the text around it: the C1 controls, the bidirectional controls,
/// the zero-width and invisible formatting characters.
bool hidden_on_a_terminal(char32_t point) {
  static constexpr char32_t ranges[][2] = {
      {0x80, 0x9f},     {0x61c, 0x61c},   {0x200b, 0x200f}, {0x202a, 0x202e},
      {0x2060, 0x2060}, {0x2066, 0x2069}, {0xfeff, 0xfeff},
  };
  for (const auto& [first, last] : ranges)
    if (point >= first && point <= last) return true;
  return false;
}

/// Writes what starts text to shown as escape_controls does, without
/// allocating: a character, the code point of one a terminal hides, or one
/// byte escaped. Returns the bytes written, 1 to longest_shown; taken is set
/// to the bytes of text they show.
std::size_t escape_next(std::string_view text, char (&shown)[longest_shown], std::size_t& taken) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(text[0]);
  const std::size_t size = utf8_character_size(text);
  taken = size == 0 ? 1 : size;
  // ASCII and stray bytes are shown below.
  const char32_t point = size > 1 ? code_point(text, size) : 0;
  if (hidden_on_a_terminal(point)) {
    std::size_t written = 0;
    shown[written++] = '\\';
    shown[written++] = 'u';
    shown[written++] = '{';
    for (int shift = point > 0xfff ? 12 : point > 0xff ? 8 : 4; shift >= 0; shift -= 4)
      shown[written++] = hex_digits[(point >> shift) & 0xf];
    shown[written++] = '}';
    return written;
  }
  if (size > 1 || (size == 1 && byte >= 0x20 && byte != 0x7f)) {
    for (std::size_t at = 0; at < size; ++at) shown[at] = text[at];
    return size;
  }
  shown[0] = '\\';
  if (byte == '\n' || byte == '\t' || byte == '\r') {
    shown[1] = byte == '\n' ? 'n' : byte == '\t' ? 't' : 'r';
    return 2;
  }
  shown[1] = 'x';
  shown[2] = hex_digits[byte >> 4];
  shown[3] = hex_digits[byte & 0xf];
  return 4;
}

}  // namespace

failure out_of_memory(std::string_view held, std::string subject) {
  return system_failure(std::string(cannot_hold).append(held), std::move(subject),
                        platform::out_of_memory_error());
}

failure too_little_memory(std::uint64_t room, std::uint64_t needed) {
  const auto kib = [](std::uint64_t bytes) { return std::to_string(bytes / 1024) + " KiB"; };
  return failure{"too little memory", kib(room) + " left to this process",
                 "a run needs " + kib(needed) + " at least"};
}

failure signature_file_changed(std::string path, signature_change how) {
  static constexpr const char* reasons[] = {
      "it was truncated or could not be read",
      "it no longer holds the signatures counted",
      "its size or modification time changed during the run",
  };
  return failure{"signature file changed while being read", std::move(path),
                 reasons[static_cast<std::size_t>(how)]};
}

namespace {

/// Appends text to line as escape_controls shows it.
template <typename line_type>
void append_escaped(line_type& line, std::string_view text) {
  char shown[longest_shown];
  for (std::size_t taken = 0; !text.empty(); text.remove_prefix(taken))
    line.append(std::string_view(shown, escape_next(text, shown, taken)));
}

/// Makes the message line of the fields in line, by its append: a
/// std::string, or a written_line. what may come in pieces.
template <typename line_type>
void make_message_line(line_type& line, std::initializer_list<std::string_view> what,
                       std::string_view subject, std::string_view reason) {
  line.append(std::string_view("topic_builder: "));
  for (const std::string_view piece : what) append_escaped(line, piece);
  line.append(std::string_view(": "));
  append_escaped(line, subject);
  line.append(std::string_view(": "));
  append_escaped(line, reason);
  line.append(std::string_view("\n"));
}

/// A line handed to write as it is made, through a small buffer of its own.
class written_line {
 public:
  explicit written_line(bool (*write)(std::string_view)) : write_(write) {}
  written_line(const written_line&) = delete;
  written_line& operator=(const written_line&) = delete;
  ~written_line() { flush(); }

  void append(std::string_view text) {
    for (const char byte : text) {
      if (used_ == sizeof buffer_) flush();
      buffer_[used_++] = byte;
    }
  }

 private:
  void flush() {
    if (used_ > 0) static_cast<void>(write_(std::string_view(buffer_, used_)));
    used_ = 0;
  }

  bool (*write_)(std::string_view);
  char buffer_[256];
  std::size_t used_ = 0;
};

std::string message_line(std::string_view what, std::string_view subject, std::string_view reason) {
  std::string line;
  make_message_line(line, {what}, subject, reason);
  return line;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  append_escaped(escaped, text);
  return escaped;
}

std::string message_line(const failure& failed) {
  return message_line(failed.what, failed.subject, failed.reason);
}

std::string notice_line(const notice& told) {
  return message_line(told.what, told.subject, told.reason);
}

void write_out_of_memory_line(std::string_view held, std::string_view subject,
                              std::string_view reason, bool (*write)(std::string_view)) {
  written_line line(write);
  make_message_line(line, {cannot_hold, held}, subject, reason);
}
