// The validation encoder on the tiny MiniLM-shaped models of
// scripts/encoder_fixtures.py: "▁down" is the exact opposite of "▁up", the
// pooled output is a sign-flipped permutation of the mean, so the chosen
// output and pooling show in the vectors.
#include "runtimes/validation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

#include "encoder_fixture.h"
#include "test_support.h"
#include "util/files.h"

namespace fs = std::filesystem;
using validation::SentenceEncoder;

namespace {

using encoder_fixture::fixture;
using encoder_fixture::repeat;

std::shared_ptr<SentenceEncoder> load(const fs::path& dir) {
  auto e = SentenceEncoder::load(dir);
  EXPECT_TRUE(e) << dir << ": " << e.error();
  return e ? *e : nullptr;
}

// A copy of a fixture folder whose tokenizer.json is edited.
fs::path with_tokenizer(const TempDir& tmp, const std::string& name, const std::function<void(nlohmann::json&)>& edit) {
  fs::copy(fixture(name), tmp.path / name, fs::copy_options::recursive);
  auto j = nlohmann::json::parse(*util::read_file(tmp.path / name / "tokenizer.json"));
  edit(j);
  std::ofstream(tmp.path / name / "tokenizer.json") << j.dump();
  return tmp.path / name;
}

TEST(Validation, OutputAndModelFileChoice) {
  struct Case {
    const char* folder;
    SentenceEncoder::Pooling pooling;
  };
  const Case cases[] = {
      {"val_mean", SentenceEncoder::Pooling::Mean},           // only model.onnx
      {"val_no_types", SentenceEncoder::Pooling::Mean},       // no token_type_ids input
      {"val_pooled", SentenceEncoder::Pooling::Pooled},
      {"val_quantized", SentenceEncoder::Pooling::Pooled},    // the quantized file (pooled) wins over model.onnx
      {"val_hidden_first", SentenceEncoder::Pooling::Mean},   // the first recognised output decides
      {"val_pooled_first", SentenceEncoder::Pooling::Pooled},
  };
  auto mean = load(fixture("val_mean"));
  auto pooled = load(fixture("val_pooled"));
  ASSERT_TRUE(mean && pooled);
  auto mean_v = *mean->embed("xin chào thế giới");
  auto pooled_v = *pooled->embed("xin chào thế giới");
  for (const auto& c : cases) {
    auto e = load(fixture(c.folder));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->pooling(), c.pooling) << c.folder;
    auto v = e->embed("xin chào thế giới");
    ASSERT_TRUE(v) << c.folder << ": " << v.error();
    const auto& want = c.pooling == SentenceEncoder::Pooling::Mean ? mean_v : pooled_v;
    ASSERT_EQ(v->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR((*v)[i], want[i], 1e-5) << c.folder;
  }
}

TEST(Validation, UnrecognisedOutputFailsBeforeTheTokenizer) {
  // The folder has no tokenizer.json either; the output check comes first.
  auto e = SentenceEncoder::load(fixture("val_unknown_output"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "Model has no recognised output (need last_hidden_state or sentence_embedding)");
}

TEST(Validation, MatchScores) {
  for (const char* folder : {"val_mean", "val_pooled"}) {
    auto e = load(fixture(folder));
    ASSERT_TRUE(e);
    EXPECT_EQ(*e->match_pct("người dịch phụ đề", "người dịch phụ đề"), 100u) << folder;
    EXPECT_EQ(*e->match_pct("up", "down"), 0u) << folder << ": opposite vectors never go negative";
    auto mid = *e->match_pct("hello world", "hello world up");
    EXPECT_GT(mid, 0u) << folder;
    EXPECT_LT(mid, 100u) << folder;
  }
  const std::pair<float, uint32_t> rounding[] = {{0.875f, 88}, {0.8749f, 87}, {0.125f, 13}, {1.0f, 100},
                                                 {1.3f, 100},  {-0.4f, 0},    {0.0f, 0},    {NAN, 0},
                                                 {0.015f, 1},  {0.175f, 17}};  // just below the half as floats
  for (auto [dot, pct] : rounding) EXPECT_EQ(validation::similarity_pct(dot), pct) << dot;
}

TEST(Validation, KeepsTheFirst128Tokens) {
  auto e = load(fixture("val_mean"));
  ASSERT_TRUE(e);
  // "hello" is one token and no special tokens are added: 128 fill the window.
  std::string full = repeat("hello", 128);
  EXPECT_EQ(*e->embed(full + " world"), *e->embed(full + " up down"));
  std::string one_short = repeat("hello", 127);
  EXPECT_NE(*e->embed(one_short + " world"), *e->embed(one_short + " up"));
}

TEST(Validation, PaddingPositionsAddNothing) {
  // A tokenizer that pads to 16 tokens hands over mask zeros; they must
  // neither add to the sum nor count in the divisor.
  TempDir tmp;
  auto padded = load(with_tokenizer(tmp, "val_mean", [](nlohmann::json& j) {
    j["padding"] = {{"strategy", {{"Fixed", 16}}}, {"direction", "Right"}, {"pad_to_multiple_of", nullptr},
                    {"pad_id", 1}, {"pad_type_id", 0}, {"pad_token", "<pad>"}};
  }));
  auto plain = load(fixture("val_mean"));
  ASSERT_TRUE(padded && plain);
  auto a = *padded->embed("xin chào bạn");
  auto b = *plain->embed("xin chào bạn");
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-5);
}

TEST(Validation, CollectorStopsAtTheFirstFailure) {
  auto e = load(fixture("val_mean"));
  ASSERT_TRUE(e);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(*validation::collect_matches(*e, Pairs{}), std::vector<uint32_t>{});
  EXPECT_EQ(*validation::collect_matches(*e, Pairs{{"hello world", "hello world"}, {"up", "down"}}),
            (std::vector<uint32_t>{100, 0}));

  // Without an unknown id the tokenizer cannot spell "Ω": that pair fails.
  TempDir tmp;
  auto strict = load(with_tokenizer(tmp, "val_mean", [](nlohmann::json& j) { j["model"]["unk_id"] = nullptr; }));
  ASSERT_TRUE(strict);
  auto r = validation::collect_matches(*strict, Pairs{{"hello", "hello"}, {"Ω", "hello"}, {"up", "down"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Encountered an unknown token but `unk_id` is missing");
  // The engine is still usable afterwards.
  EXPECT_EQ(*strict->match_pct("hello", "hello"), 100u);
}

TEST(Validation, Normalize) {
  EXPECT_EQ(SentenceEncoder::l2_normalize({}), std::vector<float>{});
  EXPECT_EQ(SentenceEncoder::l2_normalize({0, 0}), (std::vector<float>{0, 0}));
  auto v = SentenceEncoder::l2_normalize({3, 4});
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);
}

}  // namespace
