// Running an outside program: an argument list (no shell), empty standard
// input, standard output and error captured whole.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

struct ProcessOutput {
  int status = -1;  // exit status; -1 when a signal ended it
  std::string out;  // standard output, bytes as written
  std::string err;  // standard error
  bool timed_out = false;  // killed at the time limit; status and output are what was left
  bool stalled = false;    // killed after `idle_timeout` without output; timed_out is set too
};

struct ProcessOptions {
  // Set in the child's environment; the rest is inherited.
  std::vector<std::pair<std::string, std::string>> env;
  // Left out of the child's environment.
  std::vector<std::string> unset;
  // Looks `program` up on the search path, as a shell would.
  bool search_path = false;
  // Above zero: the program and everything it started are killed once it
  // has run this long.
  std::chrono::milliseconds timeout{0};
  // Above zero: killed the same way once neither pipe has had a byte for
  // this long (a program waiting on a peer that never answers).
  std::chrono::milliseconds idle_timeout{0};
  // When set, standard output goes here as it arrives instead of into
  // ProcessOutput::out, so a long output is never held whole.
  std::function<void(std::string_view)> on_out;
};

// Runs `program` (a path, or a name with search_path) with `args` and waits
// for it, both pipes drained meanwhile. The error is the
// errno of a start that failed (ENOENT when the program does not exist).
std::expected<ProcessOutput, int> run_process(const std::string& program, const std::vector<std::string>& args,
                                              const ProcessOptions& opt = {});

}  // namespace util
