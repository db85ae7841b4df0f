#include "live/voice_out.h"

#include "util/text.h"

namespace voice_out {

Result<FoundDevice> device_by_id(pulse::Connection& host, const std::string& id) {
  auto colon = id.find(':');
  if (colon == std::string::npos) return Err("bad device id {}: missing host prefix", id);
  if (!util::equals_ignore_ascii_case(std::string_view(id).substr(0, colon), "pulseaudio"))
    return Err("bad device id {}: unknown audio host", id);
  std::string name = id.substr(colon + 1);
  if (auto sources = host.sources())
    for (auto& d : *sources)
      if (d.name == name) return FoundDevice{std::move(d), false};
  if (auto sinks = host.sinks())
    for (auto& d : *sinks)
      if (d.name == name) return FoundDevice{std::move(d), true};
  return Err("Audio device not found: {}", id);
}

}  // namespace voice_out
