// Fitting one dubbed line into the time its subtitle occupied.
#include <algorithm>
#include <cmath>

#include "speech/tts/dub_fit.h"
#include "speech/tts/supertonic_tts.h"

namespace dub {

namespace {

// Absolute sample value that must be exceeded to count as speech.
constexpr float kLoud = 0.01f;
constexpr float kShortestSlot = 0.05f;  // slots this short are not fitted
constexpr float kBand = 0.25f;          // seconds of miss tolerated before a retry
constexpr float kSmallestChange = 0.03f;

// Seconds to a sample index, not below 0.
size_t sample_at(double seconds, uint32_t rate) {
  const double p = std::floor(seconds * rate);
  return p > 0 ? static_cast<size_t>(p) : 0;
}

}  // namespace

// `x` is the length at speed 1, `c` the user's speed. For a slot of 4 s and c = 1, x = 6 gives
// 1.5, x = 10 is capped at 1.9, x = 2 stops at 0.9, and 3.6 to 4 stays at 1. A `c` beyond either
// bound is kept as the bound.
float speed_rule(float x, float slot, float c) {
  const float a = x / c;
  if (a > slot) return std::min(x / slot, std::max(c, 1.9f));
  if (a < 0.9f * slot) return std::max(x / (0.9f * slot), std::min(c, std::max(0.8f * c, 0.9f)));
  return c;
}

std::pair<size_t, size_t> speech_span(std::span<const float> s, uint32_t rate) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n && !(std::fabs(s[i]) > kLoud)) ++i;
  // All quiet. Past this point a loud sample exists, so the backward scan needs no bounds check.
  if (i == n) return {0, 0};
  size_t j = n - 1;
  while (!(std::fabs(s[j]) > kLoud)) --j;
  // At 44100 Hz this keeps 661 samples before the speech and 1764 after it.
  const size_t lead = size_t(uint64_t(rate) * 15 / 1000);
  const size_t tail = size_t(rate / 25);
  return {i > lead ? i - lead : 0, std::min(n, j + tail)};
}

Result<std::pair<std::vector<float>, float>> synthesize_line(supertonic_tts::SupertonicTts& engine,
                                                             const DubLine& line, const VoiceSettings& voice,
                                                             uint32_t seed) {
  const float slot = static_cast<float>(line.end - line.start);
  const float c = voice.speed;
  // The callback picks the speed from the predicted length: 4 s counts as 2.76, 1 s as 0.3.
  auto first = TRY(engine.synthesize_with(line.text, voice.voice, voice.lang, voice.steps, seed, [&](float d) {
    // The predictor runs long on short texts; this is the length actually heard.
    const float x = std::max(0.94f * d - 1.0f, 0.3f * d);
    return (x > 0 && slot > kShortestSlot) ? speed_rule(x, slot, c) : c;
  }));

  const uint32_t rate = engine.sample_rate();
  const auto [b, e] = speech_span(first.first, rate);
  const float m = rate ? float(e - b) / float(rate) : 0.0f;
  const float u = first.second;
  if (slot <= kShortestSlot || m == 0.0f) return first;

  // u × m is the length at speed 1. With a slot of 4 and c = 1, 5 s heard at speed 1 gives v =
  // 1.25; lengths from 3.35 to 4.25 count as hits.
  const float v = u * m > 0 ? speed_rule(u * m, slot, c) : c;
  const bool missed = m > slot + kBand || m < 0.9f * slot - kBand;
  // A speed already at its bound would only produce the same take again.
  if (!missed || !(std::fabs(v - u) > kSmallestChange)) return first;
  return engine.synthesize_with(line.text, voice.voice, voice.lang, voice.steps, seed, [v](float) { return v; });
}

bool place_line(std::vector<float>& timeline, uint32_t rate, std::optional<double> next_start,
                std::span<const float> samples, double line_start) {
  const auto [b, e] = speech_span(samples, rate);
  std::span<const float> speech = samples.subspan(b, e - b);
  const size_t n = speech.size();
  const size_t pos = sample_at(line_start, rate);

  std::vector<float> squeezed;
  bool was_squeezed = false;
  if (next_start) {
    const size_t limit = sample_at(*next_start, rate);
    // Without room before the next start, the line keeps its full length; the test also keeps the
    // subtraction from wrapping.
    if (limit > pos && n > limit - pos) {
      const size_t avail = limit - pos;
      // The ratio below would divide by zero.
      if (avail == 1) {
        squeezed.assign(1, speech[0]);
      } else {
        squeezed.resize(avail);
        // Maps first to first and last to last: 9 samples into 5 reads 0, 2, 4, 6, 8.
        const double ratio = double(n - 1) / double(avail - 1);
        for (size_t k = 0; k < avail; ++k) {
          const double p = double(k) * ratio;
          const size_t q = std::min(static_cast<size_t>(p), n - 1);
          const size_t q2 = std::min(q + 1, n - 1);
          squeezed[k] = speech[q] + (speech[q2] - speech[q]) * static_cast<float>(p - double(q));
        }
      }
      speech = squeezed;
      was_squeezed = true;
    }
  }

  if (timeline.size() < pos + speech.size()) timeline.resize(pos + speech.size(), 0.0f);
  // Replaces what is there; nothing is mixed.
  std::copy(speech.begin(), speech.end(), timeline.begin() + static_cast<ptrdiff_t>(pos));
  return was_squeezed;
}

}  // namespace dub
