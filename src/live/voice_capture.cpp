/*
 * Reads the speech settings from JSON and builds the function through which spoken clips reach the
 * voice output. A clip the output accepts is also reported to the echo guard; a dropped one is
 * not.
 */
#include "live/voice_capture.h"

#include "live/echo_guard.h"
#include "live/voice_out.h"
#include "util/log.h"
#include "util/record.h"

namespace commands {

namespace {
constexpr util::Field<VoiceTtsConfig> kConfigFields[] = {
    util::read_only<&VoiceTtsConfig::voice>("voice", {.required = true}),
    util::read_only<&VoiceTtsConfig::lang>("lang", {.required = true}),
    util::read_only<&VoiceTtsConfig::speed>("speed", {.required = true}),
    util::read_only<&VoiceTtsConfig::steps>("steps", {.required = true}),
};
}  // namespace

Result<VoiceTtsConfig> VoiceTtsConfig::from_json(const util::Json& v) {
  return util::read_record(v, kConfigFields,
                           {.expected = "struct VoiceTtsConfig", .seq = util::RecordForm::Seq::exact});
}

}  // namespace commands

namespace voice_speaker {

// The slot is looked up again for every clip, so the player can be built before an output exists
// and follows a later replacement.
Play voice_player(util::Slot<voice_out::VoiceOut> slot) {
  return std::make_shared<const std::function<void(std::span<const float>, uint32_t)>>(
      [slot](std::span<const float> samples, uint32_t rate) {
        auto g = slot.lock();
        if (!g || g->empty()) return;  // no output running: dropped, and no echo window
        if (auto st = (*g)->play(samples, rate); !st) {
          util::log("voice-speaker", "clip dropped: {}", st.error());
          return;
        }
        // Reported after play has accepted the clip, by its own length: 12000 samples at 24000 Hz
        // are 0.5 s.
        echo_guard::ECHO.played(static_cast<float>(samples.size()) / static_cast<float>(rate));
      });
}

}  // namespace voice_speaker
