// Shortcut trigger: a desktop key binding runs `parlavo --trigger <action>`,
// which hands the action to the running application over a per-user socket;
// the application passes it to the main window as `shortcut-trigger`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_handle.h"
#include "host/trigger.h"
#include "util/result.h"

namespace dispatch { class Dispatcher; }

namespace linux_shortcuts {

// An action name: 1 to 32 of a-z, 0-9, "_" and "-".
inline bool valid_action(std::string_view action) { return host::valid_trigger_action(action); }

// <private runtime folder>/parlavo-<uid>.sock
inline std::filesystem::path socket_path() { return host::trigger_socket_path(); }

// Handles a `--trigger` command line (see host::cli_trigger).
inline bool cli_trigger(const std::vector<std::string>& argv, int& exit_status) {
  return host::cli_trigger(argv, exit_status);
}

// "<executable> --trigger <action>", the executable quoted for a shell.
Result<std::string> shortcut_command(std::string_view action);

// Starts the listener thread on the socket; each valid action read from a
// connection of this user reaches the main window as `shortcut-trigger`.
Status start_listener(const host::AppHandle& app);
void stop_listener();

void register_commands(dispatch::Dispatcher& d);

}  // namespace linux_shortcuts
