// Command-line clients of a running application's bridge.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "util/result.h"

namespace host {

// Sends one command without arguments to the running application and
// answers its error, if any. Keeps trying for `patience` while the bridge
// is not there yet (an application still starting).
Status call_running(const std::string& command, std::chrono::milliseconds patience);

// parlavo call <command> [json] [--data-file F] [-H name:value]...
// Prints the answer (exit 0) or the error message on stderr (exit 1).
int client_call(const std::vector<std::string>& args);

// parlavo events [--window W]: one JSON line {"event","payload"} per event.
int client_events(const std::vector<std::string>& args);

}  // namespace host
