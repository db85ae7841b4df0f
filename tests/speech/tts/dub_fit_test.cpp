#include <gtest/gtest.h>

#include "speech/tts/dub_fit.h"
#include "speech/tts/supertonic_fixtures.h"

namespace fs = std::filesystem;
namespace st = supertonic_test;

namespace {

TEST(DubFit, SpeedRule) {
  struct Case {
    float x, slot, c, want;
  } cases[] = {
      {6, 5, 1, 1.2f},        // overruns: faster
      {10, 5, 1, 1.9f},       // at most 1.9
      {100, 1, 2.5f, 2.5f},   // or the user's speed when that is higher
      {10, 1, 1.45f, 1.9f},
      {3, 5, 1, 0.9f},        // fills less than 90 %: slower, but not below 0.9
      {4.4f, 5, 1.2f, 0.9778f},  // 4.4 / 4.5, above the slowest 0.96
      {0.1f, 10, 1.45f, 1.16f},  // slowest is 0.8 × 1.45
      {0.1f, 10, 2.5f, 2.0f},
      {0.1f, 10, 0.5f, 0.5f},    // never slower than a slow user speed asks
      {4.6f, 5, 1, 1},           // fits: the user's speed
      {4.5f, 5, 1, 1},           // exactly 90 % fits
      {3, 2, 0.5f, 1.5f},        // 6 s at the user's speed: faster than 0.5
  };
  for (const auto& c : cases)
    EXPECT_NEAR(dub::speed_rule(c.x, c.slot, c.c), c.want, 1e-4) << c.x << " in " << c.slot << " at " << c.c;
}

TEST(DubFit, SpeechSpan) {
  // At 1000 Hz: 15 samples kept before the first loud sample, 40 after the last.
  auto with = [](std::initializer_list<std::pair<size_t, float>> loud, size_t n = 1000) {
    std::vector<float> s(n, 0.005f);
    for (auto [i, v] : loud) s[i] = v;
    return s;
  };
  struct Case {
    std::vector<float> samples;
    std::pair<size_t, size_t> want;
  } cases[] = {
      {with({}), {0, 0}},
      {with({{100, 0.01f}}), {0, 0}},  // 0.01 is not loud
      {with({{100, 0.5f}}), {85, 140}},
      {with({{100, -0.5f}, {500, 0.02f}}), {85, 540}},
      {with({{5, 0.5f}}), {0, 45}},
      {with({{990, 0.5f}}), {975, 1000}},
      {{}, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(dub::speech_span(c.samples, 1000), c.want);
}

TEST(DubFit, PlaceLine) {
  constexpr uint32_t rate = 1000;
  std::vector<float> ramp(10000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = 0.1f + 1e-4f * float(i);  // loud throughout

  struct Case {
    const char* name;
    std::vector<float> timeline;  // before
    std::optional<double> next;
    double start;
    bool squeezed;
    size_t size;                  // after
    std::vector<std::pair<size_t, float>> at;  // samples to check
  } cases[] = {
      {"last line: never squeezed", {}, {}, 1.0, false, 11000, {{999, 0}, {1000, ramp[0]}, {10999, ramp[9999]}}},
      {"fits before the next line", {}, 12.0, 1.0, false, 11000, {{1000, ramp[0]}}},
      {"squeezed to one sample: the first", {}, 1.0015, 1.0, true, 1001, {{1000, ramp[0]}}},
      {"squeezed to two: first and last", {}, 1.0025, 1.0, true, 1002, {{1000, ramp[0]}, {1001, ramp[9999]}}},
      {"squeezed halfway", {}, 1.5, 1.0, true, 1500, {{1000, ramp[0]}, {1499, ramp[9999]}}},
      {"next start before its own: not squeezed, overwrites",
       std::vector<float>(12000, 9.0f), 0.5, 1.0, false, 12000, {{999, 9}, {1000, ramp[0]}, {11000, 9}}},
      {"start before 0 goes to 0", {}, {}, -2.0, false, 10000, {{0, ramp[0]}}},
  };
  for (auto& c : cases) {
    std::vector<float> t = c.timeline;
    EXPECT_EQ(dub::place_line(t, rate, c.next, ramp, c.start), c.squeezed) << c.name;
    EXPECT_EQ(t.size(), c.size) << c.name;
    for (auto [i, v] : c.at)
      if (i < t.size()) {
        EXPECT_FLOAT_EQ(t[i], v) << c.name << " at " << i;
      }
  }

  // A squeezed line is the linear resampling of the trimmed speech.
  std::vector<float> t;
  ASSERT_TRUE(dub::place_line(t, rate, 1.0045, ramp, 1.0));
  for (size_t k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(t[1000 + k], ramp[k * 3333]) << k;

  // Only the trimmed speech is written; silence writes nothing but still reaches the start.
  std::vector<float> tl;
  std::vector<float> quiet(500, 0.0f);
  EXPECT_FALSE(dub::place_line(tl, rate, {}, quiet, 2.0));
  EXPECT_EQ(tl.size(), 2000u);
  std::vector<float> padded(500, 0.0f);
  for (size_t i = 200; i < 300; ++i) padded[i] = 0.5f;
  std::vector<float> tp;
  dub::place_line(tp, rate, {}, padded, 0.0);
  EXPECT_EQ(tp.size(), 339u - 185u);  // 15 ms before sample 200, 40 ms after sample 299
  EXPECT_EQ(tp[15], 0.5f);
}

TEST(DubFit, PoolSize) {
  struct Case {
    size_t cores;
    double mem;
    std::optional<std::string_view> env;
    size_t engines, threads;
  } cases[] = {
      {8, 16, {}, 2, 2},       {2, 64, {}, 1, 2},     {16, 6, {}, 1, 2},    {64, 256, {}, 4, 2},
      {1, 8, {}, 1, 1},        {8, 0.2, {}, 1, 2},    {4, 16, "6", 6, 1},   {4, 16, "0", 1, 2},
      {8, 16, "abc", 2, 2},    {8, 64, "+3", 3, 2},   {8, 16, "", 2, 2},    {8, 16, "-2", 2, 2},
  };
  for (const auto& c : cases) {
    auto p = dub::pool_size(c.cores, c.mem, c.env);
    EXPECT_EQ(p.engines, c.engines) << c.cores << " cores, " << c.mem << " GB, " << c.env.value_or("-");
    EXPECT_EQ(p.threads, c.threads) << c.cores << " cores, " << c.mem << " GB, " << c.env.value_or("-");
    EXPECT_EQ(p.spin, c.engines == 1) << c.cores << " cores, " << c.mem << " GB, " << c.env.value_or("-");
  }
}

TEST(DubFit, TimesAreChecked) {
  using L = dub::DubLine;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<L> lines;
    std::optional<dub::Region> region;
    bool ok;
  } cases[] = {
      {{{0, 1, "a"}, {-0.5, 2, "b"}}, dub::Region{0, 5, 60}, true},
      {{{1, 1, "a"}}, {}, true},
      {{{0, 1, "a"}, {2, 1, "b"}}, {}, true},  // a line may end before it starts
      {{{0, inf, "a"}}, {}, false},
      {{{nan, 1, "a"}}, {}, false},
      {{{0, 1e7, "a"}}, {}, false},
      {{{0, 1, "a"}}, dub::Region{5, 2, 60}, false},
      {{{0, 1, "a"}}, dub::Region{0, 2, inf}, false},
      {{{0, 1, "a"}}, dub::Region{0, 2, -1}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(dub::check_times(c.lines, c.region)), c.ok);
  EXPECT_EQ(dub::check_times({{0, 1, "a"}, {3, inf, "b"}}, {}).error(), "Invalid times on line 2: start 3, end inf");
}

class SynthesizeLine : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = st::model_copy(tmp_.path / "supertonic-3");
    tts_ = st::load(model_);
    ASSERT_TRUE(tts_);
  }
  // A voice that speaks full-scale samples for `d` seconds of "ab" at speed 1.
  void loud_voice(const char* name, float d) { st::write_style(model_, name, {0, 1}, {0, d / 11}); }
  void reload() { tts_ = st::load(model_); }

  TempDir tmp_;
  fs::path model_;
  std::unique_ptr<supertonic_tts::SupertonicTts> tts_;
};

TEST_F(SynthesizeLine, SpeedChoiceAndRetry) {
  struct Case {
    const char* name;
    float d;             // predicted duration
    double slot;
    float c;             // user speed
    float speed;         // used, as answered
    size_t samples;      // answered length (±2)
  } cases[] = {
      // x = 8.4 overruns 8 s: 1.05; that measures 9.52 s, more than 8.25: retry at 10 / 8.
      {"retry at the measured length", 10, 8, 1, 1.25f, 8192},
      // x = 3.7 fills less than 90 % of 5.4 s: 0.9; 5.56 s lies in the band: kept, though
      // the rule on the measured length would pick 1.0.
      {"inside the band: no retry", 5, 5.4, 1, 0.9f, 5688},
      // 20 s into 5 s: 1.9 either way, so the retry is not worth it.
      {"no retry for a change of 0.03 or less", 20, 5, 1, 1.9f, 10778},
      // A slot of 0.05 s is not fitted at all.
      {"tiny slot: the user's speed", 2, 0.05, 1.3f, 1.3f, 1575},
      // Nor is one that ends before it starts.
      {"negative slot: the user's speed", 2, -0.5, 1.3f, 1.3f, 1575},
  };
  const char* voices[] = {"F1", "F2", "F3", "F4", "F5"};
  for (size_t i = 0; i < std::size(cases); ++i) loud_voice(voices[i], cases[i].d);
  reload();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    dub::VoiceSettings v{voices[i], "en", c.c, 1};
    auto r = dub::synthesize_line(*tts_, {1.0, 1.0 + c.slot, "ab"}, v, 3);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_NEAR(r->second, c.speed, 1e-3) << c.name;
    EXPECT_NEAR(double(r->first.size()), double(c.samples), 2.0) << c.name;
  }
}

TEST_F(SynthesizeLine, SilenceAndErrors) {
  // Output that is never loud measures 0 s: the first result stands.
  st::write_style(model_, "M1", {0, 0}, {0, 10.0f / 11});
  reload();
  dub::VoiceSettings v{"M1", "en", 1, 1};
  auto r = dub::synthesize_line(*tts_, {0, 8, "ab"}, v, 0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_NEAR(r->second, 1.05f, 1e-4);

  auto bad = dub::synthesize_line(*tts_, {0, 8, "~"}, v, 0);
  auto direct = tts_->synthesize("~", "M1", "en", 1, 1, 0);
  ASSERT_FALSE(bad);
  ASSERT_FALSE(direct);
  EXPECT_EQ(bad.error(), direct.error());
}

}  // namespace
