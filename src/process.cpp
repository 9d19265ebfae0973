// topic_builder: writes a topic file of numbered signatures, all of them in
// file order, or those an index file names, in its order.

#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messages/command_messages.h"
#include "messages/failure.h"
#include "platform/platform.h"
#include "progress/progress.h"
#include "run.h"

namespace {

enum exit_status { success = 0, usage_error = 1 };

/// Where set to 1, a stop at an item of the index that is not a number
/// fails the run, for scripts that must not go on with fewer records.
constexpr char strict_variable[] = "TOPIC_BUILDER_STRICT";

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away ends the tool by SIGPIPE where there is one, as
  // it ends other filters.
  platform::standard_streams streams;
  if (!platform::prepare_process(streams)) return failure_exit_status;
  const bool strict = platform::environment_is(strict_variable, "1");
  // Made first, so that memory running out is told without allocating;
  // where even this could not be had, the reason is said in English.
  std::string out_of_memory_text;
  held_now held;
  std::vector<std::string> arguments;  // held points into them
  progress::line progress_line;        // ended before any message
  try {
    out_of_memory_text = platform::error_text(platform::out_of_memory_error());
    arguments = platform::command_line(argc, argv);
    // A fourth argument (a glob that matched one file more, a stray word)
    // would turn an input into the topic: refused, naming it.
    if (arguments.size() != 4) {
      std::string usage_text =
          arguments.size() > 4 ? message_line(unexpected_argument(arguments[4])) : "";
      usage_text += usage_line;
      return platform::write_standard_error(usage_text) ? usage_error : failure_exit_status;
    }
    std::optional<notice> stop_notice;
    const outcome failed = run({arguments[1].c_str(), arguments[2].c_str(), arguments[3].c_str()},
                               streams, held, progress_line, stop_notice);
    progress_line.end();
    if (!failed) {
      if (!stop_notice) return success;
      // Strict, the notice is the run's one error line: the records before
      // the stop stay, as after a number that names no signature.
      const bool told = platform::write_standard_error(notice_line(*stop_notice));
      return told && !strict ? success : failure_exit_status;
    }
    platform::write_standard_error(message_line(*failed));
  } catch (const std::bad_alloc&) {
    progress_line.end();
    write_out_of_memory_line(held.what, held.path,
                             out_of_memory_text.empty() ? out_of_memory_in_english
                                                        : std::string_view(out_of_memory_text),
                             platform::write_standard_error);
  }
  return failure_exit_status;
}
