// Audio the tiny aligner models (scripts/ctc_aligner_fixtures.py) read as
// known letters: token k is a sine of k cycles per 20 ms frame, silence is
// the blank. Words are laid out frame by frame, so their true times are known.
#pragma once

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <numbers>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ctc_test {

inline constexpr size_t kFrame = 320;

inline std::filesystem::path fixture(std::string_view name) {
  return std::filesystem::path(PARLAVO_CTC_FIXTURES) / std::string(name);
}

// The fixture vocabulary: a-z are 1..26, the apostrophe 27.
inline int token_of(char c) { return c == '\'' ? 27 : c - 'a' + 1; }

// Writes words into a signal from a given frame on: each letter `tone`
// frames of its sine then `gap` silent frames, `word_gap` more silent frames
// after each word.
struct Speaker {
  std::vector<float>& signal;
  size_t frame;  // where the next word begins
  size_t tone = 2, gap = 1, word_gap = 2;

  // (first frame, one past the last tone frame) of the word.
  std::pair<size_t, size_t> say(std::string_view letters) {
    const size_t first = frame;
    size_t end = frame;
    for (char c : letters) {
      const int k = token_of(c);
      for (size_t f = 0; f < tone; ++f, ++frame) {
        if ((frame + 1) * kFrame > signal.size()) signal.resize((frame + 1) * kFrame, 0.0f);
        for (size_t n = 0; n < kFrame; ++n)
          signal[frame * kFrame + n] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * k * n / kFrame));
      }
      end = frame;
      frame += gap;
    }
    frame += word_gap;
    if (frame * kFrame > signal.size()) signal.resize(frame * kFrame, 0.0f);
    return {first, end};
  }
};

}  // namespace ctc_test
