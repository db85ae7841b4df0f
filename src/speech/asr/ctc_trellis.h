// The arithmetic of CTC forced alignment, apart from any model: audio
// normalisation, per-frame log-softmax, the Viterbi path through the
// blank-interleaved label trellis, and word times from that path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "util/result.h"

namespace ctc_align {

// One output frame of the acoustic model: 320 samples at 16 kHz.
inline constexpr float kFrameSecs = 0.02f;

// (start, end) in seconds from the first sample of the stretch.
using WordTime = std::pair<float, float>;

// Log-probabilities, frame-major: value of token v at frame t at t * vocab + v.
struct LogProbs {
  std::vector<float> values;  // frames x vocab
  size_t frames = 0;          // T
  size_t vocab = 0;           // V
  float at(size_t t, size_t v) const { return values[t * vocab + v]; }
};

// Zero mean, unit variance; a silent stretch stays finite (the 1e-7 term).
std::vector<float> normalize_audio(std::span<const float> audio);

// Per frame: logit - (max + ln sum exp(logit - max)); NaN logits do not set the max.
LogProbs log_softmax(std::span<const float> logits, size_t frames, size_t vocab);

// The trellis state at every frame of the best path over 2L+1 states
// (2j blank, 2j+1 token j). Needs frames >= 1 and tokens non-empty, every
// id below vocab.
std::vector<size_t> viterbi_path(const LogProbs& lp, std::span<const int64_t> tokens);

// Word times from the token ids of each word (a word may have none). Fails
// with "audio too short to align ({} frames < {} chars)" when there are
// fewer frames than characters, and names an id the model does not score.
Result<std::vector<WordTime>> word_times(const LogProbs& lp, const std::vector<std::vector<int64_t>>& words);

}  // namespace ctc_align
