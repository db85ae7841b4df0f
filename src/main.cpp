// Entry: the shortcut trigger, the bridge clients, or the application.
// The clients are linked here alone; the application is loaded from its
// shared library only when it runs, so a key binding's `--trigger` or a
// script's `call` starts in a few milliseconds.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/command_table.h"
#include "host/client.h"
#include "host/paths.h"
#include "host/trigger.h"

#ifndef PARLAVO_VERSION
#define PARLAVO_VERSION "0.0.0"
#endif

namespace {

constexpr const char* kUsage =
    "usage: parlavo                        run the application\n"
    "       parlavo call <command> [json] [--data-file FILE] [-H name:value]...\n"
    "                                      send one command to the running application\n"
    "       parlavo events [--window W]    print its events as JSON lines (window: main)\n"
    "       parlavo --trigger [action]     hand it a shortcut action (default: quick)\n"
    "       parlavo --help | --version\n";

constexpr const char* kEngine = "libparlavo_engine.so";

// Beside the executable (a build tree), else in <prefix>/lib/parlavo.
int run_application() {
  namespace fs = std::filesystem;
  std::vector<fs::path> candidates;
  if (auto exe = host::current_exe()) {
    candidates.push_back(exe->parent_path() / kEngine);
    candidates.push_back(exe->parent_path().parent_path() / "lib" / "parlavo" / kEngine);
  }
  std::string why = "the executable's folder is unknown";
  std::string looked;
  for (const auto& path : candidates) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      looked += (looked.empty() ? "" : " and ") + path.string();
      why = fmt::format("{} is missing (looked for {}); build it with scripts/build.sh, or install the tree with "
                        "cmake --install",
                        kEngine, looked);
      continue;
    }
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      // Most often ONNX Runtime, which a build tree finds in the dependency cache.
      why = fmt::format("{}; run scripts/build.sh again (it restores ~/.cache/parlavo-deps), or run a tree made "
                        "with cmake --install, which holds what it needs",
                        ::dlerror());
      break;
    }
    auto entry = reinterpret_cast<int (*)()>(::dlsym(lib, "parlavo_engine_run"));
    if (!entry) {
      why = ::dlerror();
      break;
    }
    return entry();
  }
  std::fprintf(stderr, "parlavo: cannot load the application: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int status = 0;
  if (host::cli_trigger(args, status)) return status;
  if (args.size() == 1) return run_application();
  const std::string& first = args[1];
  if (first == "call") {
    std::chrono::seconds limit = host::kAtOnceAnswerLimit;
    if (args.size() > 2)
      for (const auto& c : dispatch::command_table())
        if (c.name == args[2] && c.kind == dispatch::Kind::Task) limit = host::kTaskAnswerLimit;
    return host::client_call({args.begin() + 2, args.end()}, limit);
  }
  if (first == "events") return host::client_events({args.begin() + 2, args.end()});
  // The options stand alone: a word after one is a mistake, not ignored.
  const bool alone = args.size() == 2;
  if (alone && (first == "--help" || first == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (alone && first == "--version") {
    std::printf("parlavo %s\n", PARLAVO_VERSION);
    return 0;
  }
  // Anything else is a mistake: nothing starts.
  if (first == "--help" || first == "-h" || first == "--version")
    std::fprintf(stderr, "parlavo: %s takes no arguments\n%s", first.c_str(), kUsage);
  else
    std::fprintf(stderr, "parlavo: unknown %s '%s'\n%s", first.starts_with("-") ? "option" : "command", first.c_str(),
                 kUsage);
  return 2;
}
