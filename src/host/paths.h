// Where the application keeps its files on Linux.
#pragma once

#include <filesystem>

#include "util/result.h"

namespace host {

namespace fs = std::filesystem;

// $XDG_DATA_HOME/parlavo, else ~/.local/share/parlavo. Both the application
// data directory and the local data directory.
Result<fs::path> app_data_dir();

// Shipped read-only resources: $PARLAVO_RESOURCE_DIR, else <exe>/../share/parlavo,
// else the source tree's resources/ folder (development builds).
Result<fs::path> resource_dir();

// The per-user private runtime folder: $XDG_RUNTIME_DIR/parlavo, else
// /tmp/parlavo-<uid>; created 0700 and checked to be ours.
Result<fs::path> runtime_dir();

// The same folder's path, without creating it.
fs::path runtime_dir_path();

// Private temporary folder: <runtime dir>/tmp, else a fresh mkdtemp folder.
Result<fs::path> temp_dir();

// The running executable's path, if it can be found.
Result<fs::path> current_exe();

}  // namespace host
