#include "live/commands.h"

#include <algorithm>
#include <atomic>

#include "core/dispatcher.h"
#include "live/echo_guard.h"
#include "live/live.h"
#include "live/live_sessions.h"
#include "live/session_summary.h"
#include "live/voice_capture.h"
#include "live/voice_input.h"
#include "live/voice_out.h"
#include "translate/live_spec.h"
#include "util/tasks.h"

namespace live {

namespace {

using dispatch::Ctx;

// Stops a session outside the slot's lock, so a slow stop never blocks the
// commands that only look at the slot.
Status stop_taken(std::shared_ptr<LiveSession> s) {
  if (!s) return Ok();
  return util::run_blocking([s = std::move(s)]() mutable { s->stop(); });
}

constexpr const char* kNoAsrVoice = "Load a Qwen3-ASR model first (Settings → Speech Recognition)";

using SessionSlot = util::Locked<std::shared_ptr<LiveSession>>;

// Starts a door's session with a placeholder in its slot meanwhile. A stop,
// or a later start, that takes the placeholder out cancels this start: it
// stores nothing, stops what it made and answers "cancelled".
Status start_door(SessionSlot& slot, const std::function<Result<std::unique_ptr<LiveSession>>()>& make) {
  auto mine = LiveSession::placeholder();
  struct Settle {
    SessionSlot& slot;
    const std::shared_ptr<LiveSession>& mine;
    ~Settle() {
      slot.with([&](auto& s) {
        if (s == mine) s = nullptr;  // a start that failed leaves the slot empty
      });
      mine->settle();
    }
  } settle{slot, mine};
  TRY_STATUS(stop_taken(slot.with([&](auto& s) { return std::exchange(s, mine); })));
  auto made = make();
  std::shared_ptr<LiveSession> fresh;
  if (made) fresh = std::move(*made);
  bool won = slot.with([&](auto& s) {
    if (s != mine) return false;
    s = fresh;
    return true;
  });
  if (!made) return std::unexpected(made.error());
  if (!won) {
    TRY_STATUS(stop_taken(std::move(fresh)));
    return Err("cancelled");
  }
  return Ok();
}

// The x-sample-rate header: visible ASCII, an optional "+", digits. A
// number too large for any rate reads as the largest, so it gets the range
// text rather than "missing".
std::optional<uint64_t> sample_rate_header(const host::InvokeRequest& req) {
  auto it = req.headers.find("x-sample-rate");
  if (it == req.headers.end()) return std::nullopt;
  std::string_view v = it->second;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(ch - '0'), uint64_t(UINT32_MAX) + 1);
  }
  return n;
}

// Starts and stops of the voice output, counted under the slot's lock: a
// start that finds the count moved on when its device is open was
// overtaken by a stop or a later start, and keeps nothing.
std::atomic<uint64_t> VOICE_OUT_TURN{0};

void stop_voice_out(util::Slot<voice_out::VoiceOut>& slot) {
  if (auto g = slot.lock(); g) {
    ++VOICE_OUT_TURN;
    if (auto old = g->take()) old->stop();  // joined while the slot is held
  }
}

// A captioning session on the loaded recogniser: `no_asr` when none is
// loaded; the translation's spec is checked before anything opens.
Result<std::unique_ptr<LiveSession>> start_on_asr(Ctx& c, const char* no_asr, std::optional<std::string> source_lang,
                                                  const std::optional<commands::LiveTranslateConfig>& translate,
                                                  loopback::CaptureSource source, std::string prefix,
                                                  std::shared_ptr<voice_speaker::SpeakerSpec> speaker = nullptr) {
  auto& st = c.state;
  bool mlx = false;
  {
    auto g = TRY(st.asr.lock());
    if (g.empty()) return Err(no_asr);
    mlx = g->is_mlx();
  }
  std::optional<TranslateSpec> spec;
  if (translate) spec = TRY(commands::live_translate_spec(*translate, st));
  return util::run_blocking([&]() {
    return start(c.app, st.asr, mlx ? st.mlx_lock : nullptr, std::move(source_lang), std::move(spec),
                 std::move(source), std::move(prefix), std::move(speaker));
  });
}

}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  voice_input::register_commands(d);
  live_sessions::register_commands(d);
  live_sessions::register_summary_commands(d);

  d.on("loopback_info", [](Ctx&) -> Result<util::Json> { return to_json(loopback::info()); });

  d.on("start_live_capture",
       [](Ctx& c, std::optional<std::string> source_lang,
          std::optional<commands::LiveTranslateConfig> translate) -> Status {
         return start_door(c.state.live_session, [&] {
           return start_on_asr(c, kNoAsr, source_lang, translate, loopback::CaptureSource::loopback(), "live");
         });
       });

  d.on("stop_live_capture", [](Ctx& c) -> Status {
    return stop_taken(c.state.live_session.with([](auto& s) { return std::exchange(s, nullptr); }));
  });

  d.on("start_voice_capture",
       [](Ctx& c, std::optional<std::string> mic_device, std::optional<std::string> source_lang,
          std::optional<commands::LiveTranslateConfig> translate,
          std::optional<commands::VoiceTtsConfig> tts) -> Status {
         auto& st = c.state;
         return start_door(st.voice_session, [&]() -> Result<std::unique_ptr<LiveSession>> {
           std::shared_ptr<voice_speaker::SpeakerSpec> speaker;
           if (tts) {
             auto g = TRY(st.supertonic.lock());
             if (g.empty()) return Err("Supertonic TTS is not loaded");
             speaker = std::make_shared<voice_speaker::SpeakerSpec>();
             speaker->voice = tts->voice;
             speaker->lang = tts->lang;
             speaker->tts = st.supertonic;
             speaker->play = voice_speaker::voice_player(st.voice_out);
             speaker->speed = tts->speed;
             speaker->steps = tts->steps;
           }
           return start_on_asr(c, kNoAsrVoice, source_lang, translate, loopback::CaptureSource::mic(mic_device), "voice",
                               speaker);
         });
       });

  d.on("stop_voice_capture", [](Ctx& c) -> Status {
    return stop_taken(c.state.voice_session.with([](auto& s) { return std::exchange(s, nullptr); }));
  });

  d.on("list_audio_devices", [](Ctx&) -> Result<util::Json> {
    auto r = TRY(util::run_blocking([] { return voice_out::list_devices(); }));
    return voice_out::to_json(r);
  });
  d.on("setup_virtual_mic", [](Ctx&) -> Result<util::Json> {
    return util::Json(TRY(util::run_blocking([] { return voice_out::setup_virtual_mic(); })));
  });

  d.on("voice_out_start", [](Ctx& c, std::optional<std::string> device, bool monitor) -> Status {
    auto& slot = c.state.voice_out;
    std::shared_ptr<voice_out::VoiceOut> old;
    uint64_t turn = 0;
    {
      auto g = TRY(slot.lock());
      turn = ++VOICE_OUT_TURN;
      old = g.take();
    }
    if (old) old->stop();
    // An output whose device or sound server goes away ends, and the voice
    // windows are told why.
    voice_out::OnEnd told = [app = c.app](const std::string& why) {
      auto [name, payload] = event_message("voice", StatusEvent{"error", why});
      (void)app.emit(name, payload);
    };
    auto started = TRY(util::run_blocking([&]() -> Result<std::unique_ptr<voice_out::VoiceOut>> {
      // The room hears the voice unless it goes to the virtual microphone alone.
      bool audible = true;
      if (device && !monitor) {
        auto devices = voice_out::list_devices();
        if (!devices && devices.error() == pulse::kNoServer) return std::unexpected(devices.error());
        if (devices && devices->virtual_mic_output == *device) audible = false;
      }
      echo_guard::ECHO.set_audible(audible);
      echo_guard::ECHO.reset();
      return voice_out::VoiceOut::start(device, monitor, told);
    }));
    {
      auto g = TRY(slot.lock());
      if (VOICE_OUT_TURN == turn) {
        if (auto other = g.take()) other->stop();
        g.put(std::shared_ptr<voice_out::VoiceOut>(std::move(started)));
        return Ok();
      }
    }
    started->stop();  // overtaken while it opened: nothing of it stays
    return Err("cancelled");
  });
  d.on("voice_out_stop", [](Ctx& c) -> Status {
    stop_voice_out(c.state.voice_out);
    return Ok();
  });
  d.on("voice_out_clear", [](Ctx& c) -> Status {
    if (auto g = c.state.voice_out.lock(); g && !g->empty()) (*g)->clear();
    return Ok();
  });
  d.on("voice_out_pending", [](Ctx& c) -> Result<util::Json> {
    auto g = c.state.voice_out.lock();
    if (!g || g->empty()) return util::Json(0.0);
    return util::Json((*g)->pending_secs());
  });
  d.on("voice_out_play", [](Ctx& c) -> Status {
    auto* body = std::get_if<host::Bytes>(&c.request.payload);
    if (!body) return Err("voice_out_play expects a raw f32 PCM body");
    auto rate = sample_rate_header(c.request);
    if (!rate) return Err("missing x-sample-rate header");
    if (*rate < voice_out::kMinRate || *rate > voice_out::kMaxRate)
      return Err("x-sample-rate must be between {} and {}", voice_out::kMinRate, voice_out::kMaxRate);
    auto samples = voice_out::decode_f32le(body->data);
    auto g = TRY(c.state.voice_out.lock());
    if (g.empty()) return Err("Voice output not started");
    return g->play(samples, static_cast<uint32_t>(*rate));
  });
}

}  // namespace live
