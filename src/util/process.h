// Running an outside program: an argument list (no shell), empty standard
// input, standard output and error captured whole.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace util {

struct ProcessOutput {
  int status = -1;  // exit status; -1 when a signal ended it
  std::string out;  // standard output, bytes as written
  std::string err;  // standard error
};

struct ProcessOptions {
  // Set in the child's environment; the rest is inherited.
  std::vector<std::pair<std::string, std::string>> env;
};

// Runs `program` (a path) with `args` and waits for it. The error is the
// errno of a start that failed (ENOENT when the program does not exist).
std::expected<ProcessOutput, int> run_process(const std::string& program, const std::vector<std::string>& args,
                                              const ProcessOptions& opt = {});

}  // namespace util
