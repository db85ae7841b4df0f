// Where every local model lives: its folder under the data directory, the
// variant tables of the models that come in more than one form, the files
// whose presence makes a model count as downloaded, and the path functions
// the presence commands, the loads and the downloads share.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_handle.h"
#include "util/result.h"

namespace models {

namespace fs = std::filesystem;

// One Hy-MT2 variant.
struct HyVariant {
  std::string_view id;                      // what the front end sends
  std::string_view repo;                    // "owner/name" on the model hub
  std::string_view dir;                     // folder under the data directory
  std::span<const std::string_view> files;  // required files, in check order
  uint64_t approx_bytes;                    // expected total size; the download's progress base
};

// One downloadable Qwen3-ASR variant. Remote and local paths of its files
// are the same, so one list serves both.
struct AsrVariant {
  std::string_view id;                      // what the front end sends
  std::string_view label;                   // shown to the user
  std::string_view dir;                     // folder under the data directory
  std::string_view repo;                    // "owner/name" on the model hub
  std::span<const std::string_view> files;  // in check and fetch order
  uint64_t approx_bytes;                    // approximate download size
  bool mlx;                                 // MLX engine, else ONNX Runtime

  // "{hub}/{repo}/resolve/main": the download base.
  std::string base() const;
};

extern const std::array<HyVariant, 3> HY_VARIANTS;
extern const std::array<AsrVariant, 3> ASR_VARIANTS;

// The remote recogniser: no row, no folder, always "downloaded".
inline constexpr std::string_view kRemoteAsrId = "vllm";
inline constexpr std::string_view kRemoteAsrLabel = "Qwen3-ASR · vLLM server (remote, no download)";

// Required files of the single-form models, in check order.
extern const std::array<std::string_view, 2> GEMMA_MLX_FILES;
extern const std::array<std::string_view, 3> KOKORO_FILES;
extern const std::array<std::string_view, 3> CTC_ALIGNER_FILES;
extern const std::array<std::string_view, 2> VALIDATION_FILES;

// The GGUF chat model a variant text picks: exactly "e4b" is Gemma 3 4B,
// anything else (or nothing) Gemma 4 E2B.
struct GgufChoice {
  std::string_view dir;
  std::string_view file;
  std::string_view repo;
};
GgufChoice gguf_choice(const std::optional<std::string>& variant);

// Path functions: the data directory joined with the model's folder; the
// framework's error text when the directory cannot be resolved.
Result<fs::path> gemma_mlx_dir(const host::AppHandle& app);
Result<fs::path> kokoro_tts_dir(const host::AppHandle& app);
Result<fs::path> supertonic_dir(const host::AppHandle& app);
Result<fs::path> ctc_aligner_dir(const host::AppHandle& app);
Result<fs::path> validation_model_dir(const host::AppHandle& app);
Result<fs::path> hunyuan_mlx_dir(const host::AppHandle& app, const HyVariant& v);
Result<fs::path> asr_dir(const host::AppHandle& app, const AsrVariant& v);
// The GGUF folder and file of a variant; "App dir: {}" on failure.
Result<fs::path> model_dir_variant(const host::AppHandle& app, const std::optional<std::string>& variant);
Result<fs::path> gguf_model_path(const host::AppHandle& app, const std::optional<std::string>& variant);
// gguf_model_path as text, invalid UTF-8 replaced by U+FFFD.
Result<std::string> get_default_model_path(const host::AppHandle& app, const std::optional<std::string>& variant);

// None selects "7b-8bit"; else the row with exactly this id, or
// "Unknown Hy-MT2 variant '{}'".
Result<const HyVariant*> hy_variant(const std::optional<std::string>& id);
// The row with exactly this id ("vllm" has none), or "Unknown Qwen3-ASR variant '{}'".
Result<const AsrVariant*> asr_variant(std::string_view id);

// The sixteen Supertonic files: six model files, then the ten voice styles.
std::vector<std::string> supertonic_files();

// Something exists at the path (file, folder, anything); unreadable is absent.
bool present(const fs::path& p);
// Every file present under dir, tested in order up to the first absent one.
bool all_present(const fs::path& dir, std::span<const std::string_view> files);
bool all_present(const fs::path& dir, const std::vector<std::string>& files);

// Every file of the row present; "mlx-1.7b" may lack config.json.
Result<bool> asr_downloaded(const host::AppHandle& app, const AsrVariant& v);

// Path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& p);

}  // namespace models
