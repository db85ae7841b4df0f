// Where a running application's bridge listens, as its clients read it.
#pragma once

#include <filesystem>
#include <string>

#include "util/result.h"

namespace host {

// Bridge connection details as written by a running application.
struct BridgeInfo {
  int port = 0;       // loopback port
  std::string token;  // bearer token
};
Result<BridgeInfo> read_bridge_info(const std::filesystem::path& token_file);
std::filesystem::path default_bridge_file();

}  // namespace host
