// Voice input: one spoken turn for the assistant's chat box or the pet. The
// microphone is recorded until the speaker pauses (or asks to stop, or 60 s
// pass), the silence around the speech is cut and the rest is recognised.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "live/live.h"
#include "live/loopback.h"
#include "speech/asr/asr.h"
#include "util/json.h"
#include "util/result.h"
#include "util/slot.h"

namespace dispatch { class Dispatcher; }

namespace voice_input {

// True while a turn runs, from the command's start to its answer.
inline std::atomic<bool> BUSY{false};

// The listening state and the user's requests.
enum State : uint8_t { kIdle = 0, kListening = 1, kStopRequested = 2, kCancelRequested = 3 };
inline std::atomic<uint8_t> STATE{kIdle};

// The answer of a turn.
struct Heard {
  std::string text;                     // trimmed, never empty
  std::optional<std::string> language;  // the recogniser's, else the argument as given
};
util::Json to_json(const Heard& h);

// Called with (speech heard in this turn, level 0 … 1).
using LevelSink = std::function<void(bool heard, float level)>;

// The collector's clock and chunk wait, replaceable in tests.
struct Timing {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::milliseconds wait{100};
};

// Reads chunks until the turn is over: 1.2 s of silence after speech
// (counted in samples), a stop request, 60 s of audio or the capture's end.
// Answers the whole frames from the start, or "cancelled" or "no-speech"
// (nothing voiced within 8 s).
Result<std::vector<float>> collect_turn(loopback::ChunkChannel& rx, const LevelSink& level, const Timing& timing = {});

using Emit = std::function<void(const std::string& name, const util::Json& payload)>;

// Opens the microphone (none: the default input), collects the turn with
// "voice-input" level events, and always stops the capture.
Result<std::vector<float>> record(const Emit& emit, const std::optional<std::string>& mic,
                                  const live::CaptureStart& capture = loopback::start_source,
                                  const Timing& timing = {});

// What a turn needs besides its arguments.
struct Deps {
  util::Slot<asr::AsrEngine> asr;
  std::shared_ptr<std::mutex> mlx_lock;             // the application's; taken for the MLX recogniser only
  Emit emit;
  live::CaptureStart capture = loopback::start_source;
  Timing timing;
};

// The whole command: "busy" while another turn runs, "asr-not-loaded",
// the turn's own errors, "no-speech" for an empty result.
Result<Heard> listen(const Deps& deps, const std::optional<std::string>& mic,
                     const std::optional<std::string>& language);

// voice_input_listen, voice_input_stop, voice_input_cancel.
void register_commands(dispatch::Dispatcher& d);

}  // namespace voice_input
