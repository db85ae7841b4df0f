// Loading models into their engine slots of AppState: folder, engine
// loader, warm-up, store, and the recorded variant ids. Each function is
// the body of the load command of the same name and answers success or the
// exact error text.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/state.h"
#include "host/app_handle.h"
#include "util/result.h"

namespace asr { class AsrEngine; }
namespace qwen3_asr_remote { struct RemoteAsrConfig; }
namespace gemma_mlx { struct Constants; }

namespace models {

namespace fs = std::filesystem;

inline constexpr const char* kStopLiveCaptions = "Stop live captions before switching the ASR model";
inline constexpr const char* kFileTranscriptionRunning =
    "Wait for the file transcription to finish before switching the ASR model";
inline constexpr const char* kMissingRemoteConfig = "vLLM ASR: missing server configuration";

// How the on-device recognisers are built; by default with their own
// loaders (tests put stand-ins here).
struct LocalAsrLoader {
  // The engine of a model folder: MLX when `mlx` (called under the MLX
  // lock), else ONNX Runtime.
  std::function<Result<std::shared_ptr<asr::AsrEngine>>(const fs::path& folder, bool mlx)> load;
  // The warm-up (the MLX engine's under the MLX lock); empty: one second of
  // silence through AsrEngine::transcribe with the language "English".
  std::function<Status(const asr::AsrEngine&)> warm_up;
};
// An empty `load` restores the default.
void set_local_asr_loader(LocalAsrLoader loader);

// The loads that run on the blocking pool; the caller is a task.
Status load_qwen3_asr(const host::AppHandle& app, state::AppState& st, const std::string& variant,
                      const std::optional<qwen3_asr_remote::RemoteAsrConfig>& remote);
Status load_hunyuan_mlx(const host::AppHandle& app, state::AppState& st, const std::optional<std::string>& variant);
Status load_gemma_mlx(const host::AppHandle& app, state::AppState& st);
// The same for another architecture than the real model's (tests load tiny ones).
Status load_gemma_mlx(const host::AppHandle& app, state::AppState& st, const gemma_mlx::Constants& arch);
Status load_kokoro_tts(const host::AppHandle& app, state::AppState& st);
Status load_supertonic(const host::AppHandle& app, state::AppState& st);

// The loads the dispatcher answers at once. Each does its quick, ordered
// part on the calling thread (folder, log lines, status) and answers the
// slow rest (load and store), which the command runs off the main thread.
using LoadRest = std::move_only_function<Status()>;
Result<LoadRest> begin_load_ctc_aligner(const host::AppHandle& app, state::AppState& st);
Result<LoadRest> begin_load_validation_model(const host::AppHandle& app, state::AppState& st);
Result<LoadRest> begin_load_model(state::AppState& st, const std::string& path);

}  // namespace models
