// The client side of the shortcut trigger: `parlavo --trigger <action>` hands
// the action to the running application over a per-user local socket.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace host {

inline constexpr const char* kInvalidTriggerAction =
    "Invalid shortcut action (use 1 to 32 of a-z, 0-9, _ and -)";

// An action name: 1 to 32 of a-z, 0-9, "_" and "-".
bool valid_trigger_action(std::string_view action);

// <private runtime folder>/parlavo-<uid>.sock
std::filesystem::path trigger_socket_path();

// Handles a `--trigger` command line: sends the action and answers true
// (the process then ends with the status in `exit_status`); false when the
// command line holds no "--trigger".
bool cli_trigger(const std::vector<std::string>& argv, int& exit_status);

}  // namespace host
