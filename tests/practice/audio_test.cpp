/*
 * Checks how spoken clips are cached, encoded and measured, and how the measured length decides
 * the pace verdict. Most tests hand a fake engine to practice::synth and count its calls: a
 * request that leaves the count unchanged was served from the cache. Cached clips and natural
 * lengths live outside the fake engine and nothing here resets them, so each test speaks sentences
 * of its own. The last test goes through the dispatcher instead, with an engine loaded into the
 * shared state.
 */
#include "practice/audio.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/state.h"
#include "dispatch_support.h"
#include "practice/commands.h"
#include "practice/scoring.h"
#include "practice/text.h"
#include "speech/tts/supertonic_fixtures.h"

namespace {

constexpr uint32_t kRate = 16000;

// Half a second of silence, one second of tone, half a second of silence;
// records what it was asked to say.
struct FakeEngine {
  // Text, voice and speed in that order; the tests read them by position with std::get.
  std::vector<std::tuple<std::string, std::string, float>> calls;
  bool quiet = false;
  practice::Speak speak() {
    // The closure keeps a pointer to this object, so the engine must outlive the returned
    // function.
    return [this](std::string_view text, std::string_view voice, float speed) -> Result<std::vector<float>> {
      calls.emplace_back(text, voice, speed);
      std::vector<float> s(32000, 0.0f);
      if (!quiet)
        for (size_t i = 8000; i < 24000; ++i) s[i] = 0.5f * std::sin(static_cast<float>(i) * 0.3f);
      return s;
    };
  }
};

TEST(ExerciseAudio, RepeatsComeFromTheCache) {
  FakeEngine e;
  auto first = practice::synth(e.speak(), kRate, "Cache me once.", "M3", false);
  ASSERT_TRUE(first);
  auto again = practice::synth(e.speak(), kRate, "Cache me once.", "M3", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(e.calls.size(), 1u);
  std::string a = practice::clip_bytes(*first), b = practice::clip_bytes(*again);
  EXPECT_EQ(a, b);
  // A 4-byte sample rate, then one 4-byte float per sample: 4 + 4 * 32000 = 128004 bytes.
  ASSERT_EQ(a.size(), 4 + 4 * 32000u);
  // The length 4 is passed explicitly because the literal holds zero bytes, where a plain C string
  // would end.
  EXPECT_EQ(std::string(a.data(), 4), std::string("\x80\x3e\x00\x00", 4)) << "16000, little-endian";
  float tenth;
  // Sample 8010 lies just inside the tone, which starts at 8000. Exact equality shows that samples
  // are stored without scaling or rounding.
  std::memcpy(&tenth, a.data() + 4 + 4 * 8010, 4);
  EXPECT_EQ(tenth, 0.5f * std::sin(8010.0f * 0.3f));

  // Slow speech is its own clip, spoken at 0.8; the natural length follows the later one.
  ASSERT_TRUE(practice::synth(e.speak(), kRate, "Cache me once.", "M3", true));
  ASSERT_EQ(e.calls.size(), 2u);
  EXPECT_EQ(std::get<2>(e.calls[1]), 0.8f);
  // The fake ignores speed, so the tone still lasts 1.0 s. Spoken at 0.8, that counts as 1.0 * 0.8
  // = 0.8 s at normal speed.
  EXPECT_FLOAT_EQ(*practice::natural_secs(practice::text::key("Cache me once.")), 0.8f);
}

TEST(ExerciseAudio, VoicesQuotesAndQuietClips) {
  FakeEngine e;
  ASSERT_TRUE(practice::synth(e.speak(), kRate, "  \u201CIt\u2019s fine,\u201D she said.  ", "Zed", false));
  ASSERT_TRUE(practice::synth(e.speak(), kRate, "  \u201CIt\u2019s fine,\u201D she said.  ", "F1", false));
  ASSERT_EQ(e.calls.size(), 2u) << "the fallback voice is cached under the voice asked for";
  // The engine gets trimmed text with straight quotes. The length is looked up below by the
  // curly-quoted sentence without the outer spaces, so the key has to level out the same
  // differences.
  EXPECT_EQ(std::get<0>(e.calls[0]), "\"It's fine,\" she said.");
  EXPECT_EQ(std::get<1>(e.calls[0]), "F1");
  EXPECT_FLOAT_EQ(*practice::natural_secs(practice::text::key("\u201CIt\u2019s fine,\u201D she said.")), 1.0f);

  e.quiet = true;
  ASSERT_TRUE(practice::synth(e.speak(), kRate, "Nothing to hear.", "F2", false));
  // A clip with no sound still records a length, and that length is zero rather than missing.
  EXPECT_EQ(*practice::natural_secs(practice::text::key("Nothing to hear.")), 0.0f);
}

TEST(ExerciseAudio, TheCacheKeepsThirtyTwoClips) {
  FakeEngine e;
  for (int i = 0; i < 33; ++i) ASSERT_TRUE(practice::synth(e.speak(), kRate, fmt::format("Clip number {}.", i), "F4", false));
  // Clip 32 is still held, so the count stays at 33. Storing it had pushed out clip 0, which must
  // be spoken again.
  ASSERT_TRUE(practice::synth(e.speak(), kRate, "Clip number 32.", "F4", false));
  EXPECT_EQ(e.calls.size(), 33u);
  ASSERT_TRUE(practice::synth(e.speak(), kRate, "Clip number 0.", "F4", false));
  EXPECT_EQ(e.calls.size(), 34u) << "the oldest clip was dropped";
}

TEST(ExerciseAudio, MeasuredLengthJudgesThePace) {
  FakeEngine e;
  const std::string text = "Please keep your answers short today.";
  ASSERT_TRUE(practice::synth(e.speak(), kRate, text, "F5", false));
  EXPECT_EQ(practice::reference_secs(text), 1.0f);
  practice::Exercise ex;
  ex.kind = "shadowing";
  ex.text = text;
  // The reference is 1.0 s, so each figure is also the ratio to it. 1.7 is still "bit_slow" and
  // 1.71 is "slow"; 0.7 is still "good" and 0.69 is "fast".
  struct Case {
    float secs;
    const char* verdict;
  } cases[] = {{1.7f, "bit_slow"}, {1.71f, "slow"}, {1.35f, "good"}, {0.7f, "good"}, {0.69f, "fast"}};
  for (const auto& c : cases)
    EXPECT_EQ(practice::score_spoken(ex, text, 0, c.secs, 0).pace->verdict, c.verdict) << c.secs;
}

TEST(ExerciseAudio, CommandSpeaksWithTheLoadedEngine) {
  TempDir data;
  host::AppHandle app;
  auto st = std::make_shared<state::AppState>();
  app.manage(st);
  dispatch::Dispatcher d;
  practice::register_commands(d);
  const util::Json args{{"text", "Hello there."}, {"voice", "F1"}, {"slow", false}};
  EXPECT_EQ(json_or_error(dispatch_answer(d, app, "practice_audio", args)), "error: tts-not-loaded");

  auto model = supertonic_test::model_copy(data.path / "supertonic");
  // The lock guard is a temporary that ends with this statement, so the slot is free again when
  // the command runs.
  st->supertonic.lock_even_poisoned().put(supertonic_test::load(model));
  auto one = dispatch_answer(d, app, "practice_audio", args);
  ASSERT_EQ(one.kind, host::Answer::Kind::Bytes) << one.error;
  ASSERT_GT(one.bytes.size(), 4u);
  EXPECT_EQ((one.bytes.size() - 4) % 4, 0u);
  uint32_t rate;
  std::memcpy(&rate, one.bytes.data(), 4);
  EXPECT_EQ(rate, supertonic_test::kRate);
  auto two = dispatch_answer(d, app, "practice_audio", args);
  EXPECT_EQ(two.bytes, one.bytes);

  st->supertonic.lock_even_poisoned().take();
  EXPECT_EQ(json_or_error(dispatch_answer(d, app, "practice_audio", args)), "error: tts-not-loaded")
      << "an empty slot is refused even for a cached clip";
}

}  // namespace
