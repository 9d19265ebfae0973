/*
 * Builds failures and formats them as one line of text. message_line() escapes the three parts
 * separately, so a line feed in a file name cannot split the message.
 */
#include "failure.h"

#include "platform.h"

failure system_failure(std::string what, std::string subject, int error) {
  return failure{std::move(what), std::move(subject), platform::error_text(error)};
}

failure out_of_memory(std::string_view held, std::string subject) {
  return system_failure("cannot hold " + std::string(held), std::move(subject),
                        platform::out_of_memory_error());
}

std::size_t escape_control(char character, char shown[4]) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(character);
  // Tested as unsigned, so bytes from 0x80 up, as in UTF-8 names, pass unchanged instead of
  // counting as negative.
  if (byte >= 0x20 && byte != 0x7f) {
    shown[0] = character;
    return 1;
  }
  shown[0] = '\\';
  if (byte == '\n' || byte == '\t' || byte == '\r') {
    shown[1] = byte == '\n' ? 'n' : byte == '\t' ? 't' : 'r';
    return 2;
  }
  // Byte 0x1b becomes \x1b, which fills shown exactly, with no terminating zero.
  shown[1] = 'x';
  shown[2] = hex_digits[byte >> 4];
  shown[3] = hex_digits[byte & 0xf];
  return 4;
}

std::string escape_controls(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  char shown[4];
  // append() gets only the address of shown, which escape_control() fills before the bytes are
  // copied.
  for (const char character : text) escaped.append(shown, escape_control(character, shown));
  return escaped;
}

std::string message_line(const failure& failed) {
  return "topic_builder: " + escape_controls(failed.what) + ": " + escape_controls(failed.subject) +
         ": " + escape_controls(failed.reason) + "\n";
}
