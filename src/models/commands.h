// The model-management commands: presence, loaded and status queries, the
// loads into the engine slots and the downloads.
#pragma once

namespace dispatch { class Dispatcher; }

namespace models {

void register_commands(dispatch::Dispatcher& d);

// Parts of register_commands, one per command file.
void register_presence_commands(dispatch::Dispatcher& d);
void register_load_commands(dispatch::Dispatcher& d);
void register_download_commands(dispatch::Dispatcher& d);

}  // namespace models
