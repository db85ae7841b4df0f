// File helpers: whole-file reads, crash-safe replacement, private folders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

namespace fs = std::filesystem;

// Reads a whole file; the error is the system's message.
Result<std::string> read_file(const fs::path& path);

// Replaces `path` with `data`: a temporary file in the same folder, fsync,
// rename over the old one, fsync the folder. Readers see the old or the new
// file, never a mix. `mode` applies to the new file.
Status write_atomic(const fs::path& path, std::string_view data, unsigned mode = 0644);

// Creates `dir` (and parents) and makes sure it is ours and 0700, so files
// in it cannot be read or replaced by other users.
Status ensure_private_dir(const fs::path& dir);

// Moves an unreadable store file aside as "<name>.bad-<unix time>"; answers
// the new path.
Result<fs::path> move_aside(const fs::path& path);

// Whole seconds since the Unix epoch (0 before it).
int64_t unix_now();

}  // namespace util
