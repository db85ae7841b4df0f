// A private PulseAudio daemon for one test: its own runtime folders and
// HOME, no system configuration, a null sink, and a socket that only this
// process's clients are pointed at (PULSE_SERVER).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace live_test {

inline std::string run_cmd(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class PrivatePulse {
 public:
  // sink_args: the null sink's options, e.g. "rate=48000 channels=2 format=float32le".
  explicit PrivatePulse(const std::string& sink_args) {
    auto run = dir.path / "run";
    std::filesystem::create_directories(run);
    std::filesystem::create_directories(dir.path / "pulse");
    std::filesystem::create_directories(dir.path / "home");
    ::chmod(run.c_str(), 0700);
    socket = (dir.path / "native").string();
    // Nothing of the test's environment reaches it (env -i): only these.
    std::vector<std::string> args = {"-i", "PATH=/usr/bin:/bin", "HOME=" + (dir.path / "home").string(),
                                     "XDG_RUNTIME_DIR=" + run.string(),
                                     "PULSE_RUNTIME_PATH=" + (dir.path / "pulse").string()};
    // It dies with this program, also when a crash or a sanitizer's report
    // ends it before the destructor runs: left running, it would hold the
    // test's output open and CTest would wait for it to its time limit.
    args.insert(args.end(), {"setpriv", "--pdeathsig", "KILL",
                             "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                             "--use-pid-file=no", "--realtime=no", "--high-priority=no",
                             "--log-target=stderr", "--log-level=error",
                             "-L", "module-null-sink sink_name=parlavo_test " + sink_args,
                             "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket});
    util::ChildOptions o;
    o.search_path = true;
    o.out = o.err = util::Stream::inherit;
    auto c = util::Child::start("env", args, o);
    if (!c) return;
    server = std::move(*c);
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    ready = wait_until("the private pulseaudio", [] {
      return run_cmd("pactl info 2>/dev/null").find("parlavo_test") != std::string::npos;
    }, std::chrono::seconds(60));
  }
  ~PrivatePulse() {
    server.end(kHelperGrace);
    ::unsetenv("PULSE_SERVER");
  }

  // Recording streams the server has open.
  size_t source_outputs() {
    auto out = run_cmd("pactl list short source-outputs 2>/dev/null");
    return static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
  }

  TempDir dir;
  std::string socket;
  util::Child server;
  bool ready = false;
};

}  // namespace live_test
