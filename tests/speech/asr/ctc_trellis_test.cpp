#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "speech/asr/ctc_trellis.h"

using namespace ctc_align;

namespace {

// Frames that each favour one token strongly (vocab: blank, a=1, b=2, c=3).
LogProbs peaked(const std::vector<int>& best, size_t vocab = 4) {
  LogProbs lp{std::vector<float>(best.size() * vocab, std::log(0.02f)), best.size(), vocab};
  for (size_t t = 0; t < best.size(); ++t) lp.values[t * vocab + best[t]] = std::log(0.94f);
  return lp;
}

LogProbs uniform(size_t frames, size_t vocab = 4) {
  return {std::vector<float>(frames * vocab, -std::log(float(vocab))), frames, vocab};
}

std::vector<WordTime> times(const LogProbs& lp, const std::vector<std::vector<int64_t>>& words) {
  auto r = word_times(lp, words);
  EXPECT_TRUE(r) << r.error();
  return r.value_or(std::vector<WordTime>{});
}

WordTime frames(size_t first, size_t last) { return {first * kFrameSecs, (last + 1) * kFrameSecs}; }

}  // namespace

TEST(CtcTrellis, WordTimesFromThePath) {
  // _ a a _ b _ c c _
  const auto lp = peaked({0, 1, 1, 0, 2, 0, 3, 3, 0});
  struct Case {
    const char* name;
    std::vector<std::vector<int64_t>> words;
    std::vector<WordTime> want;
  };
  const Case cases[] = {
      {"one word per letter", {{1}, {2}, {3}}, {frames(1, 2), frames(4, 4), frames(6, 7)}},
      {"letters of one word join", {{1, 2}, {3}}, {frames(1, 4), frames(6, 7)}},
      {"an empty middle word copies the one before", {{1, 2}, {}, {3}}, {frames(1, 4), frames(1, 4), frames(6, 7)}},
      {"an empty first word copies the second", {{}, {1, 2, 3}}, {frames(1, 7), frames(1, 7)}},
  };
  for (const auto& c : cases) EXPECT_EQ(times(lp, c.words), c.want) << c.name;
}

TEST(CtcTrellis, EqualLettersNeedABlankBetween) {
  // Three frames all saying "a": the second "a" can only come after a blank,
  // so the middle frame is spent on it.
  EXPECT_EQ(times(peaked({1, 1, 1}), {{1}, {1}}), (std::vector<WordTime>{frames(0, 0), frames(2, 2)}));
  EXPECT_EQ(viterbi_path(peaked({1, 1, 1}), std::vector<int64_t>{1, 1}), (std::vector<size_t>{1, 2, 3}));
  // Two frames for "aa": neither end state is reachable, the walk still
  // follows the recorded choices and every word gets a pair.
  EXPECT_EQ(times(peaked({1, 1}), {{1, 1}}), (std::vector<WordTime>{frames(0, 0)}));
  // Different letters may follow each other directly.
  EXPECT_EQ(times(peaked({1, 2}), {{1}, {2}}), (std::vector<WordTime>{frames(0, 0), frames(1, 1)}));
}

TEST(CtcTrellis, TiesFavourStayingThenStepping) {
  // With every path equally good, staying wins at each frame: the token is
  // left at once for the final blank, which is kept to the end.
  EXPECT_EQ(viterbi_path(uniform(4), std::vector<int64_t>{2}), (std::vector<size_t>{1, 2, 2, 2}));
  EXPECT_EQ(times(uniform(4), {{2}}), (std::vector<WordTime>{frames(0, 0)}));
  // Different letters may skip the blank between them; an end tie goes to the final blank.
  EXPECT_EQ(viterbi_path(uniform(2), std::vector<int64_t>{1, 2}), (std::vector<size_t>{1, 3}));
  EXPECT_EQ(viterbi_path(uniform(3), std::vector<int64_t>{1, 2}), (std::vector<size_t>{1, 3, 4}));
  EXPECT_EQ(times(uniform(3), {{1}, {2}}), (std::vector<WordTime>{frames(0, 0), frames(1, 1)}));
}

TEST(CtcTrellis, Failures) {
  std::vector<std::vector<int64_t>> eleven{{1, 2, 3, 1, 2, 3}, {1, 2, 3, 1, 2}};
  auto r = word_times(uniform(10), eleven);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "audio too short to align (10 frames < 11 chars)");
  EXPECT_TRUE(word_times(uniform(11), eleven));

  r = word_times(uniform(3), {{1, 4}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "CTC vocab id 4 outside the model's 4 outputs");
  EXPECT_FALSE(word_times(uniform(3), {{-1}}));
}

TEST(CtcTrellis, NothingToPlace) {
  // No letters, or no words, or no frames: no trellis is built and nothing is read.
  EXPECT_EQ(times(uniform(0), {}), std::vector<WordTime>{});
  EXPECT_EQ(times(uniform(0), {{}, {}}), (std::vector<WordTime>{{0, 0}, {0, 0}}));
  EXPECT_EQ(times(uniform(5), {{}}), (std::vector<WordTime>{{0, 0}}));
  auto r = word_times(uniform(0), {{1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "audio too short to align (0 frames < 1 chars)");
}

TEST(CtcTrellis, LogSoftmaxAndNormalisation) {
  const std::vector<float> logits{1, 2, 3, 1000, 1000, 1000};
  const auto lp = log_softmax(logits, 2, 3);
  const float norm = 3 + std::log(std::exp(-2.0f) + std::exp(-1.0f) + 1.0f);
  EXPECT_NEAR(lp.at(0, 0), 1 - norm, 1e-6);
  EXPECT_NEAR(lp.at(0, 2), 3 - norm, 1e-6);
  EXPECT_NEAR(lp.at(1, 1), -std::log(3.0f), 1e-4);  // large logits do not overflow

  // Silence (or a constant offset) has no variance: it stays finite and near zero.
  for (float x : normalize_audio(std::vector<float>(800, 0.0f))) ASSERT_EQ(x, 0.0f);
  for (float x : normalize_audio(std::vector<float>(800, 0.3f))) ASSERT_NEAR(x, 0.0f, 0.01f);
  const auto n = normalize_audio(std::vector<float>{1, 3, 1, 3});
  EXPECT_NEAR(n[0], -1.0f, 1e-6);
  EXPECT_NEAR(n[1], 1.0f, 1e-6);
  EXPECT_TRUE(normalize_audio({}).empty());
}
