// The load commands. The table answers three of them at once on the main
// thread; their slow part is deferred off it (Ctx::defer), so a model load
// never holds up the other at-once commands.
#include "core/dispatcher.h"
#include "models/commands.h"
#include "models/loads.h"
#include "speech/asr/qwen3_asr_remote.h"
#include "util/log.h"

namespace models {

namespace {

using dispatch::Ctx;

// A failed load is one log line besides its answer.
Status logged(std::string_view command, Status s) {
  if (!s) util::log("models", "{} failed: {}", command, s.error());
  return s;
}

// Runs the begun load's rest off the main thread; the command answers null
// or the rest's error. `command` names it in the log, when the load does not
// log for itself.
Status defer_rest(Ctx& c, Result<LoadRest> begun, std::string_view command = {}) {
  if (!begun) return std::unexpected(begun.error());
  c.defer([rest = std::move(*begun), command]() mutable -> Result<dispatch::Answer> {
    Status s = rest();
    return dispatch::detail::to_answer(command.empty() ? std::move(s) : logged(command, std::move(s)));
  });
  return Ok();
}

}  // namespace

void register_load_commands(dispatch::Dispatcher& d) {
  d.on("load_qwen3_asr", [](Ctx& c, std::string variant, std::optional<qwen3_asr_remote::RemoteAsrConfig> remote) {
    return logged("load_qwen3_asr", load_qwen3_asr(c.app, c.state, variant, remote));
  });
  d.on("load_hunyuan_mlx", [](Ctx& c, std::optional<std::string> variant) {
    return logged("load_hunyuan_mlx", load_hunyuan_mlx(c.app, c.state, variant));
  });
  d.on("load_gemma_mlx", [](Ctx& c) { return logged("load_gemma_mlx", load_gemma_mlx(c.app, c.state)); });
  d.on("load_kokoro_tts", [](Ctx& c) { return logged("load_kokoro_tts", load_kokoro_tts(c.app, c.state)); });
  d.on("load_supertonic", [](Ctx& c) { return logged("load_supertonic", load_supertonic(c.app, c.state)); });
  d.on("load_ctc_aligner", [](Ctx& c) { return defer_rest(c, begin_load_ctc_aligner(c.app, c.state), "load_ctc_aligner"); });
  d.on("load_validation_model",
       [](Ctx& c) { return defer_rest(c, begin_load_validation_model(c.app, c.state), "load_validation_model"); });
  d.on("load_model", [](Ctx& c, std::string path) { return defer_rest(c, begin_load_model(c.state, path)); });
}

}  // namespace models
