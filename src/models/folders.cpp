/*
 * Holds the tables of model variants and file lists, turns a variant id into its folder,
 * repository and files, and tests whether those files are on disk. Folders are joined onto the
 * app's local data directory, and a failure to find that directory is returned to the caller. The
 * lookups by id return pointers into constant tables, whose rows the download commands use for
 * addresses, file lists and expected sizes. Nothing here creates a folder or checks a file's
 * content: presence means only that the path exists.
 */
#include "models/folders.h"

#include <fmt/format.h>

#include "core/downloads.h"
#include "util/text.h"

namespace models {

namespace {

// The configuration files are left out, so a check against this list does not demand them;
// download_hunyuan_mlx adds them to its own copy.
constexpr std::array<std::string_view, 3> kHy7bFiles = {
    "tokenizer.json", "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"};
constexpr std::array<std::string_view, 4> kHy18bFiles = {"config.json", "generation_config.json", "tokenizer.json",
                                                         "model.safetensors"};

// Shared by both MLX rows. asr_downloaded forgives a missing config.json for the 1.7B row only.
constexpr std::array<std::string_view, 5> kAsrMlxFiles = {"config.json", "vocab.json", "merges.txt",
                                                          "tokenizer_config.json", "model.safetensors"};
// Partial names stay distinct although some names differ only by ".data": encoder_conv.onnx is
// fetched as encoder_conv.part and encoder_conv.onnx.data as encoder_conv.onnx.part.
constexpr std::array<std::string_view, 8> kAsrOnnxFiles = {
    "tokenizer.json",
    "onnx_models/encoder_conv.onnx",
    "onnx_models/encoder_conv.onnx.data",
    "onnx_models/encoder_transformer.onnx",
    "onnx_models/encoder_transformer.onnx.data",
    "onnx_models/decoder_init.int8.onnx",
    "onnx_models/decoder_step.int8.onnx",
    "onnx_models/embed_tokens.bin",
};

constexpr std::array<std::string_view, 10> kSupertonicVoices = {"F1", "F2", "F3", "F4", "F5",
                                                                "M1", "M2", "M3", "M4", "M5"};

Result<fs::path> data_dir(const host::AppHandle& app) { return app.app_local_data_dir(); }

Result<fs::path> under_data_dir(const host::AppHandle& app, std::string_view folder) {
  auto d = data_dir(app);
  if (!d) return std::unexpected(d.error());
  return *d / folder;
}

}  // namespace

// Each variant has its own folder, so they can be installed side by side and downloaded at the
// same time under the per-folder lock. Changing a folder name here makes files already downloaded
// count as absent.
const std::array<HyVariant, 3> HY_VARIANTS = {{
    {"7b-8bit", "mlx-community/Hy-MT2-7B-8bit", "hunyuan-mlx", kHy7bFiles, 7974000000ull},
    {"1.8b-8bit", "mlx-community/Hy-MT2-1.8B-8bit", "hy-mt2-1.8b-8bit", kHy18bFiles, 1920000000ull},
    {"1.8b-4bit", "mlx-community/Hy-MT2-1.8B-4bit", "hy-mt2-1.8b-4bit", kHy18bFiles, 1025000000ull},
}};

// The size in each row serves as the fallback total, and half of it as the smallest survey sum
// that download_qwen3_asr accepts.
const std::array<AsrVariant, 3> ASR_VARIANTS = {{
    {"mlx-0.6b", "Qwen3-ASR 0.6B · MLX (fast, Apple Silicon)", "qwen3-asr-0.6b-mlx",
     "mlx-community/Qwen3-ASR-0.6B-bf16", kAsrMlxFiles, 1569421888ull, true},
    {"mlx-1.7b", "Qwen3-ASR 1.7B · MLX (accurate, Apple Silicon)", "qwen3-asr", "mlx-community/Qwen3-ASR-1.7B-bf16",
     kAsrMlxFiles, 4080686653ull, true},
    {"onnx-0.6b", "Qwen3-ASR 0.6B · ONNX int8 (CPU, cross-platform)", "qwen3-asr-0.6b-onnx",
     "onnx-community/Qwen3-ASR-0.6B-ONNX-CPU", kAsrOnnxFiles, 2581000000ull, false},
}};

// The Kokoro engine reads its fourteen voice styles from voices.bin, so the
// model is only usable with it.
const std::array<std::string_view, 2> GEMMA_MLX_FILES = {"tokenizer.json", "model.safetensors"};
// These are the names on disk after extraction. download_kokoro_tts spells them out again in its
// plan, so a rename must be made in both places.
const std::array<std::string_view, 3> KOKORO_FILES = {"kokoro_vi.onnx", "sea_g2p_v2.bin", "voices.bin"};
const std::array<std::string_view, 3> CTC_ALIGNER_FILES = {"config.json", "vocab.json", "onnx/model_quantized.onnx"};
const std::array<std::string_view, 2> VALIDATION_FILES = {"tokenizer.json", "onnx/model_quantized.onnx"};

std::string AsrVariant::base() const { return downloads::repo_files_url(repo); }

// Never fails: no variant, an unknown one or different case such as "E4B" all give the E2B row.
GgufChoice gguf_choice(const std::optional<std::string>& variant) {
  if (variant && *variant == "e4b") return {"gemma3-4b-gguf", "gemma-3-4b-it-Q4_K_M.gguf", "unsloth/gemma-3-4b-it-GGUF"};
  return {"gemma4v2-e2b-gguf", "gemma-4-E2B-it-Q4_0.gguf", "unsloth/gemma-4-E2B-it-GGUF"};
}

Result<fs::path> gemma_mlx_dir(const host::AppHandle& app) { return under_data_dir(app, "translategemma-mlx"); }
Result<fs::path> kokoro_tts_dir(const host::AppHandle& app) { return under_data_dir(app, "kokoro-tts"); }
Result<fs::path> supertonic_dir(const host::AppHandle& app) { return under_data_dir(app, "supertonic-3"); }
Result<fs::path> ctc_aligner_dir(const host::AppHandle& app) { return under_data_dir(app, "ctc-forced-aligner"); }
Result<fs::path> validation_model_dir(const host::AppHandle& app) {
  return under_data_dir(app, "paraphrase-multilingual-minilm");
}
Result<fs::path> hunyuan_mlx_dir(const host::AppHandle& app, const HyVariant& v) { return under_data_dir(app, v.dir); }
Result<fs::path> asr_dir(const host::AppHandle& app, const AsrVariant& v) { return under_data_dir(app, v.dir); }

// Adds the "App dir: " prefix to a failure, which under_data_dir passes on unchanged.
Result<fs::path> model_dir_variant(const host::AppHandle& app, const std::optional<std::string>& variant) {
  auto d = data_dir(app);
  if (!d) return Err("App dir: {}", d.error());
  return *d / gguf_choice(variant).dir;
}

// Only builds the path; the file may not exist yet.
Result<fs::path> gguf_model_path(const host::AppHandle& app, const std::optional<std::string>& variant) {
  auto d = model_dir_variant(app, variant);
  if (!d) return d;
  return *d / gguf_choice(variant).file;
}

Result<std::string> get_default_model_path(const host::AppHandle& app, const std::optional<std::string>& variant) {
  auto p = gguf_model_path(app, variant);
  if (!p) return std::unexpected(p.error());
  return path_text(*p);
}

// Only an absent id selects "7b-8bit"; an empty string is looked up like any other and refused. On
// success the pointer is never null and stays valid, as it points into HY_VARIANTS.
Result<const HyVariant*> hy_variant(const std::optional<std::string>& id) {
  std::string_view want = id ? std::string_view(*id) : std::string_view("7b-8bit");
  for (const auto& v : HY_VARIANTS)
    if (v.id == want) return &v;
  return Err("Unknown Hy-MT2 variant '{}'", want);
}

Result<const AsrVariant*> asr_variant(std::string_view id) {
  for (const auto& v : ASR_VARIANTS)
    if (v.id == id) return &v;
  return Err("Unknown Qwen3-ASR variant '{}'", id);
}

// Six model files plus one style file per voice, "voice_styles/F1.json" to "voice_styles/M5.json",
// sixteen in all.
std::vector<std::string> supertonic_files() {
  std::vector<std::string> out = {"onnx/tts.json",           "onnx/unicode_indexer.json", "onnx/duration_predictor.onnx",
                                  "onnx/text_encoder.onnx",  "onnx/vector_estimator.onnx", "onnx/vocoder.onnx"};
  for (auto v : kSupertonicVoices) out.push_back(fmt::format("voice_styles/{}.json", v));
  return out;
}

// A path that cannot be examined, for example for lack of permission, counts as absent instead of
// throwing. A folder or an empty file counts as present.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// True for an empty list. This overload serves the constant lists, the next one lists built at run
// time, such as supertonic_files.
bool all_present(const fs::path& dir, std::span<const std::string_view> files) {
  for (auto f : files)
    if (!present(dir / f)) return false;
  return true;
}

bool all_present(const fs::path& dir, const std::vector<std::string>& files) {
  for (const auto& f : files)
    if (!present(dir / f)) return false;
  return true;
}

// An error means the folder could not be determined; a missing file is an ordinary false.
Result<bool> asr_downloaded(const host::AppHandle& app, const AsrVariant& v) {
  auto dir = asr_dir(app, v);
  if (!dir) return std::unexpected(dir.error());
  // The 1.7B conversion ships without its own config.json; the loader copes.
  bool config_optional = v.id == "mlx-1.7b";
  for (auto f : v.files) {
    if (present(*dir / f)) continue;
    // With every listed file but config.json in place, mlx-1.7b counts as downloaded and mlx-0.6b
    // does not.
    if (config_optional && f == "config.json") continue;
    return false;
  }
  return true;
}

// A native POSIX path is a byte string with no promised encoding, so it is decoded and encoded
// again before it is handed out as UTF-8 text.
std::string path_text(const fs::path& p) { return util::encode_utf8(util::decode_utf8(p.native())); }

}  // namespace models
