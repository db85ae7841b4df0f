// Audio devices as the front end names them: "PulseAudio:<server name>".
#pragma once

#include <string>

#include "live/pulse.h"
#include "util/result.h"

namespace voice_out {

struct FoundDevice {
  pulse::Device device;
  bool is_sink = false;  // an output; capturing from it records its monitor
};

// Resolves an identifier among the server's sinks and sources: "bad device
// id {}: {}" when it is malformed, "Audio device not found: {}" when no
// device has that name.
Result<FoundDevice> device_by_id(pulse::Connection& host, const std::string& id);

}  // namespace voice_out
