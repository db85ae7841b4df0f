// What the voice speaker reports of one spoken translation (voice-tts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/json.h"

namespace voice_speaker {

struct SpeechEvent {
  uint64_t id = 0;
  std::string state;  // "speaking", then "done" or "error"
  uint64_t synth_ms = 0;
  uint64_t audio_ms = 0;
  std::optional<std::string> error;

  bool operator==(const SpeechEvent&) const = default;
};

inline util::Json to_json(const SpeechEvent& e) {
  util::Json j = util::Json::object();
  j["id"] = e.id;
  j["state"] = e.state;
  j["synthMs"] = e.synth_ms;
  j["audioMs"] = e.audio_ms;
  j["error"] = e.error ? util::Json(*e.error) : util::Json(nullptr);
  return j;
}

}  // namespace voice_speaker
