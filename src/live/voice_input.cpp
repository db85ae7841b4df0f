/*
 * Runs one spoken turn: listen claims the turn, record opens the microphone, collect_turn decides
 * when the speaker is done, and the trimmed audio goes to the recogniser. Two atomics are shared
 * with the other commands: BUSY admits one turn at a time, and STATE carries a stop or cancel
 * request into the collecting loop. The recording and recognition run as one blocking task, whose
 * result listen waits for.
 */
#include "live/voice_input.h"

#include <algorithm>
#include <cmath>

#include "core/dispatcher.h"
#include "live/trim_speech.h"
#include "util/record.h"
#include "util/tasks.h"
#include "util/text.h"

namespace voice_input {

namespace {

using namespace std::chrono_literals;

constexpr size_t kFrame = 320;                  // 20 ms at 16 kHz
constexpr size_t kReserve = 160000;             // 10 s
constexpr size_t kMaxSamples = 960000;          // 60 s
constexpr size_t kEndSilenceSamples = 19200;    // 1.2 s
constexpr auto kNoSpeechAfter = 8s;
constexpr auto kLevelEvery = 60ms;
constexpr float kFloorStart = 0.004f, kFloorMin = 0.0008f, kFloorMax = 0.05f;
constexpr float kVoicedMin = 0.012f;

}  // namespace

namespace {
constexpr util::Field<Heard> kHeardFields[] = {
    util::write_only<&Heard::text>("text"),
    util::write_only<&Heard::language>("language"),
};
}  // namespace

util::Json to_json(const Heard& h) { return util::write_record(h, kHeardFields); }

Result<std::vector<float>> collect_turn(loopback::ChunkChannel& rx, const LevelSink& level, const Timing& t) {
  std::vector<float> audio;
  audio.reserve(kReserve);
  std::vector<float> pending;
  float floor = kFloorStart;
  bool speaking = false;
  // Where the silence after speech began, in samples of the turn: a pause is
  // the audio's own length, whatever the pace at which chunks arrive.
  constexpr size_t kNone = SIZE_MAX;
  size_t silence_start = kNone;
  float peak = 0;
  const auto start = t.now();
  auto last_event = start;

  for (;;) {
    // Looked at once per chunk or timeout, so a request is noticed within about one wait. Stop
    // keeps the audio so far, while cancel discards it.
    switch (STATE.load()) {
      case kStopRequested: return audio;
      case kCancelRequested: return Err("cancelled");
      default: break;
    }
    loopback::Chunk chunk;
    auto got = rx.recv_for(chunk, t.wait);
    if (got == loopback::ChunkChannel::Recv::Closed) return audio;
    if (got == loopback::ChunkChannel::Recv::Timeout) {
      // With no chunks arriving, the check at the loop's end is not reached, so the limit is
      // tested here as well.
      if (!speaking && t.now() - start > kNoSpeechAfter) return Err("no-speech");
      continue;
    }

    // Chunks need not be multiples of a frame: of 500 samples, 320 are measured now and 180 wait
    // for the next chunk. A partial frame left when the turn ends is not returned.
    pending.insert(pending.end(), chunk.begin(), chunk.end());
    bool ended = false;
    size_t off = 0;
    for (; pending.size() - off >= kFrame; off += kFrame) {
      const float* f = pending.data() + off;
      float sum = 0;
      for (size_t i = 0; i < kFrame; ++i) sum += f[i] * f[i];
      float lv = std::sqrt(sum / static_cast<float>(kFrame));
      size_t at = audio.size();
      audio.insert(audio.end(), f, f + kFrame);
      // The noise floor falls quickly and rises slowly, so speech hardly lifts it: from 0.004, a
      // frame at 0.001 brings it to 0.0034, but one at 0.1 only to 0.00496.
      float alpha = lv < floor ? 0.2f : 0.01f;
      floor = std::clamp(alpha * lv + (1 - alpha) * floor, kFloorMin, kFloorMax);
      // Up to a floor of 0.004 the fixed minimum of 0.012 decides; above it, three times the floor
      // does.
      if (lv > std::max(3 * floor, kVoicedMin)) {
        speaking = true;
        silence_start = kNone;
      } else if (speaking) {
        if (silence_start == kNone) silence_start = at;
        // Any voiced frame resets the start. With the first quiet frame at sample 32000, the turn
        // ends on the quiet frame at 51200; the rest of the chunk is still taken in.
        if (at - silence_start >= kEndSilenceSamples) ended = true;
      }
      peak = std::max(peak, lv);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(off));

    auto now = t.now();
    if (now - last_event >= kLevelEvery) {
      // The loudest frame since the last event, scaled for display: 0.05 shows as 0.3, and
      // anything from about 0.17 up as 1.
      if (level) level(speaking, std::min(6 * peak, 1.0f));
      peak = 0;
      last_event = now;
    }
    if (ended || audio.size() >= kMaxSamples) return audio;
    if (!speaking && now - start > kNoSpeechAfter) return Err("no-speech");
  }
}

Result<std::vector<float>> record(const Emit& emit, const std::optional<std::string>& mic,
                                  const live::CaptureStart& capture, const Timing& timing) {
  // Declared before the capture, so it is destroyed after it and the sender's channel outlives the
  // capture handle.
  loopback::ChunkChannel ch;
  auto cap = TRY(capture(loopback::CaptureSource::mic(mic), ch.sender()));
  auto out = collect_turn(
      ch,
      [&](bool heard, float level) {
        util::Json j = util::Json::object();
        j["state"] = "listening";
        j["level"] = level;
        j["heard"] = heard;
        if (emit) emit("voice-input", j);
      },
      timing);
  cap.stop();
  // A microphone that went away (or its sound server) is the answer, not the turn cut short.
  if (auto why = cap.ended()->why(); out && why) return Err(*why);
  return out;
}

Result<Heard> listen(const Deps& d, const std::optional<std::string>& mic, const std::optional<std::string>& language) {
  bool free = false;
  // The exchange tests and claims in one step, so two simultaneous calls cannot both start a turn.
  if (!BUSY.compare_exchange_strong(free, true)) return Err("busy");
  // Every way out after this point hands the turn back.
  struct Release {
    ~Release() {
      // STATE goes first: once BUSY is false another turn may set kListening, which a later store
      // here would wipe out.
      STATE.store(kIdle);
      BUSY.store(false);
    }
  } release;

  std::shared_ptr<std::mutex> mlx;
  {
    // Checked before recording so the user doesn't speak in vain. The guard ends with this block,
    // leaving the slot unlocked while the turn is recorded.
    auto g = TRY(d.asr.lock());
    if (g.empty()) return Err("asr-not-loaded");
    if (g->is_mlx()) mlx = d.mlx_lock;
  }
  // Stop and cancel requests are accepted from here on; earlier ones find another state and change
  // nothing.
  STATE.store(kListening);

  auto heard = util::run_blocking(
      [&]() -> Result<Heard> {
        auto audio = TRY(record(d.emit, mic, d.capture, d.timing));
        auto trimmed = practice::trim_speech(audio);
        if (!trimmed) {
          if (trimmed.error() == "silent" || trimmed.error() == "too-short") return Err("no-speech");
          return std::unexpected(trimmed.error());
        }
        if (d.emit) d.emit("voice-input", util::Json{{"state", "transcribing"}});
        std::unique_lock<std::mutex> gpu;
        // Taken after the recording, so the shared lock is held for the recognition alone, and
        // before the slot's lock.
        if (mlx) gpu = std::unique_lock(*mlx);
        // The slot was unlocked during the recording, so the engine may have been unloaded and has
        // to be checked again.
        auto g = TRY(d.asr.lock());
        if (g.empty()) return Err("asr-not-loaded");
        std::optional<std::string> lang = language;
        // The recogniser gets no language for "auto"; if it names none itself, the answer repeats
        // the argument, "auto" included.
        if (lang && *lang == "auto") lang.reset();
        auto out = TRY(g->transcribe(trimmed->samples, lang));
        return Heard{std::string(util::trim(out.text)), out.language ? out.language : language};
      },
      "");
  STATE.store(kIdle);
  if (!heard) return heard;
  if (heard->text.empty()) return Err("no-speech");
  return heard;
}

void register_commands(dispatch::Dispatcher& d) {
  d.on("voice_input_listen", [](dispatch::Ctx& c, std::optional<std::string> mic,
                                std::optional<std::string> language) -> Result<Heard> {
    Deps deps;
    deps.asr = c.state.asr;
    deps.mlx_lock = c.state.mlx_lock;
    deps.emit = [app = c.app](const std::string& name, const util::Json& payload) { (void)app.emit(name, payload); };
    return listen(deps, mic, language);
  });
  // Only a listening turn takes a request; afterwards it has no effect.
  d.on("voice_input_stop", [](dispatch::Ctx&) -> Status {
    uint8_t listening = kListening;
    STATE.compare_exchange_strong(listening, kStopRequested);
    return Ok();
  });
  d.on("voice_input_cancel", [](dispatch::Ctx&) -> Status {
    uint8_t listening = kListening;
    // The exchange succeeds only from kListening, so a request can't carry over into the next
    // turn, and of a stop and a cancel the first one wins.
    STATE.compare_exchange_strong(listening, kCancelRequested);
    return Ok();
  });
}

}  // namespace voice_input
