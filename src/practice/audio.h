// Exercise audio: the sentence spoken by the synthesis engine, the last 32
// clips kept for replays, and the natural spoken length of each sentence
// that the pace judgement of spoken answers reads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace supertonic_tts { class SupertonicTts; }

namespace practice {

using Samples = std::shared_ptr<const std::vector<float>>;

struct Clip {
  std::string key;  // "voice|slow|text", as requested
  Samples samples;  // mono, as the engine made them
  uint32_t rate = 0;
};

// One synthesis: (spoken text, voice, speed factor) -> samples.
using Speak = std::function<Result<std::vector<float>>(std::string_view text, std::string_view voice, float speed)>;

// Curly quotes made straight, white space trimmed.
std::string tts_text(std::string_view text);
// Root mean square of each `frame` samples (the last frame may be shorter).
std::vector<float> frame_rms(const std::vector<float>& samples, size_t frame);
// Seconds from the first to the last loud 20 ms frame; 0 for a quiet clip.
float voiced_secs(const std::vector<float>& samples, uint32_t rate);
// The measured natural length of a sentence by its key, if it was spoken.
std::optional<float> natural_secs(const std::string& key);

// The clip from the cache, else spoken by `speak` at `rate` and cached.
Result<Clip> synth(const Speak& speak, uint32_t rate, std::string_view text, std::string_view voice, bool slow);
Result<Clip> synth(supertonic_tts::SupertonicTts& engine, std::string_view text, std::string_view voice, bool slow);

// The rate as 4 little-endian bytes, then each sample as a little-endian float.
std::string clip_bytes(const Clip& clip);

}  // namespace practice
