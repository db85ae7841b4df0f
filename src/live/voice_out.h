// Voice output: audio devices as the front end names them
// ("PulseAudio:<server name>"), the virtual microphone (a null sink whose
// monitor is remapped into a source), and VoiceOut: one or two playback
// streams fed from queues of mono samples at any rate.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "live/pulse.h"
#include "live/thread.h"
#include "util/json.h"
#include "util/result.h"

namespace voice_out {

inline constexpr const char* kVirtualMicSink = "parlavo_vmic";
inline constexpr const char* kVirtualMicSource = "parlavo_vmic_mic";
inline constexpr const char* kIdPrefix = "PulseAudio:";
inline constexpr uint32_t kMaxQueueSecs = 60;  // a clip that would queue past it: "busy"
inline constexpr uint32_t kMinRate = 8000;     // x-sample-rate of voice_out_play
inline constexpr uint32_t kMaxRate = 384000;

struct FoundDevice {
  pulse::Device device;
  bool is_sink = false;  // an output; capturing from it records its monitor
};

// Resolves an identifier among the server's sinks and sources: "bad device
// id {}: {}" when it is malformed, "Audio device not found: {}" when no
// device has that name.
Result<FoundDevice> device_by_id(pulse::Connection& host, const std::string& id);

struct AudioDevice {
  std::string id;
  std::string name;
  bool is_default = false;
};
struct AudioDevices {
  std::vector<AudioDevice> inputs;
  std::vector<AudioDevice> outputs;
  std::optional<std::string> virtual_mic_output;
  std::optional<std::string> virtual_mic_name;
};
util::Json to_json(const AudioDevices& d);

// Inputs are the server's sources without sink monitors (those are the
// system-audio capture's own); outputs its sinks.
Result<AudioDevices> list_devices();
// Creates the virtual microphone when it is missing; answers its output id.
Result<std::string> setup_virtual_mic();

// Little-endian 32-bit floats; 1 to 3 trailing bytes are ignored.
std::vector<float> decode_f32le(std::string_view bytes);

// Linear interpolation from `rate` to `out_rate`.
std::vector<float> resample(std::span<const float> in, uint32_t rate, uint32_t out_rate);

// The queue one playback stream reads. The audio thread only try-locks it:
// when a writer holds it, that period plays silence rather than waiting.
struct SampleQueue {
  std::mutex m;
  std::deque<float> samples;
  void render(float* out, size_t frames, uint32_t channels);
};

// Told, from the output's thread, why an output ended by itself.
using OnEnd = std::function<void(const std::string& why)>;

struct Output {
  std::shared_ptr<SampleQueue> queue;
  std::shared_ptr<std::atomic<bool>> stop;
  live::JoinHandle thread;
  uint32_t rate = 0;
  std::shared_ptr<pulse::Ended> ended;  // its device or the sound server went away
  void close();
  Output() = default;
  Output(Output&&) = default;
  Output& operator=(Output&& o) noexcept {
    close();
    queue = std::move(o.queue);
    stop = std::move(o.stop);
    thread = std::move(o.thread);
    rate = o.rate;
    ended = std::move(o.ended);
    return *this;
  }
  ~Output() { close(); }  // its thread is joined, never left running
};

// Opens a device (none: the default output, which it follows) on its
// "voice-out" thread and waits up to 20 s for its rate. A named device is
// never swapped for another: when it goes, the output ends and says why.
Result<Output> open_output(const std::optional<std::string>& device, OnEnd on_end = {});

class VoiceOut {
 public:
  static Result<std::unique_ptr<VoiceOut>> start(const std::optional<std::string>& device, bool monitor,
                                                 OnEnd on_end = {});
  ~VoiceOut() { stop(); }
  // Queues a clip on every output still running; "busy" when the first
  // queue would then hold more than a minute of audio, a refusal when the
  // clip alone is longer, and why when the first output ended.
  Status play(std::span<const float> samples, uint32_t rate);
  float pending_secs();
  void clear();
  void stop();
  size_t outputs() const { return outputs_.size(); }

 private:
  std::vector<Output> outputs_;
};

inline constexpr const char* kOpenTimeout =
    "Timed out opening the audio output — check that the sound server (PulseAudio or PipeWire) answers, then try "
    "again.";

}  // namespace voice_out
