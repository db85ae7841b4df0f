// Command-line clients of a running application's bridge.
#pragma once

#include <string>
#include <vector>

namespace host {

// parlavo call <command> [json] [--data-file F] [-H name:value]...
// Prints the answer (exit 0) or the error message on stderr (exit 1).
int client_call(const std::vector<std::string>& args);

// parlavo events [--window W]: one JSON line {"event","payload"} per event.
int client_events(const std::vector<std::string>& args);

}  // namespace host
