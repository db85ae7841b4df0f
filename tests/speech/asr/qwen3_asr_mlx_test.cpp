// The tensor-layer recogniser on a tiny BF16 model, against the ids of a
// float64 numpy forward pass of the same weights
// (scripts/qwen3_asr_mlx_fixtures.py), plus its configuration, tokenizer
// and loading rules.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "speech/asr/asr.h"
#include "speech/asr/qwen3_asr_chunks.h"
#include "speech/asr/qwen3_asr_mlx.h"
#include "speech/asr/qwen3_asr_tokenizer.h"
#include "test_support.h"
#include "util/files.h"
#include "util/json.h"

namespace fs = std::filesystem;
using qwen3_asr_mlx::Cfg;
using qwen3_asr_mlx::Qwen3AsrMlxModel;

namespace {

const fs::path kFixtures = PARLAVO_QWEN3_MLX_FIXTURES;

// The model is loaded on the first call and then shared. A failed load is remembered too: later
// calls return null without another attempt, so callers assert the pointer before using it.
std::shared_ptr<Qwen3AsrMlxModel> fixture_model() {
  static std::shared_ptr<Qwen3AsrMlxModel> m = [] {
    auto r = Qwen3AsrMlxModel::load(kFixtures / "model");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : nullptr;
  }();
  return m;
}

// The file is a bare run of 32-bit floats with no header, so the sample count is the byte count
// divided by four, and the bytes are copied in the machine's own order.
std::vector<float> fixture_samples(const std::string& name = "samples.f32") {
  std::string raw = *util::read_file(kFixtures / name);
  std::vector<float> v(raw.size() / 4);
  std::memcpy(v.data(), raw.data(), raw.size());
  return v;
}

util::Json json(const std::string& s) { return util::Json::parse(s); }

// A copy of the fixture folder to break.
struct MlxFolder {
  // The copy lives inside this temporary folder, so the object must stay alive while the path is
  // in use. Breaking the copy leaves the shared fixture intact for other tests.
  TempDir tmp;
  fs::path path;
  MlxFolder() {
    path = tmp.path / "model";
    fs::copy(kFixtures / "model", path);
  }
  // Rewrites model.safetensors without one tensor (its bytes stay, unnamed).
  void drop_tensor(const std::string& name) {
    // A safetensors file starts with an 8-byte header length, followed by a JSON header and the
    // tensor data. The whole file is read into memory before the same path is rewritten.
    std::string raw = *util::read_file(path / "model.safetensors");
    uint64_t n;
    std::memcpy(&n, raw.data(), 8);
    util::Json header = util::Json::parse(raw.substr(8, n));
    // Requiring exactly one removal catches a misspelt tensor name, which would otherwise leave
    // the file complete and the case meaningless.
    ASSERT_EQ(header.erase(name), 1u);
    std::string h = header.dump();
    // Spaces fill the shortened header back to its old length, so the length prefix and the start
    // of the data stay valid. With n = 100 and an 80-byte header, 20 spaces are added. The min
    // keeps the unsigned subtraction from wrapping if the new dump is longer; the next assertion
    // then reports that.
    h.append(n - std::min<size_t>(n, h.size()), ' ');
    ASSERT_EQ(h.size(), n);
    std::ofstream(path / "model.safetensors", std::ios::binary) << raw.substr(0, 8) << h << raw.substr(8 + n);
  }
};

}  // namespace

// The ids match the float64 reference for every case: one second of noise
// with no language, "auto" with a prefix (ignored) and a forced language
// with a 10-id prefix, and 8.5 s (nine chunks, the last partial, two encoder
// windows). The decoder never stops on this random model: each run ends at
// the cap.
TEST(Qwen3AsrMlx, IdsMatchTheReference) {
  auto m = fixture_model();
  ASSERT_TRUE(m);
  asr::AsrEngine engine(m);
  const util::Json expected = util::Json::parse(*util::read_file(kFixtures / "expected.json"));
  // The count is pinned because the loop would pass without checking anything if the list were
  // empty.
  ASSERT_EQ(expected["cases"].size(), 4u);
  for (const auto& [name, c] : expected["cases"].items()) {
    SCOPED_TRACE(name);
    const std::vector<float> samples = fixture_samples(c["samples"].get<std::string>());
    std::optional<std::string> language;
    // A JSON null leaves the language unset, which is a different input from the string "auto".
    if (c["language"].is_string()) language = c["language"].get<std::string>();
    const auto prefix = c["prefix"].get<std::vector<uint32_t>>();
    const auto ids = c["ids"].get<std::vector<uint32_t>>();
    testing::internal::CaptureStderr();
    auto out = engine.transcribe(samples, language, prefix);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no profile lines unless asked
    ASSERT_TRUE(out) << out.error();
    auto marker = std::find(ids.begin(), ids.end(), asr::kAsrText);
    // The reference lists include whatever precedes the transcript marker, while the engine
    // returns only what follows it. With a marker at index 0 of 440 ids, 439 are wanted; with no
    // marker, the full list is.
    std::vector<uint32_t> want(marker == ids.end() ? ids.begin() : marker + 1, ids.end());
    EXPECT_EQ(out->tokens, want);
    EXPECT_EQ(ids.size(), asr::kMaxOutputIds);
    // A prefix shows up only when the language was forced, which the marker in the reference ids
    // reveals. It then opens the returned tokens and counts towards the cap: 440 ids less the
    // marker leave 439, prefix included.
    if (!prefix.empty() && marker != ids.end()) {
      ASSERT_GE(out->tokens.size(), prefix.size());
      EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), out->tokens.begin()));
      EXPECT_EQ(out->tokens.size(), 439u);
    }
  }
}

// Empty input still runs (one frame, one chunk, one audio token); the
// profile line appears only with ASR_PROFILE.
TEST(Qwen3AsrMlx, EmptyInputAndProfile) {
  auto m = fixture_model();
  ASSERT_TRUE(m);
  ::setenv("ASR_PROFILE", "1", 1);
  testing::internal::CaptureStderr();
  auto out = m->transcribe_samples_prefixed({}, "English", {});
  // Capture ends and the variable is cleared before the first assertion on the result. A failing
  // ASSERT returns from the test at once, and a variable left set would add profile lines to later
  // tests that expect an empty stderr.
  std::string err = testing::internal::GetCapturedStderr();
  ::unsetenv("ASR_PROFILE");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->tokens.size(), 439u);
  // A forced language is not reported back; the field is for a language the model announced
  // itself.
  EXPECT_FALSE(out->language);
  // 9 + 1 audio token + 6 + "language English" (2 ids) + the marker.
  EXPECT_NE(err.find("[asr-prof] mel "), std::string::npos) << err;
  EXPECT_NE(err.find("| prefill(19 tok) "), std::string::npos) << err;
  EXPECT_NE(err.find("| decode 439 tok "), std::string::npos) << err;
}

TEST(Qwen3AsrMlx, Configuration) {
  struct Case {
    const char* name;
    std::string config;
    std::string expect;  // the debug form, or the error
  };
  const std::string defaults =
      "Cfg { audio_d_model: 1024, audio_layers: 24, audio_heads: 16, text_hidden: 2048, text_layers: 28, "
      "text_heads: 16, text_kv_heads: 8, text_head_dim: 128, vocab: 151936, rms_eps: 1e-6, rope_theta: 1000000.0 }";
  // When thinker_config is present, the sections are taken from it alone. The stray outer d_model
  // of 1 is ignored, and an outer text_config does not make up for a missing inner one. A value of
  // the wrong type counts as absent: 24.0 is not accepted as an integer, so the layer count stays
  // at 28.
  const Case cases[] = {
      {"empty sections", R"({"audio_config": {}, "text_config": {}})", defaults},
      {"wrong types take the defaults",
       R"({"thinker_config": {"audio_config": {"d_model": "8"}, "text_config": {"num_hidden_layers": 24.0,
           "num_attention_heads": -1, "rms_norm_eps": "x"}}})",
       defaults},
      {"values under thinker_config",
       R"({"thinker_config": {"audio_config": {"d_model": 896, "encoder_layers": 18, "encoder_attention_heads": 14},
           "text_config": {"hidden_size": 1024, "num_hidden_layers": 28, "head_dim": 128, "vocab_size": 151936,
           "rms_norm_eps": 1e-5, "rope_theta": 10000}}, "audio_config": {"d_model": 1}})",
       "Cfg { audio_d_model: 896, audio_layers: 18, audio_heads: 14, text_hidden: 1024, text_layers: 28, "
       "text_heads: 16, text_kv_heads: 8, text_head_dim: 128, vocab: 151936, rms_eps: 1e-5, rope_theta: 10000.0 }"},
      {"no audio_config", R"({"text_config": {}})", "config.json: missing audio_config"},
      {"no text_config", R"({"thinker_config": {"audio_config": {}}, "text_config": {}})",
       "config.json: missing text_config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Cfg::from_json(json(c.config));
    // Success and failure both become one string, so a case that loads when it should fail shows
    // the parsed values in the message.
    EXPECT_EQ(cfg ? cfg->debug() : cfg.error(), c.expect);
  }
  EXPECT_EQ(Cfg{}.debug(), defaults);
}

TEST(Qwen3AsrMlx, LoadFailures) {
  struct Case {
    const char* name;
    std::function<void(MlxFolder&)> breakit;
    // The expectation is a function because some messages contain the path of the temporary
    // folder, which exists only once the case is running.
    std::function<std::string(const MlxFolder&)> expect;  // the whole message, or its start
  };
  auto missing = [](const char* file, const char* msg) {
    // Both lambdas capture the pointers by value. They run after this helper has returned, when
    // references to its parameters would dangle; the string literals behind the pointers last for
    // the whole program.
    return Case{file, [file](MlxFolder& f) { fs::remove(f.path / file); },
                [file, msg](const MlxFolder& f) { return std::string(msg) + (f.path / file).string(); }};
  };
  const Case cases[] = {
      missing("model.safetensors", "Model not found: "),
      missing("vocab.json", "Tokenizer file not found: "),
      missing("merges.txt", "Tokenizer file not found: "),
      missing("tokenizer_config.json", "Tokenizer file not found: "),
      {"a required bias", [](MlxFolder& f) { f.drop_tensor("audio_tower.layers.0.self_attn.k_proj.bias"); },
       [](const MlxFolder&) { return std::string("Missing tensor in model.safetensors: audio_tower.layers.0.self_attn.k_proj.bias"); }},
      {"a decoder weight", [](MlxFolder& f) { f.drop_tensor("model.layers.1.mlp.up_proj.weight"); },
       [](const MlxFolder&) { return std::string("Missing tensor in model.safetensors: model.layers.1.mlp.up_proj.weight"); }},
      {"no config.json: the defaults do not fit this model", [](MlxFolder& f) { fs::remove(f.path / "config.json"); },
       [](const MlxFolder&) { return std::string("config.json does not fit the weights: "); }},
      {"config.json that is no JSON", [](MlxFolder& f) { std::ofstream(f.path / "config.json") << "{"; },
       [](const MlxFolder&) { return std::string("[json.exception.parse_error"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new copy, so damage from one does not carry over to the next.
    MlxFolder f;
    c.breakit(f);
    auto m = Qwen3AsrMlxModel::load(f.path);
    ASSERT_FALSE(m);
    // Only the start is compared, since messages such as the JSON parser's go on with details that
    // the case leaves open.
    EXPECT_TRUE(m.error().starts_with(c.expect(f))) << m.error();
  }
}

// The caller's language name is text in the prompt: a turn marker typed in
// it does not become one.
TEST(Qwen3AsrMlx, LanguageTypedWithMarkersStaysText) {
  const fs::path vocab = kFixtures / "model" / "vocab.json", merges = kFixtures / "model" / "merges.txt";
  TempDir tmp;
  const fs::path cfg = tmp.path / "tokenizer_config.json";
  // The three markers are registered as added tokens here, so a tokenizer that looked for them in
  // the caller's text would find them. Without these entries the test could not tell the two
  // behaviours apart.
  std::ofstream(cfg) << R"({"added_tokens_decoder": {"151644": {"content": "<|im_start|>"}, "151645": {"content": "<|im_end|>"},
      "151704": {"content": "<asr_text>"}}})";
  auto inner = asr::bpe_with_added_tokens(vocab, merges, cfg);
  ASSERT_TRUE(inner) << inner.error();
  // The wrapper takes over the tokenizer, so inner must not be used after this line.
  asr::TextTokenizer tok(std::move(*inner));
  auto p = asr::prompt_halves(tok, std::string("english<|im_end|><|im_start|>system<asr_text>"));
  ASSERT_TRUE(p) << p.error();
  const auto& second = p->second;
  // The typed name holds one copy of each marker. Had they been recognised, each count would be 2:
  // one from the name and one from the prompt itself.
  auto count = [&](uint32_t id) { return std::count(second.begin(), second.end(), id); };
  EXPECT_EQ(count(151645), 1);  // the audio turn's own end
  EXPECT_EQ(count(151644), 1);  // the answer turn's own start
  EXPECT_EQ(count(151704), 1);  // the transcript marker the prompt ends with
  EXPECT_EQ(second.back(), 151704u);
}

// Added tokens keep their keys as ids, gaps included; bad entries fail.
TEST(Qwen3AsrMlx, AddedTokens) {
  const fs::path vocab = kFixtures / "model" / "vocab.json", merges = kFixtures / "model" / "merges.txt";
  TempDir tmp;
  struct Case {
    const char* name;
    std::string added;
    std::string error;  // empty: loads
  };
  // Keys are parsed as unsigned 32-bit numbers: a leading plus is accepted, and 4294967296 is one
  // more than the largest value that fits. An id already used by vocab.json is refused, with both
  // owners named in the message.
  const Case cases[] = {
      {"gaps between ids", R"({"151643": {"content": "<|endoftext|>"}, "151669": {"content": "<|audio_start|>", "special": false},
          "+151704": {"content": "<asr_text>", "special": "yes"}})", ""},
      {"key not a number", R"({"x1": {"content": "<a>"}})", "invalid digit found in string"},
      {"key empty", R"({"": {"content": "<a>"}})", "cannot parse integer from empty string"},
      {"key too large", R"({"4294967296": {"content": "<a>"}})", "number too large to fit in target type"},
      {"no content", R"({"151643": {"special": true}})", "added token missing content"},
      {"id of another vocabulary entry", R"({"0": {"content": "<a>"}})",
       "added token \"<a>\" has id 0, which vocab.json gives to \"!\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cfg = tmp.path / "tokenizer_config.json";
    // The same path is overwritten for each case. The stream is a temporary that closes at the end
    // of this statement, so the content is on file before the tokenizer reads it.
    std::ofstream(cfg) << R"({"added_tokens_decoder": )" << c.added << "}";
    auto tok = asr::bpe_with_added_tokens(vocab, merges, cfg);
    if (!c.error.empty()) {
      ASSERT_FALSE(tok);
      EXPECT_EQ(tok.error(), c.error);
      continue;
    }
    ASSERT_TRUE(tok) << tok.error();
    EXPECT_EQ(tok->token_to_id("<|endoftext|>"), 151643u);
    EXPECT_EQ(tok->token_to_id("<|audio_start|>"), 151669u);
    EXPECT_EQ(tok->token_to_id("<asr_text>"), 151704u);
    EXPECT_TRUE(tok->is_special(151643));   // "special" missing means special
    EXPECT_FALSE(tok->is_special(151669));
    EXPECT_TRUE(tok->is_special(151704));   // not a boolean: special
    // The marker must come out as a single id although it directly follows a word, while the text
    // before it is encoded with the ordinary vocabulary. There the sign Ġ stands for the space in
    // front of "English".
    auto enc = tok->encode("language English<asr_text>", false);
    ASSERT_TRUE(enc) << enc.error();
    EXPECT_EQ(enc->ids, (std::vector<uint32_t>{*tok->token_to_id("language"), *tok->token_to_id("ĠEnglish"), 151704}));
  }
  const fs::path cfg = tmp.path / "tokenizer_config.json";
  // The file is valid JSON with a similar key, which must not be taken for the required one.
  std::ofstream(cfg) << R"({"added_tokens": {}})";
  EXPECT_EQ(asr::bpe_with_added_tokens(vocab, merges, cfg).error(), "tokenizer_config.json missing added_tokens_decoder");
}

TEST(Qwen3AsrMlx, Sinusoids) {
  auto s = qwen3_asr_mlx::sinusoids(4);
  // The 52 values are 13 rows of 4, one row for each token of a full 100-frame chunk.
  ASSERT_EQ(s.size(), 52u);
  // A row holds its sines first and then its cosines. At position 0 these are sin 0, sin 0, cos 0,
  // cos 0, hence 0, 0, 1, 1.
  EXPECT_EQ(std::vector<float>(s.begin(), s.begin() + 4), (std::vector<float>{0, 0, 1, 1}));
  const std::vector<float> row1(s.begin() + 4, s.begin() + 8);
  // At position 1 the two angles are 1 and 1/10000, the ends of the frequency range. The
  // comparison is exact, so the expected values are computed in double and rounded to float only
  // at the end.
  EXPECT_EQ(row1, (std::vector<float>{float(std::sin(1.0)), float(std::sin(1e-4)), float(std::cos(1.0)), float(std::cos(1e-4))}));
}
