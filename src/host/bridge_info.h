// Where a running application's bridge listens, as its clients read it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "util/result.h"

namespace host {

// A write to a connection fails when its peer takes no byte of it for this
// long (an event stream nobody reads is closed then).
inline constexpr std::chrono::seconds kWriteStallLimit{30};

// Bridge connection details as written by a running application.
struct BridgeInfo {
  int port = 0;       // loopback port
  std::string token;  // bearer token
};

// Reads the bridge file after the checks the application made when it wrote
// it: its folder is a folder of this user that no one else may open, the
// file is this user's, regular and private. Anything else is refused with
// the reason, so commands (and what they carry) never go to a bridge another
// user set up. A missing file is "Parlavo is not running (no {file})".
Result<BridgeInfo> read_bridge_info(const std::filesystem::path& token_file);
std::filesystem::path default_bridge_file();

// The folder check alone (for the trigger socket beside the bridge file).
Status check_private_folder(const std::filesystem::path& dir);

}  // namespace host
