// One run of the tool: the files the arguments name opened, the signatures
// read, the count told, the records written and the topic closed.
#pragma once

#include <optional>

#include "messages/failure.h"
#include "messages/file_messages.h"
#include "platform/platform.h"
#include "progress/progress.h"

/// What the run holds in memory now: named when memory runs out where no
/// piece could say so.
struct held_now {
  const char* what = arguments_held;
  const char* path = "";
};

/// The three arguments: the index file or "-count", the signature file and
/// the topic file.
struct run_arguments {
  const char* first;
  const char* signatures;
  const char* topic;
};

/// Builds the topic file the arguments ask for. stop_notice is set to what is
/// told after the records of a run that succeeds; progress_line is shown
/// where the run is worth watching.
outcome run(const run_arguments& arguments, const platform::standard_streams& streams,
            held_now& held, progress::line& progress_line, std::optional<notice>& stop_notice);
