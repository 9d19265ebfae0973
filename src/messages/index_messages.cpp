/*
 * Words the two early ends of an index read, with the line and a count in the detail.
 */
#include "messages/index_messages.h"

failure no_such_signature(const std::string& text, std::uint64_t line,
                          const std::string& index_path, std::uint64_t count) {
  return failure{"index number names no signature", text,
                 "line " + std::to_string(line) + " of " + index_path + ", " +
                     std::to_string(count) + (count == 1 ? " signature" : " signatures") +
                     " counted"};
}

notice quiet_stop_notice(const std::string& index_path, std::uint64_t line, const std::string& item,
                         std::uint64_t records) {
  return notice{"index read up to an item that is not a number", index_path,
                "line " + std::to_string(line) + ", " + item + ", " + std::to_string(records) +
                    (records == 1 ? " record" : " records") + " written"};
}
