/*
 * Turns Vietnamese text into speech samples. Loading reads the model, the pronunciation dictionary
 * and the style table from one folder, and an object comes into being only when all three have
 * succeeded. Synthesis cuts the text into sentences, takes each through phonemes and ids to a
 * model run with the chosen voice's style row, and joins the chunks in order. The code here
 * changes no loaded data after that, and a mutex covers the model run alone.
 */
#include "speech/tts/kokoro_tts.h"

#include <array>
#include <cstring>
#include <filesystem>

#include "speech/tts/kokoro_model.h"
#include "speech/tts/kokoro_text.h"
#include "speech/tts/vi_g2p.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace kokoro_tts {

namespace {

namespace fs = std::filesystem;

// The position in this table is the style row in voices.bin, so reordering it gives ids another
// voice's sound. vi_voice_03 is index 2 and its floats start at 2 × 256 = 512.
constexpr std::array<std::pair<const char*, const char*>, 14> kVoices = {{
    {"vi_voice_01", "Voice 1"},  {"vi_voice_02", "Voice 2"},   {"vi_voice_03", "Voice 3"},
    {"vi_voice_04", "Voice 4"},  {"vi_voice_05", "Voice 5"},   {"vi_voice_06", "Voice 6"},
    {"vi_voice_07", "Voice 7"},  {"vi_voice_08", "Voice 8"},   {"vi_voice_09", "Voice 9"},
    {"vi_voice_10", "Voice 10"}, {"vi_voice_11", "Voice 11"},  {"vi_voice_12", "vi_voice_12"},
    {"vi_voice_13", "Voice 13"}, {"vi_voice_14", "Voice 14"},
}};

// 14 voices × 256 floats × 4 bytes = 14336 bytes.
constexpr size_t kStylesBytes = kVoices.size() * kStyleDim * 4;

// The style vectors belong to the voices as model data; they sit in the
// model folder beside the model, in the layout the engine reads them in.
Result<std::vector<float>> load_styles(const fs::path& path) {
  auto bytes = util::read_file(path);
  if (!bytes) return Err("voice styles load: {}: {}", path.string(), bytes.error());
  // The exact size keeps the loop below inside the buffer and refuses a table made for another
  // number of voices.
  if (bytes->size() != kStylesBytes)
    return Err("voice styles load: {} holds {} bytes, expected {}", path.string(), bytes->size(), kStylesBytes);
  std::vector<float> out(kVoices.size() * kStyleDim);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes->data());
  for (size_t i = 0; i < out.size(); ++i, p += 4) {
    // Built byte by byte, the value is the same on a host of either byte order. 00 00 80 3F
    // becomes 0x3F800000, whose bits memcpy turns into 1.0f.
    uint32_t u = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    std::memcpy(&out[i], &u, 4);
  }
  return out;
}

}  // namespace

// Defined here because the header only forward-declares the types its unique_ptr members must
// delete.
KokoroTts::~KokoroTts() = default;

Result<std::unique_ptr<KokoroTts>> KokoroTts::load(const std::string& folder) {
  const fs::path dir(folder);
  const fs::path model_path = dir / "kokoro_vi.onnx";
  auto model = Model::load(model_path.string());
  if (!model) return std::unexpected(std::move(model.error()));

  const std::string dict_path = (dir / "sea_g2p_v2.bin").string();
  if (!util::valid_utf8(dict_path)) return Err("bad dict path");
  auto g2p = vi_g2p::g2p::G2PEngine::open(dict_path);
  if (!g2p) return Err("g2p dict load: {}", g2p.error());

  auto styles = load_styles(dir / "voices.bin");
  if (!styles) return std::unexpected(std::move(styles.error()));

  std::unique_ptr<KokoroTts> tts(new KokoroTts);
  tts->model_ = std::move(*model);
  tts->g2p_ = std::move(*g2p);
  tts->styles_ = std::move(*styles);
  util::log("kokoro_tts", "loaded: {:?}", model_path.string());
  return tts;
}

std::vector<std::pair<std::string, std::string>> KokoroTts::voice_list() {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto [id, label] : kVoices) out.emplace_back(id, label);
  return out;
}

Result<std::vector<float>> KokoroTts::synthesize(std::string_view text, std::string_view voice, float speed) const {
  size_t row = 0;
  for (size_t i = 0; i < kVoices.size(); ++i)
    if (voice == kVoices[i].first) row = i;
  const float* style = styles_.data() + row * kStyleDim;

  std::vector<float> out;
  for (const std::string& sentence : split_sentences(text)) {
    std::string ph = sentence_phonemes(*g2p_, sentence);
    // A sentence without phonemes or ids is skipped, and it is an error only when no sentence
    // gives audio.
    if (ph.empty()) continue;
    std::vector<int64_t> ids = phoneme_ids(ph);
    if (ids.empty()) continue;
    // Checked before any run: a too-long sentence fails the whole text.
    if (ids.size() > kMaxIds) return Err("phoneme chunk too long ({} > {}): {}", ids.size(), kMaxIds, sentence);
    // The lambda frees the lock as soon as the run ends, so other threads wait for the session but
    // not for phoneme work.
    Result<std::vector<float>> chunk = [&] {
      std::lock_guard lk(model_mutex_);
      return model_->run(ids, style, speed);
    }();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    out.insert(out.end(), chunk->begin(), chunk->end());
  }
  if (out.empty()) return Err("model produced no audio (empty phoneme sequence)");
  return out;
}

}  // namespace kokoro_tts
