// The embedder's model folder and its five commands. The slot is the one
// in AppState, shared with the knowledge store and the intent bank.
#include <system_error>

#include "core/dispatcher.h"
#include "core/downloads.h"
#include "core/state.h"
#include "host/app_handle.h"
#include "runtimes/embedder.h"
#include "util/model_file.h"
#include "util/tasks.h"

namespace embedder {

namespace {
const char* kTokenizer = "tokenizer.json";
const char* kModel = "onnx/model_quantized.onnx";
// The ONNX export of bge-m3 on the model hub.
const char* kRepo = "Xenova/bge-m3";
}  // namespace

Result<std::filesystem::path> model_dir(const host::AppHandle& app) {
  auto base = TRY(app.app_local_data_dir());
  return base / "bge-m3";
}

Result<bool> embedder_exists(const host::AppHandle& app) {
  auto dir = TRY(model_dir(app));
  std::error_code ec;
  // A page a proxy served in a file's place is no model.
  for (const char* f : {kTokenizer, kModel})
    if (!std::filesystem::exists(dir / f, ec) || !model_file::check(dir / f)) return false;
  return true;
}

// Answered on the main thread, so it never waits out an embedding.
Result<bool> embedder_loaded(const state::AppState& st) { return st.embedder.loaded_now(); }

void register_commands(dispatch::Dispatcher& d, std::function<void()> on_loaded) {
  d.on("embedder_exists", [](dispatch::Ctx& c) -> Result<util::Json> { return TRY(embedder_exists(c.app)); });
  d.on("embedder_loaded", [](dispatch::Ctx& c) -> Result<util::Json> { return TRY(embedder_loaded(c.state)); });

  d.on("load_embedder", [on_loaded](dispatch::Ctx& c) -> Status {
    auto slot = c.state.embedder;
    {
      // Already loaded: no reload, no re-index. A poisoned slot is reloaded.
      auto g = slot.lock();
      if (g && !g->empty()) return Ok();
    }
    auto dir = TRY(model_dir(c.app));
    // The model loads without the lock; only storing it takes the lock.
    auto engine = TRY(util::run_blocking([dir] { return Embedder::load(dir); }));
    slot.lock_even_poisoned().put(std::move(engine));
    if (on_loaded) on_loaded();
    return Ok();
  });

  d.on("unload_embedder", [](dispatch::Ctx& c) -> Status {
    auto slot = c.state.embedder;
    return util::run_blocking([slot]() -> Status {
      slot.lock_even_poisoned().take();  // the session and tokenizer go with it
      return Ok();
    });
  });

  d.on("download_embedder", [](dispatch::Ctx& c) -> Status {
    auto dir = TRY(model_dir(c.app));
    return downloads::fetch_files(c.app, downloads::repo_files_url(kRepo), {kTokenizer, kModel}, dir,
                                  "embedder-progress");
  });
}

}  // namespace embedder
