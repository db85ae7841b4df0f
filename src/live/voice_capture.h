// Speak & Translate's speech settings and the player that feeds the voice
// output and tells the echo guard what it played.
#pragma once

#include <string>
#include <string_view>

#include "core/state.h"
#include "live/voice_speaker.h"
#include "util/json.h"
#include "util/result.h"

namespace commands {

struct VoiceTtsConfig {
  std::string voice;
  std::string lang;
  float speed = 1.0f;
  uint32_t steps = 5;

  static constexpr std::string_view json_type = "record:commands::VoiceTtsConfig";
  // An object with exactly these keys, or an array of the four values.
  static Result<VoiceTtsConfig> from_json(const util::Json& v);
};

}  // namespace commands

namespace voice_speaker {

// Plays into whatever VoiceOut the slot holds at that moment; nothing (and
// no echo window) while it is empty.
Play voice_player(util::Slot<voice_out::VoiceOut> slot);

}  // namespace voice_speaker
