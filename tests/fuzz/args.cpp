// The dispatcher's argument reader over arbitrary request bodies: every
// argument type a command declares, read in order, answers a value or a
// message, never a crash.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/dispatcher.h"
#include "fuzz_support.h"
#include "host/invoke.h"

namespace {
template <class T>
void read(const host::InvokeRequest& req, const char* key) {
  auto v = dispatch::read_arg<T>("fuzz_command", key, req);
  if (!v) FUZZ_CHECK(!v.error().empty());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  host::InvokeRequest req;
  req.command = "fuzz_command";
  if (!host::set_json_body(req, fuzz::text(data, size))) return 0;
  read<std::string>(req, "text");
  read<std::optional<std::string>>(req, "text");
  read<bool>(req, "flag");
  read<uint64_t>(req, "n");
  read<int32_t>(req, "n");
  read<uint8_t>(req, "n");
  read<std::optional<int64_t>>(req, "n");
  read<double>(req, "x");
  read<float>(req, "x");
  read<std::vector<std::string>>(req, "list");
  read<std::vector<uint32_t>>(req, "list");
  read<std::optional<std::vector<std::pair<std::string, std::string>>>>(req, "pairs");
  read<util::Json>(req, "any");
  return 0;
}
