// The assistant's model: its own GGUF variant (4096-token context) or the
// writer's model shared with it, loaded, switched, unloaded and prewarmed.
#include <chrono>

#include "assistant/buddy.h"
#include "assistant/buddy_model.h"
#include "models/folders.h"
#include "runtimes/llm.h"
#include "util/log.h"
#include "util/tasks.h"
#include "util/text.h"

namespace buddy {

namespace {

constexpr uint32_t kOwnCtx = 4096;
constexpr std::string_view kMarker = "\u2063PARLAVO_PREWARM\u2063";

// The prompt up to the first marker; none when the template dropped it.
std::optional<inference::Prompt> before_marker(const inference::Prompt& p) {
  inference::Prompt out;
  for (const auto& piece : p.pieces()) {
    auto at = piece.text.find(kMarker);
    std::string_view text = std::string_view(piece.text).substr(0, at);
    if (piece.user) out.text(text);
    else out.markup(text);
    if (at != std::string::npos) return out;
  }
  return std::nullopt;
}

}  // namespace

Status load(const ModelEnv& env, const std::optional<std::string>& variant) {
  if (SHARES_WRITER.load()) return env.load_shared();
  {
    auto g = env.slot.lock_even_poisoned();
    // The writer's model, left by a switch that raced this load, is not ours.
    if (!g.empty() && !llm::is_shared_writer(g.get())) return Ok();
  }
  std::string path = TRY(env.own_path(variant));
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return Err("The Vazode assistant's model is not downloaded yet");
  return util::run_blocking([&]() -> Status {
    auto engine = TRY(env.factory(path, kOwnCtx));
    env.slot.lock_even_poisoned().put(std::move(engine));
    return Ok();
  });
}

Status set_model(const ModelEnv& env, std::string_view model) {
  bool shared = model == "qwen";
  bool old = SHARES_WRITER.exchange(shared);
  if (old == shared) return Ok();
  auto done = util::run_blocking([&]() -> Status {
    auto taken = env.slot.lock_even_poisoned().take();
    if (shared) {
      taken.reset();
      util::log("vazode", "model: Qwen3-4B, shared with the writer");
    } else {
      auto w = env.writer.lock_even_poisoned();
      if (w.empty() && taken && llm::is_shared_writer(taken.get())) w.put(std::move(taken));
      util::log("vazode", "model: Gemma 4 E2B");
    }
    return Ok();
  }, "");
  // A switch that did not happen must not leave the other model's flag.
  if (!done) SHARES_WRITER.store(old);
  return done;
}

Status unload(const ModelSlot& slot) {
  return util::run_blocking([&]() -> Status {
    slot.lock_even_poisoned().take().reset();
    return Ok();
  }, "");
}

bool loaded(const ModelSlot& slot) { return slot.loaded_now(); }

Result<size_t> prewarm(inference::LlamaInference& model, const BuddyConfig& cfg) {
  BuddyConfig plain = cfg;
  plain.mode.clear();
  std::string system = system_prompt_with(plain, std::nullopt, notes_lang(plain));
  auto prefix = before_marker(render(&model, system, {ChatMsg{"user", std::string(kMarker)}}));
  if (!prefix) return size_t{0};
  auto session = model.session_on(0);
  TRY_STATUS(session.prefill_prefix(*prefix));
  return session.cached(0).size();
}

Status prewarm_slot(const ModelSlot& slot, const BuddyConfig& cfg) {
  if (cfg.backend == "server") return Ok();
  return util::run_blocking([&]() -> Status {
    auto g = TRY(slot.lock());
    if (g.empty()) return Ok();
    auto start = std::chrono::steady_clock::now();
    size_t n = TRY(prewarm(*g, cfg));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    util::log("buddy", "prewarmed {} tokens in {:.1f} s", n, secs);
    return Ok();
  });
}

}  // namespace buddy
