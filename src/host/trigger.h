// The client side of the shortcut trigger: `parlavo --trigger <action>` hands
// the action to the running application over a per-user local socket.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace host {

inline constexpr const char* kInvalidTriggerAction =
    "Invalid shortcut action (use 1 to 32 of a-z, 0-9, _ and -)";

// What `--trigger` may take in all, from connecting to the application's
// answer; and that answer, sent once the action is taken.
inline constexpr std::chrono::seconds kTriggerLimit{3};
inline constexpr std::string_view kTriggerTaken = "ok\n";

// An action name: 1 to 32 of a-z, 0-9, "_" and "-".
bool valid_trigger_action(std::string_view action);

// <private runtime folder>/parlavo-<uid>.sock
std::filesystem::path trigger_socket_path();

// Handles a `parlavo --trigger [action]` command line ("--trigger" the first
// argument): sends the action and answers true (the process then ends with
// the status in `exit_status`: 0 once the application took it, 1 when it
// does not run or does not answer within kTriggerLimit); false otherwise.
bool cli_trigger(const std::vector<std::string>& argv, int& exit_status);

}  // namespace host
