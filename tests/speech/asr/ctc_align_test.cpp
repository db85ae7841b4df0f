#include <gtest/gtest.h>

#include <fstream>

#include "ctc_test_support.h"
#include "speech/asr/ctc_align.h"
#include "test_support.h"

using namespace ctc_align;
using ctc_test::fixture;

namespace {

std::shared_ptr<CtcAligner> load(std::string_view name) {
  auto a = CtcAligner::load(fixture(name));
  EXPECT_TRUE(a) << a.error();
  return a.value_or(nullptr);
}

WordTime frames(std::pair<size_t, size_t> f) { return {f.first * kFrameSecs, f.second * kFrameSecs}; }

}  // namespace

TEST(CtcAligner, ChoosesInputsAndModelFile) {
  // The plain model's only input is "speech"; the masked one lists the mask
  // first and has a broken onnx/model.onnx beside its quantized file.
  auto plain = load("plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->input_name(), "speech");
  EXPECT_FALSE(plain->has_attention_mask());
  auto masked = load("masked");
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->input_name(), "input_values");
  EXPECT_TRUE(masked->has_attention_mask());
}

TEST(CtcAligner, AlignsWordsWithAndWithoutMask) {
  std::vector<float> audio;
  ctc_test::Speaker sp{audio, 3};
  const auto hello = sp.say("hello"), its = sp.say("it's"), ok = sp.say("ok");
  audio.resize(audio.size() + 5 * ctc_test::kFrame + 100, 0.0f);  // silence, ending in a partial frame

  const std::vector<WordTime> want{frames(hello), frames(hello), frames(its), frames(ok)};
  for (const char* name : {"plain", "masked"}) {
    auto a = load(name);
    ASSERT_TRUE(a);
    auto r = a->align_chunk(audio, {"hello", "", "it's", "ok"});
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_EQ(*r, want) << name;
    // The aligner stays usable after a failure.
    EXPECT_FALSE(a->align_chunk(audio, {"x1"}));
    EXPECT_EQ(a->align_chunk(audio, {"hello"}).value_or(std::vector<WordTime>{}),
              std::vector<WordTime>{frames(hello)});
  }
}

TEST(CtcAligner, Failures) {
  auto a = load("plain");
  ASSERT_TRUE(a);
  const std::vector<float> second(16000, 0.0f);
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // "-" maps to 29.5 and "#" to 2^63 in the fixture's vocab.json: neither is kept.
  const Case cases[] = {
      {{"abc", "2024"}, "char '2' not in CTC vocab"},
      {{"a-b"}, "char '-' not in CTC vocab"},
      {{"#"}, "char '#' not in CTC vocab"},
      {{"ab", "Ab"}, "char 'A' not in CTC vocab"},
      {{"é"}, "char 'é' not in CTC vocab"},
  };
  for (const auto& c : cases) {
    auto r = a->align_chunk(second, c.words);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // 10 frames (3200 samples plus a partial frame) for 11 characters.
  auto r = a->align_chunk(std::vector<float>(3200 + 319, 0.0f), {"abcdef", "ghijk"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "audio too short to align (10 frames < 11 chars)");
  // Words with no letters, and no words, need no frames at all.
  EXPECT_EQ(a->align_chunk({}, {"", ""}).value_or(std::vector<WordTime>{}), (std::vector<WordTime>{{0, 0}, {0, 0}}));
  EXPECT_EQ(a->align_chunk({}, {}).value_or(std::vector<WordTime>{{1, 1}}), std::vector<WordTime>{});
  EXPECT_FALSE(a->align_chunk({}, {"a"}));
}

TEST(CtcAligner, LoadFailures) {
  auto no_inputs = CtcAligner::load(fixture("noinput"));
  ASSERT_FALSE(no_inputs);
  EXPECT_EQ(no_inputs.error(), "CTC aligner model has no inputs");

  TempDir dir;
  auto missing = CtcAligner::load(dir.path);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("model.onnx"), std::string::npos) << missing.error();

  std::filesystem::create_directories(dir.path / "onnx");
  std::filesystem::copy_file(fixture("plain") / "onnx" / "model.onnx", dir.path / "onnx" / "model.onnx");
  EXPECT_FALSE(CtcAligner::load(dir.path));  // no vocab.json
  for (const char* vocab : {"[\"a\", \"b\"]", "\"abc\"", "12"}) {
    std::ofstream(dir.path / "vocab.json") << vocab;
    auto r = CtcAligner::load(dir.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "vocab.json is not an object");
  }
  std::ofstream(dir.path / "vocab.json") << "{\"a\": 1,";
  EXPECT_FALSE(CtcAligner::load(dir.path));

  // Ids the model does not score are refused rather than read past the frame.
  std::ofstream(dir.path / "vocab.json") << R"({"<pad>": 0, "a": 1, "z": 99})";
  auto big = CtcAligner::load(dir.path);
  ASSERT_TRUE(big) << big.error();
  auto r = (*big)->align_chunk(std::vector<float>(3200, 0.0f), {"az"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "CTC vocab id 99 outside the model's 30 outputs");
}
