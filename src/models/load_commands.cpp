// The load commands. The table answers three of them at once on the main
// thread; their slow part is deferred off it (Ctx::defer), so a model load
// never holds up the other at-once commands.
#include "app/dispatcher.h"
#include "models/commands.h"
#include "models/loads.h"
#include "speech/asr/qwen3_asr_remote.h"

namespace models {

namespace {

using dispatch::Ctx;

// Runs the begun load's rest off the main thread; the command answers null
// or the rest's error.
Status defer_rest(Ctx& c, Result<LoadRest> begun) {
  if (!begun) return std::unexpected(begun.error());
  c.defer([rest = std::move(*begun)]() mutable -> Result<dispatch::Answer> {
    return dispatch::detail::to_answer(rest());
  });
  return Ok();
}

}  // namespace

void register_load_commands(dispatch::Dispatcher& d) {
  d.on("load_qwen3_asr", [](Ctx& c, std::string variant, std::optional<qwen3_asr_remote::RemoteAsrConfig> remote) {
    return load_qwen3_asr(c.app, c.state, variant, remote);
  });
  d.on("load_hunyuan_mlx", [](Ctx& c, std::optional<std::string> variant) {
    return load_hunyuan_mlx(c.app, c.state, variant);
  });
  d.on("load_gemma_mlx", [](Ctx& c) { return load_gemma_mlx(c.app, c.state); });
  d.on("load_kokoro_tts", [](Ctx& c) { return load_kokoro_tts(c.app, c.state); });
  d.on("load_ctc_aligner", [](Ctx& c) { return defer_rest(c, begin_load_ctc_aligner(c.app, c.state)); });
  d.on("load_validation_model", [](Ctx& c) { return defer_rest(c, begin_load_validation_model(c.app, c.state)); });
  d.on("load_model", [](Ctx& c, std::string path) { return defer_rest(c, begin_load_model(c.state, path)); });
}

}  // namespace models
