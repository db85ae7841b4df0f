#include "host/bridge_info.h"

#include "host/paths.h"
#include "util/files.h"
#include "util/json.h"

namespace host {

Result<BridgeInfo> read_bridge_info(const std::filesystem::path& token_file) {
  auto text = TRY(util::read_file(token_file));
  auto j = TRY(util::parse_json(text));
  BridgeInfo info;
  info.port = TRY(util::field<int32_t>(j, "port"));
  info.token = TRY(util::field<std::string>(j, "token"));
  return info;
}

std::filesystem::path default_bridge_file() { return runtime_dir_path() / "bridge.json"; }

}  // namespace host
