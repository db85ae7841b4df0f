// The sound server (PulseAudio, or PipeWire's PulseAudio service): its
// default output, and a short capture of what the default output plays.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "util/result.h"

namespace platform::pulse {

// Counts over the captured samples.
struct Probe {
  uint64_t samples = 0;
  uint64_t nonzero = 0;
  float peak = 0;
};

// Records the default output's monitor for `duration` (mono, 16 kHz).
Result<Probe> listen_to_output(std::chrono::milliseconds duration);

}  // namespace platform::pulse
