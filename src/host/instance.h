// One application per user and data folder. The first start holds an
// exclusive lock on a file in the data folder for its whole life; the kernel
// drops it when the process ends, crash included, so no stale lock is left.
#pragma once

#include <filesystem>

#include "util/result.h"

namespace host {

// "parlavo.lock" in the data folder.
std::filesystem::path instance_lock_file(const std::filesystem::path& data_dir);

// Takes the lock and keeps it until the process ends: true when this process
// now holds it, false when another one does. Errors are the system's.
Result<bool> take_instance_lock(const std::filesystem::path& lock_file);

}  // namespace host
