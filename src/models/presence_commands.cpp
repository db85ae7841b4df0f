// Presence, loaded and status queries: short reads answered at once; none
// changes any state.
#include "core/dispatcher.h"
#include "models/commands.h"
#include "models/folders.h"
#include "util/model_file.h"
#include "speech/tts/kokoro_tts.h"

namespace models {

namespace {

using Json = util::Json;

// For models whose path function needs only the app. An unresolved directory is an error, while a
// missing folder is plain false, because its first file is absent.
template <class F>
Result<bool> in_dir(const host::AppHandle& app, F dir_of, std::span<const std::string_view> files) {
  auto dir = dir_of(app);
  if (!dir) return std::unexpected(dir.error());
  return all_present(*dir, files);
}

// No recorded variant becomes JSON null.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

void register_presence_commands(dispatch::Dispatcher& d) {
  using dispatch::Ctx;
  using Variant = std::optional<std::string>;

  // "e4b" tests the Gemma 3 4B file; null or another text tests Gemma 4 E2B, so a wrong variant is
  // no error here.
  d.on("model_exists", [](Ctx& c, Variant variant) -> Result<bool> {
    auto p = gguf_model_path(c.app, variant);
    if (!p) return std::unexpected(p.error());
    // A page a proxy served in the model's place is no model.
    return present(*p) && model_file::check(*p).has_value();
  });
  // Gives the path without saying whether a file is there; model_exists tells that.
  d.on("get_default_model_path", [](Ctx& c, Variant variant) -> Result<std::string> {
    return get_default_model_path(c.app, variant);
  });
  // Cannot use in_dir, since the folder depends on the row. An unknown variant is an error, not
  // false.
  d.on("hunyuan_mlx_exists", [](Ctx& c, Variant variant) -> Result<bool> {
    const HyVariant& row = *TRY(hy_variant(variant));
    auto dir = hunyuan_mlx_dir(c.app, row);
    if (!dir) return std::unexpected(dir.error());
    return all_present(*dir, row.files);
  });
  d.on("gemma_mlx_exists", [](Ctx& c) { return in_dir(c.app, gemma_mlx_dir, GEMMA_MLX_FILES); });
  d.on("kokoro_tts_exists", [](Ctx& c) { return in_dir(c.app, kokoro_tts_dir, KOKORO_FILES); });
  d.on("ctc_aligner_exists", [](Ctx& c) { return in_dir(c.app, ctc_aligner_dir, CTC_ALIGNER_FILES); });
  d.on("validation_model_exists", [](Ctx& c) { return in_dir(c.app, validation_model_dir, VALIDATION_FILES); });
  // supertonic_files() returns strings, which need the vector overload of all_present rather than
  // in_dir's span.
  d.on("supertonic_exists", [](Ctx& c) -> Result<bool> {
    auto dir = supertonic_dir(c.app);
    if (!dir) return std::unexpected(dir.error());
    return all_present(*dir, supertonic_files());
  });
  // The remote id has no row, so it must be answered before asr_variant, which would refuse it.
  d.on("qwen3_asr_exists", [](Ctx& c, std::string variant) -> Result<bool> {
    if (variant == kRemoteAsrId) return true;
    return asr_downloaded(c.app, *TRY(asr_variant(variant)));
  });

  // Null also while a local recogniser loads and after such a load fails, because the id is
  // cleared first.
  d.on("qwen3_asr_loaded", [](Ctx& c) -> Result<Json> { return optional_text(c.state.qwen3_asr_variant.get()); });
  d.on("hunyuan_mlx_loaded", [](Ctx& c) -> Result<Json> { return optional_text(c.state.hunyuan_variant.get()); });
  d.on("get_model_status", [](Ctx& c) -> Result<state::ModelStatus> { return c.state.model_status.get(); });

  // Table order, then the remote entry: three rows give four items. If one row's check fails, the
  // whole list is an error.
  d.on("qwen3_asr_variants", [](Ctx& c) -> Result<Json> {
    Json out = Json::array();
    for (const auto& row : ASR_VARIANTS) {
      bool downloaded = TRY(asr_downloaded(c.app, row));
      out.push_back({{"id", row.id}, {"label", row.label}, {"approxBytes", row.approx_bytes}, {"downloaded", downloaded}});
    }
    out.push_back({{"id", kRemoteAsrId}, {"label", kRemoteAsrLabel}, {"approxBytes", 0}, {"downloaded", true}});
    return out;
  });

  // The lock is held only to test for an engine; the static voice_list() needs none, so the list
  // is built after its release.
  d.on("kokoro_tts_voices", [](Ctx& c) -> Result<Json> {
    {
      auto g = TRY(c.state.kokoro.lock());
      if (g.empty()) return Err("Kokoro-TTS model not loaded");
    }
    Json out = Json::array();
    for (const auto& [id, label] : kokoro_tts::KokoroTts::voice_list()) out.push_back(Json::array({id, label}));
    return out;
  });
}

// A new group of model commands has to be added here to reach the dispatcher.
void register_commands(dispatch::Dispatcher& d) {
  register_presence_commands(d);
  register_load_commands(d);
  register_download_commands(d);
}

}  // namespace models
