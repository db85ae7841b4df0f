// The ONNX recogniser on tiny graphs whose decoders follow the embedding
// table: the next id is row[0] + row[1]·position + row[2]·past length of
// the last input row, plus a term that reads one audio row of the prompt
// (scripts/qwen3_asr_onnx_fixtures.py).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>

#include "speech/asr/asr.h"
#include "speech/asr/audio_io.h"
#include "speech/asr/qwen3_asr_chunks.h"
#include "speech/asr/qwen3_asr_onnx.h"
#include "test_support.h"

namespace fs = std::filesystem;
using qwen3_asr_onnx::IoName;
using qwen3_asr_onnx::Qwen3AsrOnnxModel;

namespace {

// Ids of the fixture tokenizer's words.
constexpr uint32_t kLanguage = 256, kEnglish = 257, kHello = 259, kWorld = 260;

using Rows = std::map<uint32_t, std::array<float, 32>>;

// Rows that make the decoders say `ids` in order, starting from `from`.
Rows chain(std::initializer_list<uint32_t> ids) {
  Rows r;
  const uint32_t* p = ids.begin();
  for (size_t i = 0; i + 1 < ids.size(); ++i) r[p[i]] = {float(p[i + 1]), 0, 0};
  return r;
}

// A model folder: the fixture graphs of one variant and an embedding table
// of the full size, sparse except for the given rows.
struct Folder {
  TempDir tmp;
  fs::path path;
  Folder(const std::string& variant, const Rows& rows) {
    const fs::path src = fs::path(PARLAVO_QWEN3_ONNX_FIXTURES) / variant;
    path = tmp.path / "qwen3-asr";
    fs::create_directories(path / "onnx_models");
    for (const auto& e : fs::directory_iterator(src / "onnx_models"))
      fs::create_symlink(e.path(), path / "onnx_models" / e.path().filename());
    fs::copy_file(src / "tokenizer.json", path / "tokenizer.json");
    write_embeddings(qwen3_asr_onnx::kEmbedBytes, rows);
  }
  void write_embeddings(uint64_t size, const Rows& rows) {
    int fd = ::open(table().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
    ::close(fd);
    set_rows(rows);
  }
  // Replaces the script in place; a loaded model maps the file shared, so it
  // follows the new rows at once.
  void set_rows(const Rows& rows) {
    int fd = ::open(table().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    auto put = [&](uint32_t id, const std::array<float, 32>& v) {
      ASSERT_EQ(::pwrite(fd, v.data(), sizeof v, off_t(uint64_t(id) * qwen3_asr_onnx::kHidden * 4)), ssize_t(sizeof v));
    };
    for (const auto& [id, v] : written_) put(id, {});
    for (const auto& [id, v] : rows) put(id, v);
    written_ = rows;
    ::close(fd);
  }
  fs::path table() const { return path / "onnx_models" / "embed_tokens.bin"; }
  Rows written_;
  std::shared_ptr<Qwen3AsrOnnxModel> load() const {
    auto m = Qwen3AsrOnnxModel::load(path);
    EXPECT_TRUE(m) << m.error();
    return m ? *m : nullptr;
  }
};

std::vector<float> noise(size_t n) {
  std::vector<float> v(n);
  uint32_t s = 12345;
  for (auto& x : v) x = float((s = s * 1664525u + 1013904223u) >> 8) / float(1u << 24) * 0.2f - 0.1f;
  return v;
}

// The transcript "language English<asr_text>Hello world", then the end of the turn.
Rows hello_world() {
  Rows r = chain({asr::kNewline, kLanguage, kEnglish, asr::kAsrText, kHello, kWorld, asr::kImEnd});
  return r;
}

size_t mel_frames(std::span<const float> samples) {
  static const auto mel = audio_io::MelExtractor::create();
  return mel->log_mel(samples).second;
}

// The audio rows as the encoder hands them on (the fixture's columns 16..):
// a flag, then where the front end row came from and what it saw, then the
// row of the window mask the encoder was given.
enum Field { kChunk = 1, kRow, kFrames, kPeak, kMaskZeros, kMaskFirst, kMaskLast, kMaskNegInf };
constexpr int kFields = 9;
constexpr size_t kPeakBand = 5;  // BAND in the fixture script
constexpr uint32_t kReadEnd = 20000, kRead = kReadEnd + 1000;

// One field of every audio row of the prompt, in prompt order. The reader
// rows make the decoders say kRead + field of prompt row 9, 10, ... (the
// flag adds the 1000); the row after the audio has no flag, so kReadEnd
// comes next and its row ends the turn.
std::vector<int64_t> read_field(Folder& f, const Qwen3AsrOnnxModel& m, std::span<const float> samples, Field field) {
  std::array<float, 32> reader{};
  reader[0] = float(kReadEnd);
  reader[3] = 1;  // take the read
  reader[4] = 9;  // first audio row
  reader[6] = 1000;
  reader[6 + field] = 1;
  Rows rows{{asr::kNewline, reader}, {kReadEnd, {float(asr::kImEnd)}}};
  reader[16 + 10] = 1;  // marks a read done: the next step reads one row on
  for (uint32_t v = 0; v < 512; ++v) rows[kRead + v] = reader;
  f.set_rows(rows);
  auto out = m.transcribe_samples(samples, std::nullopt);
  std::vector<int64_t> got;
  EXPECT_TRUE(out) << out.error();
  if (!out) return got;
  for (uint32_t id : out->tokens) got.push_back(int64_t(id) - int64_t(kRead));
  EXPECT_TRUE(!got.empty() && got.back() == int64_t(kReadEnd) - int64_t(kRead)) << "no end after the audio rows";
  if (!got.empty()) got.pop_back();
  return got;
}

}  // namespace

// Every naming style of the graphs reaches the same transcript; the model
// announces the language unless the caller forced one.
TEST(Qwen3AsrOnnx, ScriptedTranscriptAndLanguage) {
  struct Variant {
    const char* name;
    const char* conv;
    std::optional<std::string> mask;
    const char* past_key;
    const char* past_value;
    const char* present_value;
  };
  const Variant variants[] = {
      {"exact", "mel", "attention_mask", "past_keys", "past_values", "present_values"},
      {"substring", "input_features", std::nullopt, "past_key_values_key", "past_key_values_value",
       "present_key_values_value"},
      {"positional", "a", std::nullopt, "in2", "in3", "out2"},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    Folder f(v.name, hello_world());
    auto m = f.load();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->frontend_input(), v.conv);
    EXPECT_EQ(m->mask_input(), v.mask);
    EXPECT_EQ(m->step_io().past_key, v.past_key);
    EXPECT_EQ(m->step_io().past_value, v.past_value);
    EXPECT_EQ(m->step_io().present_value, v.present_value);
    EXPECT_FALSE(m->init_io().past_key);
    asr::AsrEngine engine(m);
    struct Case {
      std::optional<std::string> language;
      std::optional<std::string> announced;
    };
    for (const Case& c : {Case{std::nullopt, "English"}, Case{"auto", "English"}, Case{"Vietnamese", std::nullopt},
                          Case{" english ", std::nullopt}}) {
      SCOPED_TRACE(c.language.value_or("(none)"));
      auto out = engine.transcribe(noise(16000), c.language);
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(out->text, "Hello world");
      EXPECT_EQ(out->language, c.announced);
      EXPECT_EQ(out->tokens, (std::vector<uint32_t>{kHello, kWorld}));
    }
  }
}

// The prompt length L = 9 + audio tokens + 6 shows in the first step: its
// position and its past length are both L.
TEST(Qwen3AsrOnnx, AudioTokensReachThePrompt) {
  struct Case {
    size_t samples;
    size_t chunks, width, tokens;
    const char* variant;
  };
  const Case cases[] = {
      {0, 1, 1, 1, "exact"},          {8000, 1, 50, 7, "exact"},      {16000, 1, 100, 13, "exact"},
      {40000, 3, 100, 33, "exact"},   {40000, 3, 100, 33, "substring"}, {480000, 30, 100, 390, "exact"},
  };
  std::map<std::string, std::pair<std::unique_ptr<Folder>, std::shared_ptr<Qwen3AsrOnnxModel>>> models;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.samples << " samples, " << c.variant);
    auto plan = asr::plan_chunks(mel_frames(noise(c.samples)));
    EXPECT_EQ(plan.chunks, c.chunks);
    EXPECT_EQ(plan.frames_per_chunk, c.width);
    EXPECT_EQ(plan.total_tokens, c.tokens);
    const uint32_t L = uint32_t(9 + c.tokens + 6);
    Rows rows;
    rows[asr::kNewline] = {500, 0, 0};
    rows[500] = {1000, 1, 0};          // 1000 + position of the first step
    rows[1000 + L] = {2000, 0, 1};     // 2000 + past length of the second step
    rows[2001 + L] = {float(asr::kImEnd), 0, 0};
    auto& [folder, m] = models[c.variant];
    if (!folder) folder = std::make_unique<Folder>(c.variant, Rows{}), m = folder->load();
    ASSERT_TRUE(m);
    folder->set_rows(rows);
    auto out = m->transcribe_samples(noise(c.samples), std::nullopt);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->tokens, (std::vector<uint32_t>{500, 1000 + L, 2001 + L}));
  }
}

// Each chunk's first ⌈frames / 8⌉ front end rows reach the prompt, in chunk
// order, built from that chunk's frames with zero padding after them; the
// encoder sees the window mask over them (0 within a window of 8 chunks'
// tokens, -inf outside).
TEST(Qwen3AsrOnnx, AudioRowsInThePrompt) {
  struct Case {
    size_t samples;
    const char* variant;
    std::vector<size_t> tokens;  // per chunk
  };
  std::vector<size_t> nine(8, 13);
  nine.push_back(7);
  const Case cases[] = {
      {0, "exact", {1}},           {8000, "exact", {7}},  {16000, "exact", {13}},
      {40000, "exact", {13, 13, 7}}, {136000, "exact", nine}, {40000, "substring", {13, 13, 7}},
  };
  const auto mel = audio_io::MelExtractor::create();
  ASSERT_TRUE(mel);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.samples << " samples, " << c.variant);
    const auto samples = noise(c.samples);
    const auto [values, frames] = mel->log_mel(samples);
    const auto plan = asr::plan_chunks(frames);
    ASSERT_EQ(plan.tokens, c.tokens);
    const bool masked = std::string(c.variant) == "exact";
    const size_t T = plan.frames_per_chunk;
    std::array<std::vector<int64_t>, kFields> want;
    for (size_t ch = 0, start = 0; ch < plan.chunks; ++ch) {
      if (ch % 8 == 0 && ch > 0) {
        for (size_t j = ch - 8; j < ch; ++j) start += plan.tokens[j];
      }
      size_t window = 0;
      for (size_t j = ch / 8 * 8; j < std::min(ch / 8 * 8 + 8, plan.chunks); ++j) window += plan.tokens[j];
      for (size_t u = 0; u < plan.tokens[ch]; ++u) {
        // The loudest frame of window u in one band, the padding counting as 0.
        auto at = [&](size_t t) { return t < plan.frames[ch] ? values[kPeakBand * frames + ch * 100 + t] : 0.0f; };
        size_t peak = 8 * u;
        for (size_t t = 8 * u; t < std::min(8 * u + 8, T); ++t)
          if (at(t) > at(peak)) peak = t;
        want[kChunk].push_back(int64_t(ch));
        want[kRow].push_back(int64_t(u));
        want[kFrames].push_back(int64_t(std::min<size_t>(8, plan.frames[ch] - 8 * u)));
        want[kPeak].push_back(int64_t(peak));
        want[kMaskZeros].push_back(masked ? int64_t(window) : 0);
        want[kMaskFirst].push_back(masked ? int64_t(start) : 0);
        want[kMaskLast].push_back(masked ? int64_t(start + window - 1) : 0);
        want[kMaskNegInf].push_back(masked ? int64_t(plan.total_tokens - window) : 0);
      }
    }
    Folder f(c.variant, {});
    auto m = f.load();
    ASSERT_TRUE(m);
    const char* names[] = {"", "chunk", "row", "frames", "peak", "mask zeros", "mask first", "mask last", "mask -inf"};
    for (int field = kChunk; field < kFields; ++field) {
      SCOPED_TRACE(names[field]);
      EXPECT_EQ(read_field(f, *m, samples, Field(field)), want[field]);
    }
  }
}

TEST(Qwen3AsrOnnx, ChunkPlanOfPartialChunks) {
  auto p = asr::plan_chunks(250);
  EXPECT_EQ(p.frames, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(p.tokens, (std::vector<size_t>{13, 13, 7}));
}

// Stop ids end decoding at once; a decoder that never stops is cut at 440
// ids in the output list, the forced transcript marker included.
TEST(Qwen3AsrOnnx, StopsAndTheCap) {
  struct Case {
    const char* name;
    uint32_t first;
    std::optional<std::string> language;
    size_t tokens;
  };
  const Case cases[] = {
      {"im_end first", asr::kImEnd, std::nullopt, 0},
      {"endoftext first", asr::kEndOfText, "English", 0},
      {"never stops", 300, std::nullopt, 440},
      {"never stops, forced", 300, "English", 439},
  };
  Folder f("exact", {});
  auto m = f.load();
  ASSERT_TRUE(m);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.set_rows({{asr::kNewline, {float(c.first), 0, 0}}, {asr::kAsrText, {float(c.first), 0, 0}}, {300, {300, 0, 0}}});
    auto out = m->transcribe_samples(noise(16000), c.language);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->tokens.size(), c.tokens);
    EXPECT_FALSE(out->language);
    if (c.tokens == 0) EXPECT_EQ(out->text, "");
  }
}

// A stop reaches a local recognition through the engine: a raised cancel
// ends a decoding that would run to the cap before its next step.
TEST(Qwen3AsrOnnx, CancelEndsTheDecoding) {
  Folder f("exact", {{asr::kNewline, {300, 0, 0}}, {300, {300, 0, 0}}});
  auto m = f.load();
  ASSERT_TRUE(m);
  const asr::AsrEngine engine(m);
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto out = engine.transcribe(noise(16000), std::nullopt, {}, cancel);
  ASSERT_FALSE(out) << out->tokens.size() << " tokens";
  EXPECT_EQ(out.error(), "Cancelled");
  cancel->store(false);
  out = engine.transcribe(noise(16000), std::nullopt, {}, cancel);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->tokens.size(), 440u);
}

TEST(Qwen3AsrOnnx, LoadFailures) {
  const char* files[] = {"onnx_models/encoder_conv.onnx",        "onnx_models/encoder_conv.onnx.data",
                         "onnx_models/encoder_transformer.onnx", "onnx_models/encoder_transformer.onnx.data",
                         "onnx_models/decoder_init.int8.onnx",   "onnx_models/decoder_step.int8.onnx",
                         "onnx_models/embed_tokens.bin",         "tokenizer.json"};
  for (const char* name : files) {
    SCOPED_TRACE(name);
    Folder f("exact", {});
    fs::remove(f.path / name);
    auto m = Qwen3AsrOnnxModel::load(f.path);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "Qwen3-ASR ONNX file missing: " + (f.path / name).string());
  }
  {
    Folder f("exact", {});
    f.write_embeddings(qwen3_asr_onnx::kEmbedBytes - 1, {});
    auto m = Qwen3AsrOnnxModel::load(f.path);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "embed_tokens.bin: unexpected size 622329855 (want 622329856)");
  }
  {
    Folder f("exact", {});
    const fs::path graph = f.path / "onnx_models" / "decoder_step.int8.onnx";
    fs::remove(graph);
    { std::ofstream(graph) << "not a graph"; }
    auto m = Qwen3AsrOnnxModel::load(f.path);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().starts_with(graph.string() + ": ")) << m.error();
  }
}

// Names are matched exactly first, then by substring with the role's rank
// and last word, then by position; nothing is taken twice.
TEST(Qwen3AsrOnnx, NameProbing) {
  using V = std::vector<IoName>;
  const V outputs{{"logits", 3}, {"present_key_values_key", 5}, {"present_key_values_value", 5}};
  struct Case {
    const char* name;
    V inputs;
    std::vector<std::string> expect;  // embed, position, past key, past value; or {error}
  };
  const Case cases[] = {
      {"substring", {{"inputs_embeds", 3}, {"position_ids", 2}, {"past_key_values_key", 5}, {"past_key_values_value", 5}},
       {"inputs_embeds", "position_ids", "past_key_values_key", "past_key_values_value"}},
      {"value listed before key",
       {{"inputs_embeds", 3}, {"position_ids", 2}, {"past_key_values_value", 5}, {"past_key_values_key", 5}, {"past_values", 5}},
       {"inputs_embeds", "position_ids", "past_key_values_key", "past_values"}},
      {"exact beats an earlier substring", {{"embed_positions", 3}, {"embeds", 3}, {"position_ids", 2}, {"past_keys", 4}, {"past_values", 4}},
       {"embeds", "position_ids", "past_keys", "past_values"}},
      {"rank rules out a substring", {{"inputs_embeds", 3}, {"position_bias", 1}, {"past_k", 4}, {"past_v", 4}, {"position_ids", 2}},
       {"inputs_embeds", "position_ids", "past_k", "past_v"}},
      {"positions", {{"x0", 3}, {"x1", 2}, {"x2", 4}, {"x3", 4}}, {"x0", "x1", "x2", "x3"}},
      {"unknown ranks", {{"a", -1}, {"b", -1}, {"c", -1}, {"d", -1}}, {"a", "b", "c", "d"}},
      {"too short", {{"a", 3}, {"b", 2}, {"c", 4}},
       {"ONNX graph has no I/O matching 'past_value' (have [\"a\", \"b\", \"c\"])"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto io = qwen3_asr_onnx::DecoderIo::probe(c.inputs, outputs, true);
    if (c.expect.size() == 1) {
      ASSERT_FALSE(io);
      EXPECT_EQ(io.error(), c.expect[0]);
      continue;
    }
    ASSERT_TRUE(io) << io.error();
    EXPECT_EQ((std::vector<std::string>{io->embed, io->position, *io->past_key, *io->past_value}), c.expect);
    EXPECT_EQ(io->logits, "logits");
    EXPECT_EQ(io->present_key, "present_key_values_key");
    EXPECT_EQ(io->present_value, "present_key_values_value");
  }
  auto none = qwen3_asr_onnx::DecoderIo::probe(V{{"e", 3}, {"p", 2}}, V{{"logits", 3}}, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "ONNX graph has no I/O matching 'present_key' (have [\"logits\"])");

  using S = std::vector<std::string>;
  EXPECT_EQ(*qwen3_asr_onnx::pick(S{"attention_mask", "hidden_states"}), "hidden_states");
  EXPECT_EQ(*qwen3_asr_onnx::pick(S{"x", "attention_mask"}), "x");
  EXPECT_EQ(qwen3_asr_onnx::pick(S{}).error(), "ONNX graph has no I/O matching 'hidden' (have [])");
}
