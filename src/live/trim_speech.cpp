/*
 * Measures the loudness of a recording in 20 ms frames, finds the first and last loud ones and
 * returns the stretch between them with a margin; pauses inside the speech are kept.
 */
#include "live/trim_speech.h"

#include <algorithm>
#include <cmath>

namespace practice {

namespace {
constexpr size_t kFrame = 320;        // 20 ms at 16 kHz
constexpr size_t kMargin = 4000;      // 0.25 s
constexpr float kSilentPeak = 0.004f;
constexpr float kMinThreshold = 0.006f;
constexpr float kPeakShare = 0.12f;
constexpr float kMinVoicedSecs = 0.25f;
}  // namespace

Result<Trimmed> trim_speech(std::span<const float> rec) {
  std::vector<float> levels;
  levels.reserve(rec.size() / kFrame + 1);
  for (size_t at = 0; at < rec.size(); at += kFrame) {
    size_t n = std::min(kFrame, rec.size() - at);
    float sum = 0;
    for (size_t i = 0; i < n; ++i) sum += rec[at + i] * rec[at + i];
    levels.push_back(std::sqrt(sum / static_cast<float>(n)));
  }
  if (levels.empty()) return Err("silent");
  float peak = *std::max_element(levels.begin(), levels.end());
  if (!(peak >= kSilentPeak)) return Err("silent");  // NaN counts as silent too

  // A peak of 0.1 gives 0.012; below 0.05 the fixed minimum rules. With a peak between 0.004 and
  // 0.006 no frame passes, and the whole recording counts as voiced.
  float threshold = std::max(kPeakShare * peak, kMinThreshold);
  size_t first = 0, last = levels.size() - 1;
  auto above = [&](float l) { return l > threshold; };
  if (auto it = std::find_if(levels.begin(), levels.end(), above); it != levels.end()) {
    first = static_cast<size_t>(it - levels.begin());
    last = levels.size() - 1 - static_cast<size_t>(std::find_if(levels.rbegin(), levels.rend(), above) - levels.rbegin());
  }
  // Counted in whole frames even when the last is partial: 12 frames are 0.24 s and fail, 13 are
  // 0.26 s and pass.
  float voiced = static_cast<float>((last - first + 1) * kFrame) / 16000.0f;
  if (voiced < kMinVoicedSecs) return Err("too-short");

  // Compared before subtracting, since size_t would wrap: frame 12 starts at 3840, so the cut is
  // at 0; frame 20 gives 2400.
  size_t from = first * kFrame >= kMargin ? first * kFrame - kMargin : 0;
  size_t to = std::min((last + 1) * kFrame + kMargin, rec.size());
  return Trimmed{std::vector<float>(rec.begin() + static_cast<std::ptrdiff_t>(from),
                                    rec.begin() + static_cast<std::ptrdiff_t>(to)),
                 voiced};
}

}  // namespace practice
