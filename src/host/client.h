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
// `answer_limit` is how long it waits for the answer to begin.
int client_call(const std::vector<std::string>& args, std::chrono::seconds answer_limit);

// What a command's answer may take: an at-once command answers within
// minutes, a task (a download, a transcription) may run for hours.
inline constexpr std::chrono::seconds kAtOnceAnswerLimit{300};
inline constexpr std::chrono::seconds kTaskAnswerLimit{12 * 3600};

// The windows whose events can be read.
inline constexpr const char* kWindowLabels[] = {"main", "translate-popup", "tray-popup", "pet"};

// parlavo events [--window W]: one JSON line {"event","payload"} per event;
// exit 0 when the application ends the stream (it quit).
int client_events(const std::vector<std::string>& args);

}  // namespace host
