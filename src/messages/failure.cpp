#include "messages/failure.h"

#include "platform/platform.h"
#include "scan/utf8.h"

failure system_failure(std::string what, std::string subject, int error) {
  return failure{std::move(what), std::move(subject), platform::error_text(error)};
}

failure out_of_memory(std::string_view held, std::string subject) {
  return system_failure("cannot hold " + std::string(held), std::move(subject),
                        platform::out_of_memory_error());
}

std::size_t escape_next(std::string_view text, char shown[4], std::size_t& taken) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(text[0]);
  const std::size_t size = utf8_character_size(text);
  taken = size == 0 ? 1 : size;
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

std::string escape_controls(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  char shown[4];
  for (std::size_t taken = 0; !text.empty(); text.remove_prefix(taken))
    escaped.append(shown, escape_next(text, shown, taken));
  return escaped;
}

namespace {

std::string message_line(std::string_view what, std::string_view subject, std::string_view reason) {
  return "topic_builder: " + escape_controls(what) + ": " + escape_controls(subject) + ": " +
         escape_controls(reason) + "\n";
}

}  // namespace

std::string message_line(const failure& failed) {
  return message_line(failed.what, failed.subject, failed.reason);
}

std::string notice_line(const notice& told) {
  return message_line(told.what, told.subject, told.reason);
}
