// Model files from the model hub into a folder of the data directory, one
// after another, with progress events for the windows.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_handle.h"
#include "util/result.h"

namespace downloads {

// A hub that trickles (a few bytes a second, which no stall limit notices)
// must still end: a transfer slower than this for this long fails with
// curl's "Operation too slow" and frees its folder for a retry.
inline constexpr long kRateFloorBytes = 1024;
inline constexpr long kRateFloorSecs = 60;

// The hub's address: $PARLAVO_HUB_BASE (trailing "/" dropped) when set, so a
// test or a mirror can stand in, else the public hub.
std::string hub_base();

// "{hub}/{repo}/resolve/main": where a repository's files are fetched from.
std::string repo_files_url(std::string_view repo);

// Downloads every file of `files` (relative names, "/" allowed) that does
// not exist under `dest` from "{base_url}/{name}", each through a ".part"
// file renamed when complete. Emits `event` with {file, downloaded, total,
// percent} whenever the whole percentage of the current file changes.
// Stops at the first failure; finished files stay. Calls for the same folder
// run one after another.
Status fetch_files(const host::AppHandle& app, std::string_view base_url, const std::vector<std::string>& files,
                   const std::filesystem::path& dest, const std::string& event);

}  // namespace downloads
