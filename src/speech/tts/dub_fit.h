// Inside the dubbing module: fitting one line into its slot (speed choice,
// one retry, silence trimming, squeezing before the next line) and the
// job's pool size. Other folders use dub.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "speech/tts/dub.h"

namespace supertonic_tts { class SupertonicTts; }

namespace dub {

// The speed for speech of natural length x (seconds at speed 1) in a slot
// of `slot` seconds at the user's speed c: faster (to at most max(c, 1.9))
// when it overruns, slower (to at least min(c, max(0.8c, 0.9))) when it
// fills less than 90 %, else c.
float speed_rule(float x, float slot, float c);

// [begin, end) of the speech in `samples`: 15 ms before the first sample
// louder than 0.01 to 40 ms after the last; empty when none is.
std::pair<size_t, size_t> speech_span(std::span<const float> samples, uint32_t rate);

// Speaks one line, choosing the speed from the predicted duration, and
// once more at a corrected speed when the result misses the slot by more
// than a quarter second. Answers (samples, speed used).
Result<std::pair<std::vector<float>, float>> synthesize_line(supertonic_tts::SupertonicTts& engine,
                                                             const DubLine& line, const VoiceSettings& voice,
                                                             uint32_t seed);

// Writes the trimmed speech over the timeline at the line's start, growing
// it as needed; squeezes it (linear resampling) to end by `next_start`.
// True when it was squeezed.
bool place_line(std::vector<float>& timeline, uint32_t rate, std::optional<double> next_start,
                std::span<const float> samples, double line_start);

struct PoolSize {
  size_t engines = 1;  // Supertonic instances
  size_t threads = 1;  // runtime threads per instance
  bool spin = true;    // idle runtime threads spin: only with one instance
};
// By default one engine per 2 processors and per 8 GB, at most 4; a valid
// DUB_INSTANCES replaces the count (0 means 1).
PoolSize pool_size(size_t cores, double memory_gb, std::optional<std::string_view> dub_instances);

// Finite and within 12 hours; a region also starts no later than it ends.
Status check_times(const std::vector<DubLine>& lines, const std::optional<Region>& region);

}  // namespace dub
