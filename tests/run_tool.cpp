#include "run_tool.h"

#include <sys/wait.h>

#include <cstdlib>

#include "temp_dir.h"

run_result run_in(const temp_dir& dir, const std::string& command) {
  const std::string line = "cd '" + dir.path() +
                           "' && TB='" TOPIC_BUILDER_BINARY
                           "' PLAIN_TB='" TOPIC_BUILDER_PLAIN_BINARY "' bash -o pipefail -c '" +
                           command + "' 2>.stderr";
  const int raw = std::system(line.c_str());
  const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return {status, read_file(dir.file(".stderr"))};
}
