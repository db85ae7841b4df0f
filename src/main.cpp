// Entry: the shortcut trigger, the bridge clients, or the application.
#include <string>
#include <vector>

#include "app/linux_shortcuts.h"
#include "app/run.h"
#include "host/client.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int status = 0;
  if (linux_shortcuts::cli_trigger(args, status)) return status;
  if (args.size() > 1 && args[1] == "call") return host::client_call({args.begin() + 2, args.end()});
  if (args.size() > 1 && args[1] == "events") return host::client_events({args.begin() + 2, args.end()});
  return app::run();
}
