#include <gtest/gtest.h>

#include <cstring>

#include "core/dispatcher.h"
#include "core/state.h"
#include "dispatch_support.h"
#include "host/app_handle.h"
#include "speech/tts/dub.h"
#include "util/tasks.h"
#include "speech/tts/supertonic_fixtures.h"
#include "speech/tts/supertonic_tts.h"

using supertonic_tts::SupertonicTts;
using util::Json;
namespace fs = std::filesystem;
namespace st = supertonic_test;

namespace {

// "ab" in English is "<en>ab</en>": 11 code points.
constexpr float kAbDuration = 11.0f / 64;  // the default voices: 1/64 s per code point
constexpr size_t kAbSamples = 176;         // kAbDuration × 1024

TEST(SupertonicLoad, FilesAndConfiguration) {
  TempDir tmp;
  int n = 0;
  auto fresh = [&] { return st::model_copy(tmp.path / std::to_string(n++)); };

  // Each missing file is named, in the order they are checked.
  const char* files[] = {"tts.json", "unicode_indexer.json", "duration_predictor.onnx", "text_encoder.onnx",
                         "vector_estimator.onnx", "vocoder.onnx"};
  for (size_t i = 0; i < std::size(files); ++i) {
    fs::path m = fresh();
    for (size_t k = i; k < std::size(files); ++k) fs::remove(m / "onnx" / files[k]);
    auto r = SupertonicTts::load_with_threads(m, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Supertonic file missing: " + (m / "onnx" / files[i]).string());
  }

  struct Case {
    const char* file;
    const char* content;
    const char* error;
  } cases[] = {
      {"tts.json", R"({"ae":{"sample_rate":1024.0,"base_chunk_size":2},"ttl":{"chunk_compress_factor":2,"latent_dim":2}})",
       "tts.json: missing /ae/sample_rate"},
      {"tts.json", R"({"ae":{"sample_rate":1024,"base_chunk_size":2},"ttl":{"chunk_compress_factor":-2,"latent_dim":2}})",
       "tts.json: missing /ttl/chunk_compress_factor"},
      {"tts.json", R"({"ae":{"sample_rate":1024,"base_chunk_size":"2"},"ttl":{"chunk_compress_factor":2,"latent_dim":2}})",
       "tts.json: missing /ae/base_chunk_size"},
      {"tts.json", R"({"ae":{"sample_rate":1024,"base_chunk_size":2},"ttl":{"chunk_compress_factor":2}})",
       "tts.json: missing /ttl/latent_dim"},
      {"tts.json", R"({"ae":{"sample_rate":1024,"base_chunk_size":0},"ttl":{"chunk_compress_factor":2,"latent_dim":2}})",
       "tts.json: /ae/base_chunk_size 0 out of range (1 to 16384)"},
      // Sizes past what any model has are refused before they size work.
      {"tts.json", R"({"ae":{"sample_rate":0,"base_chunk_size":2},"ttl":{"chunk_compress_factor":2,"latent_dim":2}})",
       "tts.json: /ae/sample_rate 0 out of range (1000 to 192000)"},
      {"tts.json", R"({"ae":{"sample_rate":4294967295,"base_chunk_size":2},"ttl":{"chunk_compress_factor":2,"latent_dim":2}})",
       "tts.json: /ae/sample_rate 4294967295 out of range (1000 to 192000)"},
      {"tts.json", R"({"ae":{"sample_rate":1024,"base_chunk_size":2},"ttl":{"chunk_compress_factor":2,"latent_dim":4000000000}})",
       "tts.json: /ttl/latent_dim 4000000000 out of range (1 to 1024)"},
      {"tts.json", R"({"ae":{"sample_rate":1024,"base_chunk_size":2},"ttl":{"chunk_compress_factor":9223372036854775808,"latent_dim":2}})",
       "tts.json: /ttl/chunk_compress_factor 9223372036854775808 out of range (1 to 64)"},
      {"tts.json", R"({"ae":{"sample_rate":1024,"base_chunk_size":65536},"ttl":{"chunk_compress_factor":2,"latent_dim":2}})",
       "tts.json: /ae/base_chunk_size 65536 out of range (1 to 16384)"},
      {"unicode_indexer.json", R"({"a":1})", "unicode_indexer.json: not an array"},
  };
  for (const auto& c : cases) {
    fs::path m = fresh();
    st::write_text(m / "onnx" / c.file, c.content);
    auto r = SupertonicTts::load_with_threads(m, 1);
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error(), c.error);
  }

  fs::path m = fresh();
  st::write_text(m / "onnx" / "text_encoder.onnx", "not a graph");
  auto bad = SupertonicTts::load_with_threads(m, 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("text_encoder.onnx: ")) << bad.error();

  auto ok = SupertonicTts::load_with_threads(st::generated(), 1);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)->sample_rate(), st::kRate);
  EXPECT_EQ((*ok)->samples_per_frame(), st::kFrame);
  EXPECT_EQ((*ok)->latent_channels(), st::kChannels);
}

TEST(SupertonicLoad, ThreadsFromEnvironment) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  } cases[] = {{"4", 4},        {"+4", 4},     {"0", 0},      {"-4", {}},
               {"four", {}},    {"", {}},      {"+", {}},     {" 4", {}},
               {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", {}}};
  for (const auto& c : cases) EXPECT_EQ(supertonic_tts::parse_unsigned(c.text), c.value) << c.text;

  const size_t fallback = std::min<size_t>(util::available_processors().value_or(4), 8);
  for (auto [env, want] : {std::pair{"+4", size_t(4)}, {"-4", fallback}, {"four", fallback}, {"", fallback}}) {
    setenv("SUPERTONIC_THREADS", env, 1);
    EXPECT_EQ(supertonic_tts::threads_from_env(), want) << env;
  }
  unsetenv("SUPERTONIC_THREADS");
  EXPECT_EQ(supertonic_tts::threads_from_env(), fallback);
}

TEST(SupertonicStyle, TensorFromJson) {
  struct Case {
    const char* json;
    std::vector<size_t> dims;  // when it reads
    size_t values;
    const char* error;         // else
  } cases[] = {
      {R"({"dims":[2,3],"data":[1,2,3,4,5]})", {}, 0, "style tensor: 5 values for dims [2, 3]"},
      {R"({"dims":[5],"data":[[1,2],[3,[4,5]]]})", {5}, 5, nullptr},
      {R"({"dims":[1,50,256],"data":[]})", {}, 0, "style tensor: 0 values for dims [1, 50, 256]"},
      {R"({"dims":[2,-1,"x",1.5,3],"data":[[1,2,3],[4,5,6]]})", {2, 3}, 6, nullptr},
      {R"({"dims":[],"data":7})", {}, 1, nullptr},
      {R"({"dims":[2],"data":[1,"a",null,{"b":3},2]})", {2}, 2, nullptr},
      {R"({"data":[1]})", {}, 0, "style tensor: missing dims"},
      {R"({"dims":3,"data":[1,2,3]})", {}, 0, "style tensor: missing dims"},
      {"null", {}, 0, "style tensor: missing dims"},
  };
  for (const auto& c : cases) {
    auto t = supertonic_tts::tensor_of(*util::parse_json(c.json));
    if (c.error) {
      ASSERT_FALSE(t) << c.json;
      EXPECT_EQ(t.error(), c.error);
    } else {
      ASSERT_TRUE(t) << c.json << ": " << t.error();
      EXPECT_EQ(t->dims, c.dims) << c.json;
      EXPECT_EQ(t->data.size(), c.values) << c.json;
    }
  }
}

TEST(SupertonicNoise, SeededNormalValues) {
  uint32_t a = 42, b = 42;
  auto whole = supertonic_tts::randn(6, a);
  // Two draws per pair: the state carries on where the last pair left it.
  auto first = supertonic_tts::randn(2, b);
  auto rest = supertonic_tts::randn(4, b);
  first.insert(first.end(), rest.begin(), rest.end());
  EXPECT_EQ(whole, first);
  EXPECT_EQ(a, b);

  // An odd count ends with the cosine half of one more pair.
  uint32_t s5 = 9, s6 = 9;
  auto five = supertonic_tts::randn(5, s5);
  auto six = supertonic_tts::randn(6, s6);
  EXPECT_EQ(std::vector<float>(six.begin(), six.begin() + 5), five);
  EXPECT_EQ(s5, s6);

  uint32_t s = 1;
  auto many = supertonic_tts::randn(20000, s);
  double mean = 0, var = 0;
  for (float x : many) mean += x;
  mean /= many.size();
  for (float x : many) var += (x - mean) * (x - mean);
  var /= many.size();
  EXPECT_NEAR(mean, 0.0, 0.05);
  EXPECT_NEAR(var, 1.0, 0.05);
}

TEST(SupertonicNoise, KnownValues) {
  // Computed apart from this code, from the generator's definition.
  struct Case {
    const char* name;
    uint32_t state;
    std::vector<float> want;
    uint32_t after;
  } cases[] = {
      {"seed 1", 1, {4.376934f, 0.4344902f, 0.8857908f, 0.4278782f}, 307599695u},
      {"odd count", 7, {3.0365868f, 2.4967287f, -0.0986482f}, 3069989445u},
      {"all bits set", 0xFFFFFFFFu, {4.3917203f, -0.4291492f, 1.1778716f, -0.4280168f, -1.0005838f}, 2560970988u},
      // The first draw is 1, so its uniform is held at 1e-7 before the log.
      {"tiny uniform clamped", 4071982377u, {5.6776919f, 0.0022456846f, -2.1444354f}, 2647435461u},
  };
  for (const auto& c : cases) {
    uint32_t state = c.state;
    auto got = supertonic_tts::randn(c.want.size(), state);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.want[i]) << c.name << " " << i;
    EXPECT_EQ(state, c.after) << c.name;
  }
}

TEST(SupertonicText, TaggedText) {
  struct Case {
    const char* text;
    const char* lang;
    const char* want;
  } cases[] = {
      {"ab", "en", "<en>ab</en>"},
      {"  a\U0001F600b\u2600 \u27BF ", "en", "<en>ab</en>"},  // emoji, sun, dingbat
      {"\U0001F44D\U0001F3FD", "vi", "<vi></vi>"},             // only emoji: the tags alone
      {"", "ko", "<ko></ko>"},
      {"\uFB01", "en", "<en>fi</en>"},                        // compatibility decomposition
      {"\u00E9", "fr", "<fr>e\u0301</fr>"},                   // canonical decomposition
      {"\u2014 \u00A0x", "en", "<en>\u2014  x</en>"},          // NBSP becomes a space, inner spaces kept
  };
  for (const auto& c : cases) EXPECT_EQ(supertonic_tts::tagged_text(c.text, c.lang), c.want) << c.text;
}

class SupertonicEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = st::model_copy(tmp_.path / "supertonic-3");
    st::write_style(model_, "F2", {1, 1}, {1, 0});  // duration = sum of ids
    st::write_style(model_, "F3", {1, 1}, {0, 1});  // duration = number of ids
    tts_ = st::load(model_);
    ASSERT_TRUE(tts_);
  }

  // The predicted duration the speed callback saw.
  float duration_of(const std::string& text, const char* voice) {
    float seen = -1;
    auto r = tts_->synthesize_with(text, voice, "en", 1, 1, [&](float d) {
      seen = d;
      return 1.0f;
    });
    EXPECT_TRUE(r) << r.error();
    return seen;
  }

  TempDir tmp_;
  fs::path model_;
  std::unique_ptr<SupertonicTts> tts_;
};

TEST_F(SupertonicEngine, TextIdsReachTheModel) {
  struct Case {
    const char* text;
    int sum;     // of the ids
    int count;   // of the ids
  } cases[] = {
      {"ab", st::kTagSum + 97 + 98, 11},
      {"a\U0001F600b", st::kTagSum + 97 + 98, 11},  // the emoji never reaches the index
      {"", st::kTagSum, 9},
      {"\u00E9", st::kTagSum + 101, 11},  // U+0301 lies past the table: 0
      {"z", st::kTagSum, 10},             // 2.5 in the table: 0
      {"{|}", st::kTagSum, 12},           // a string, null, a number too large: 0
      {"q", st::kTagSum - 3, 10},         // negative ids are kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(duration_of(c.text, "F2"), float(c.sum)) << c.text;
    EXPECT_EQ(duration_of(c.text, "F3"), float(c.count)) << c.text;
  }
}

TEST_F(SupertonicEngine, SeedsStepsAndLength) {
  for (uint32_t steps : {0u, 1u, 5u}) {
    auto s0 = tts_->synthesize("ab", "F1", "en", 1.0f, steps, 0);
    auto s1 = tts_->synthesize("ab", "F1", "en", 1.0f, steps, 1);
    auto s7 = tts_->synthesize("ab", "F1", "en", 1.0f, steps, 7);
    ASSERT_TRUE(s0 && s1 && s7);
    EXPECT_EQ(*s0, *s1) << "steps " << steps;  // seed 0 would freeze the generator: it runs as seed 1
    EXPECT_EQ(*s0, st::noise_speech(1, steps, kAbSamples)) << "steps " << steps;
    EXPECT_EQ(*s7, st::noise_speech(7, steps, kAbSamples)) << "steps " << steps;
    EXPECT_NE(*s0, *s7);
  }

  // Length follows the speed; speeds below 0.1 count as 0.1, but the callback's
  // own value is what comes back.
  auto run = [&](float speed) { return *tts_->synthesize_with("ab", "F1", "en", 1, 3, [=](float) { return speed; }); };
  EXPECT_EQ(run(2.0f).first.size(), kAbSamples / 2);
  auto slowest = run(0.1f);
  for (float speed : {0.0f, -3.0f, 0.05f}) {
    auto r = run(speed);
    EXPECT_EQ(r.first, slowest.first) << speed;
    EXPECT_EQ(r.second, speed);
  }
  EXPECT_GT(slowest.first.size(), 9 * kAbSamples);

  // Shorter than one frame still runs one frame and is cut to its length; no length, no samples.
  st::write_style(model_, "F4", {1, 1}, {0, 1.0f / 4096});  // 11/4096 s: 2.75 samples
  EXPECT_EQ(tts_->synthesize("ab", "F4", "en", 1, 1, 1)->size(), 2u);
  st::write_style(model_, "F5", {1, 1}, {0, 0});
  EXPECT_TRUE(tts_->synthesize("ab", "F5", "en", 1, 1, 1)->empty());
}

// The length ceiling is fixed, not a time at the model's own rate: at
// 192 kHz, 154 s of speech is past it and refused before any graph runs it.
TEST(SupertonicLength, CeilingIsFixedWhateverTheRate) {
  TempDir tmp;
  fs::path m = st::model_copy(tmp.path / "supertonic-3");
  st::write_text(m / "onnx" / "tts.json",
                 R"({"ae":{"sample_rate":192000,"base_chunk_size":2},"ttl":{"chunk_compress_factor":2,"latent_dim":2}})");
  st::write_style(m, "F2", {1, 1}, {0, 14});  // 14 s per code point: "<en>ab</en>" is 154 s
  auto tts = st::load(m);
  ASSERT_TRUE(tts);
  auto r = tts->synthesize("ab", "F2", "en", 1.0f, 1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "predicted speech of 154 s is too long");
  EXPECT_EQ(tts->synthesize("ab", "F1", "en", 1.0f, 1, 1)->size(), kAbSamples * 192000 / st::kRate);
}

TEST_F(SupertonicEngine, VoicesAndTheirCache) {
  for (const char* voice : {"../F1", "F6", "f1", "", "F1.json", "voice_styles/F1"}) {
    auto r = tts_->synthesize("ab", voice, "en", 1, 1, 1);
    ASSERT_FALSE(r) << voice;
    EXPECT_TRUE(r.error().starts_with("Unknown Supertonic voice")) << r.error();
  }

  const fs::path m4 = model_ / "voice_styles" / "M4.json";
  fs::remove(m4);
  auto missing = tts_->synthesize("ab", "M4", "en", 1, 1, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), m4.string() + ": No such file or directory");
  // A failed voice is not remembered: once the file is there it is read.
  st::write_style(model_, "M4", {1, 1}, {0, 2.0f / 64});
  EXPECT_EQ(tts_->synthesize("ab", "M4", "en", 1, 1, 1)->size(), 2 * kAbSamples);

  st::write_text(model_ / "voice_styles" / "M3.json", R"({"style_ttl":{"dims":[1,2],"data":[1,1]},"style_dp":{"dims":[2,3],"data":[1,2,3,4,5]}})");
  auto bad = tts_->synthesize("ab", "M3", "en", 1, 1, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "style tensor: 5 values for dims [2, 3]");

  // A voice is read once per engine; a new engine reads the file again.
  ASSERT_EQ(tts_->synthesize("ab", "M5", "en", 1, 1, 1)->size(), kAbSamples);
  st::write_style(model_, "M5", {1, 1}, {0, 3.0f / 64});
  EXPECT_EQ(tts_->synthesize("ab", "M5", "en", 1, 1, 1)->size(), kAbSamples);
  EXPECT_EQ(st::load(model_)->synthesize("ab", "M5", "en", 1, 1, 1)->size(), 3 * kAbSamples);
}

TEST_F(SupertonicEngine, GraphFailureLeavesTheEngineUsable) {
  auto r = tts_->synthesize("a~b", "F1", "en", 1, 1, 1);  // an id the duration graph cannot gather
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(*tts_->synthesize("ab", "F1", "en", 1, 2, 3), st::noise_speech(3, 2, kAbSamples));
}

TEST_F(SupertonicEngine, SynthesizeCommandAnswersRawSamples) {
  auto state = std::make_shared<state::AppState>();
  host::AppHandle app;
  app.manage(state);
  dispatch::Dispatcher d;
  dub::register_commands(d, [] { return 16.0; });
  auto call = [&](const char* json) {
    return dispatch_answer(d, app, "supertonic_synthesize", *util::parse_json(json));
  };
  const char* request = R"({"text":"ab","voice":"F1","lang":"en","speed":1.0,"steps":0})";
  auto empty = call(request);
  ASSERT_EQ(empty.kind, host::Answer::Kind::Error);
  EXPECT_EQ(empty.error, "Supertonic TTS is not loaded");

  state->supertonic.lock()->put(std::shared_ptr<SupertonicTts>(st::load(model_)));
  auto ok = call(request);
  ASSERT_EQ(ok.kind, host::Answer::Kind::Bytes) << ok.error;
  // Steps 0 runs as 1 and no seed as seed 0.
  const auto want = st::noise_speech(1, 1, kAbSamples);
  ASSERT_EQ(ok.bytes.size(), 4 + 4 * want.size());
  const auto* b = reinterpret_cast<const unsigned char*>(ok.bytes.data());
  EXPECT_EQ(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24, st::kRate);
  for (size_t i = 0; i < want.size(); ++i) {
    const unsigned char* p = b + 4 + 4 * i;
    uint32_t u = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    float f;
    std::memcpy(&f, &u, 4);
    ASSERT_EQ(f, want[i]) << i;
  }

  auto seeded = call(R"({"text":"ab","voice":"F1","lang":"en","speed":2.0,"steps":2,"seed":7})");
  ASSERT_EQ(seeded.kind, host::Answer::Kind::Bytes) << seeded.error;
  EXPECT_EQ(seeded.bytes.size(), 4 + 4 * (kAbSamples / 2));
  EXPECT_EQ(call(R"({"text":"ab","voice":"X","lang":"en","speed":1,"steps":1})").error.substr(0, 24),
            "Unknown Supertonic voice");

  // A holder that failed inside leaves the lock marked; synthesis still
  // takes it and uses the engine.
  try {
    auto g = state->supertonic.lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state->supertonic.poisoned());
  auto after = call(request);
  ASSERT_EQ(after.kind, host::Answer::Kind::Bytes) << after.error;
  EXPECT_EQ(after.bytes, ok.bytes);
}

}  // namespace
