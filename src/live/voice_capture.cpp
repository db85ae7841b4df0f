#include "live/voice_capture.h"

#include "live/echo_guard.h"
#include "live/voice_out.h"
#include "util/log.h"

namespace commands {

Result<VoiceTtsConfig> VoiceTtsConfig::from_json(const util::Json& v) {
  VoiceTtsConfig c;
  if (v.is_object()) {
    c.voice = TRY(util::field<std::string>(v, "voice"));
    c.lang = TRY(util::field<std::string>(v, "lang"));
    c.speed = TRY(util::field<float>(v, "speed"));
    c.steps = TRY(util::field<uint32_t>(v, "steps"));
    return c;
  }
  if (v.is_array()) {
    if (v.size() != 4) return Err("invalid length {}, expected struct VoiceTtsConfig with 4 elements", v.size());
    c.voice = TRY(util::read_json<std::string>(v[0]));
    c.lang = TRY(util::read_json<std::string>(v[1]));
    c.speed = TRY(util::read_json<float>(v[2]));
    c.steps = TRY(util::read_json<uint32_t>(v[3]));
    return c;
  }
  return Err(util::invalid_type(v, "struct VoiceTtsConfig"));
}

}  // namespace commands

namespace voice_speaker {

Play voice_player(util::Slot<voice_out::VoiceOut> slot) {
  return std::make_shared<const std::function<void(std::span<const float>, uint32_t)>>(
      [slot](std::span<const float> samples, uint32_t rate) {
        auto g = slot.lock();
        if (!g || g->empty()) return;  // no output running: dropped, and no echo window
        if (auto st = (*g)->play(samples, rate); !st) {
          util::log("voice-speaker", "clip dropped: {}", st.error());
          return;
        }
        echo_guard::ECHO.played(static_cast<float>(samples.size()) / static_cast<float>(rate));
      });
}

}  // namespace voice_speaker
