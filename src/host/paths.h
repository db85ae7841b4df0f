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

// Private temporary folder on disk: $XDG_CACHE_HOME/parlavo/tmp, else
// ~/.cache/parlavo/tmp (0700, checked to be ours); else a fresh mkdtemp folder.
Result<fs::path> temp_dir();

// The lock file of the temporary folder's owner, beside the folder in
// $XDG_CACHE_HOME/parlavo; empty when the folder is a fresh mkdtemp one that
// no other process can share.
fs::path temp_dir_lock_file();

// Removes what an earlier run left in the temporary folder; only the one
// running instance may call it, before it makes files there. Answers how
// many entries went.
Result<size_t> clear_temp_dir();

// The running executable's path, if it can be found.
Result<fs::path> current_exe();

}  // namespace host
