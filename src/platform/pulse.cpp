/*
 * Captures from the default output's monitor through PulseAudio's blocking simple API and tallies,
 * block by block, the samples read, those not exactly zero and the largest magnitude.
 */
#include "platform/pulse.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <cmath>
#include <vector>

#include "platform/opener.h"
#include "util/json.h"
#include "util/text.h"

namespace platform::pulse {

Result<Probe> listen_to_output(std::chrono::milliseconds duration) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 16000, 1};
  pa_buffer_attr attr{};
  // All ones leaves the maximum buffer length to the server.
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.fragsize = 1600 * sizeof(float);  // 100 ms
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "Parlavo", PA_STREAM_RECORD, "@DEFAULT_MONITOR@", "setup check", &spec,
                               nullptr, &attr, &err);
  if (!s) return Err("System audio cannot be captured: {}", pa_strerror(err));
  Probe p;
  std::vector<float> buf(1600);
  auto deadline = std::chrono::steady_clock::now() + duration;
  // The clock is checked only between blocking reads of 1600 samples (1600 / 16000 = 100 ms), so a
  // capture can overrun `duration`.
  while (std::chrono::steady_clock::now() < deadline) {
    // A failed read ends the capture early; the counts so far are still returned.
    if (pa_simple_read(s, buf.data(), buf.size() * sizeof(float), &err) < 0) break;
    p.samples += buf.size();
    for (float v : buf) {
      if (v == 0.0f) continue;
      ++p.nonzero;
      p.peak = std::max(p.peak, std::fabs(v));
    }
  }
  pa_simple_free(s);
  return p;
}

}  // namespace platform::pulse
