// The live pipeline: a capture feeding 16 kHz chunks to the "live-asr"
// worker, which cuts utterances by energy, recognises interim, speculative
// and final transcripts and hands text to the translation queue. Every
// result leaves as an event named after the door ("live" or "voice").
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "host/app_handle.h"
#include "live/live_translate.h"
#include "live/loopback.h"
#include "live/speech_event.h"
#include "live/thread.h"
#include "speech/asr/asr.h"
#include "translate/live_translate_spec.h"
#include "translate/mlx_pending.h"
#include "util/json.h"
#include "util/result.h"
#include "util/slot.h"

namespace voice_speaker {
struct SpeakerSpec;
class SpeakerTx;
}  // namespace voice_speaker

namespace live {

// Speculative and final recognitions waiting for the MLX lock.
inline std::atomic<uint64_t> ASR_WAITING{0};

inline constexpr uint32_t kRate = 16000;
inline constexpr size_t kFrame = 320;  // 20 ms

struct TranscriptEvent {
  uint64_t id = 0;
  std::string text;
  bool is_final = false;
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  std::optional<std::string> language;

  bool operator==(const TranscriptEvent&) const = default;
};
util::Json to_json(const TranscriptEvent& e);

struct LevelEvent {
  float rms = 0;  // 0 … 1
};
struct StatusEvent {
  std::string state;  // "running", "stopped" or "error"
  std::optional<std::string> message;
};

using LiveEvent =
    std::variant<TranscriptEvent, live_translate::TranslationEvent, voice_speaker::SpeechEvent, LevelEvent, StatusEvent>;
using Sink = std::shared_ptr<const std::function<void(const LiveEvent&)>>;

// Emits to all windows as <prefix>-transcript, -translation, -tts, -level, -status.
Sink ui_sink(const host::AppHandle& app, const std::string& prefix);
// The event name and payload a sink sends for an event.
std::pair<std::string, util::Json> event_message(const std::string& prefix, const LiveEvent& e);

struct Tuning {
  float end_silence_s;
  float max_utterance_s;
  float interim_every_s;
  float spec_pause_s;
  float end_silence_mid_s;
  float end_silence_long_s;
  bool adaptive_end;
  bool cut_at_quietest;
  bool yield_to_mlx;
  bool speculative;
  bool prefix_reuse;
};
inline constexpr Tuning kLiveTuning{0.6f, 9.0f, 1.0f, 0.2f, 0.35f, 0.2f, true, true, true, true, true};
inline constexpr Tuning kVoiceTuning{1.0f, 12.0f, 1.0f, 0.2f, 0.6f, 0.35f, true, true, true, true, true};
const Tuning& tuning_for(const std::string& prefix);

// One recognition of 16 kHz mono samples with the forced language (none:
// detect) and a forced token prefix (the MLX engine's only).
using Recognize = std::function<Result<asr::AsrOutput>(std::span<const float>, const std::optional<std::string>&,
                                                       std::span<const uint32_t>)>;
// Over the recogniser slot: locked for each call, "Qwen3-ASR model was
// unloaded" once emptied. Raising `cancel` ends a remote request in flight.
Recognize slot_recognizer(util::Slot<asr::AsrEngine> slot, std::shared_ptr<std::atomic<bool>> cancel = nullptr);

struct WorkerParts {
  Tuning tuning = kLiveTuning;
  Sink sink;
  Recognize recognize;
  std::shared_ptr<std::mutex> mlx_lock;            // the MLX recogniser only
  std::shared_ptr<live_translate::Queue> queue;    // none: no translation
  std::function<bool()> muted;                     // none: never muted
  std::optional<std::string> language;             // blank or "auto": detect
};

// The segmenter and recogniser driver, fed whole passes of audio.
class Worker {
 public:
  explicit Worker(WorkerParts parts);

  // One pass: the samples that arrived (zeros in their place while muted),
  // then the interim check. A recognition error ends the worker.
  Status feed(std::span<const float> samples, bool muted = false);
  // The last final of an utterance still being spoken.
  Status flush();
  // Reads passes from the channel until it closes or the stop flag is
  // raised, then flushes.
  Status run(loopback::ChunkChannel& rx, const std::atomic<bool>& stop);

  uint64_t next_id() const { return next_id_; }
  // 16 kHz samples cut into frames so far.
  uint64_t samples_processed() const { return total_; }

 private:
  struct Spec {
    std::string text;
    size_t end;
    std::optional<std::string> language;
  };
  Status frame(std::span<const float> f);
  Status end_utterance();
  Status cut_utterance();
  Status transcribe(bool final, size_t end);
  Status finalize_spec();
  void drop_spec();
  void reset_utterance();
  Result<asr::AsrOutput> recognize(std::string_view tag, size_t end);
  std::optional<std::string> current_language() const;
  void send(LiveEvent e) const { (*p_.sink)(e); }
  TranscriptEvent transcript(std::string text, size_t end, bool final, uint64_t id) const;

  WorkerParts p_;
  std::vector<float> input_;
  std::vector<float> preroll_;
  std::vector<float> preroll_levels_;
  std::vector<float> utt_;
  std::vector<float> utt_levels_;
  std::vector<uint32_t> last_interim_tokens_;
  std::vector<uint32_t> forced_prefix_;
  std::optional<std::string> detected_;
  std::optional<Spec> spec_;
  std::unordered_set<std::string> queued_sentences_;
  uint64_t utt_start_ = 0;
  uint64_t voiced_ = 0;
  uint64_t silence_ = 0;
  uint64_t len_at_interim_ = 0;
  uint64_t total_ = 0;
  uint64_t next_id_ = 1;
  uint64_t since_level_ = 0;
  float level_peak_ = 0;
  float floor_ = 0.003f;
  float peak_amp_ = 0;
  bool in_speech_ = false;
  bool warned_ = false;
};

inline constexpr const char* kNoAudioWarning =
    "No system audio received yet. If something is playing, check that it plays on the default output device "
    "(its monitor is what live captions hear), then restart live captions.";

// Opens a capture; the live pipeline's seam for tests.
using CaptureStart =
    std::function<Result<loopback::LoopbackCapture>(const loopback::CaptureSource&, loopback::ChunkChannel::Sender)>;

class LiveSession {
 public:
  LiveSession() = default;
  LiveSession(const LiveSession&) = delete;
  ~LiveSession() { stop(); }
  // Idempotent; returns when every thread of the session has ended.
  void stop();

  // Holds a door's slot while a start runs. Whoever takes it out and stops
  // it cancels that start: stop() returns once the start has settled.
  static std::shared_ptr<LiveSession> placeholder();
  // The start a placeholder stands for has stored its session or, having
  // lost, stopped what it made.
  void settle();

 private:
  friend struct Starter;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  // Raised by a stop whose worker is still recognising after a grace period.
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<loopback::LoopbackCapture> capture_;
  std::shared_ptr<loopback::ChunkChannel> channel_;
  JoinHandle worker_;
  std::shared_ptr<live_translate::Queue> queue_;
  JoinHandle translator_;
  std::shared_ptr<voice_speaker::SpeakerTx> speaker_tx_;
  JoinHandle speaker_;
  std::mutex stop_m_;
  std::condition_variable settled_cv_;
  bool placeholder_ = false;
  bool settled_ = false;
};

struct StartArgs {
  Sink sink;
  util::Slot<asr::AsrEngine> asr;
  std::shared_ptr<std::mutex> mlx_lock;  // only with the MLX recogniser
  std::optional<std::string> language;
  std::optional<TranslateSpec> translate;
  loopback::CaptureSource source;
  std::string prefix = "live";
  CaptureStart capture = loopback::start_source;
  Recognize recognize;  // none: the slot's engine
  std::shared_ptr<voice_speaker::SpeakerSpec> speaker;  // the voice door's, when it speaks
};

// Assembles and starts a session (capture, worker, translation thread).
Result<std::unique_ptr<LiveSession>> start(StartArgs args);
Result<std::unique_ptr<LiveSession>> start(const host::AppHandle& app, util::Slot<asr::AsrEngine> asr,
                                           std::shared_ptr<std::mutex> mlx_lock, std::optional<std::string> language,
                                           std::optional<TranslateSpec> translate, loopback::CaptureSource source,
                                           std::string prefix,
                                           std::shared_ptr<voice_speaker::SpeakerSpec> speaker = nullptr);

inline constexpr const char* kNoAsr = "Load a Qwen3-ASR model first (Settings → ASR)";

}  // namespace live
