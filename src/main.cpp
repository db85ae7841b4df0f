// Entry: the shortcut trigger, the bridge clients, or the application.
#include <cstdio>
#include <string>
#include <vector>

#include "app/linux_shortcuts.h"
#include "app/run.h"
#include "host/client.h"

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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int status = 0;
  if (linux_shortcuts::cli_trigger(args, status)) return status;
  if (args.size() == 1) return app::run();
  const std::string& first = args[1];
  if (first == "call") return host::client_call({args.begin() + 2, args.end()});
  if (first == "events") return host::client_events({args.begin() + 2, args.end()});
  if (first == "--help" || first == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("parlavo %s\n", PARLAVO_VERSION);
    return 0;
  }
  // Anything else is a mistake: nothing starts.
  std::fprintf(stderr, "parlavo: unknown %s '%s'\n%s", first.starts_with("-") ? "option" : "command", first.c_str(),
               kUsage);
  return 2;
}
