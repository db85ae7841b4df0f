// The speech trimmer: cuts the silence around the speech of a recording,
// keeping 0.25 s of margin each side. Shared by voice input and the
// language-practice recorder, which answers its two messages unchanged.
#pragma once

#include <span>
#include <vector>

#include "util/result.h"

namespace practice {

struct Trimmed {
  std::vector<float> samples;  // the voiced span with its margins
  float voiced_secs = 0;       // length of the voiced span alone
};

// 16 kHz mono. Fails with "silent" (nothing above the floor) or
// "too-short" (under 0.25 s of voiced frames).
Result<Trimmed> trim_speech(std::span<const float> recording);

}  // namespace practice
