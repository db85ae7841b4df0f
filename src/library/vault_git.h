// The vault's two outside sources: a git repository the app keeps its own
// shallow clone of, and a network share mounted again from its address.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_handle.h"
#include "util/result.h"

namespace vault {

namespace fs = std::filesystem;

// "git-" and the 16 hex digits of SipHash-1-3 (zero key) of the trimmed
// address followed by 0xFF: the clone folder's name.
std::string clone_folder_name(std::string_view address);

// The clone folder of an address: <local data>/vaults/<clone_folder_name>.
// Creates nothing.
Result<fs::path> git_dir(const host::AppHandle& app, std::string_view address);

// Runs `git` from the search path ("-C dir" first when given), with no
// prompts or askpass helpers, SSH in batch mode, empty input, none of the
// user's or the system's settings but their credential ones (for a clone
// or a fetch) and no inherited GIT_DIR and the like; answers the
// trimmed output, or "git isn't installed ({})", "git {} timed out",
// "git {}: {}" (the line of git's complaint that says what failed).
Result<std::string> git(const std::optional<fs::path>& dir, const std::vector<std::string>& args);

// Brings the clone up to date (a shallow fetch, hard reset and clean), or
// clones afresh into a folder without `.git`; answers the short hash.
Result<std::string> git_update(std::string_view address, std::string_view branch, const fs::path& dir);

// Addresses git may clone: https://, ssh://, git:// and the scp form
// user@host:path, plus the schemes listed in PARLAVO_VAULT_GIT_PROTOCOLS
// (colon-separated, e.g. "file" for tests).
Status check_address(std::string_view address);

// Asks the desktop (gio) to mount the share, within the git time limit.
Status mount_share(std::string_view address);

// How long one git or mount run may take before it is killed (90 s; tests
// shorten it).
void set_git_limit(std::chrono::seconds limit);

}  // namespace vault
