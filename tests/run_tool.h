// Runs the built tool from bash in a scratch folder.
#pragma once

#include <string>

#include "temp_dir.h"

struct run_result {
  int status;  // the exit status, or 128 + the signal that ended the command
  std::string error_text;
};

/// Runs command with bash -o pipefail in dir, standard error to a file;
/// "$TB" is the tool and "$PLAIN_TB" the tool built without sanitizers.
/// The command may not hold single quotes.
run_result run_in(const temp_dir& dir, const std::string& command);
