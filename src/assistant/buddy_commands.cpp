// The assistant chat's commands.
#include "assistant/buddy.h"
#include "assistant/buddy_jobs.h"
#include "assistant/buddy_model.h"
#include "assistant/buddy_summary.h"
#include "core/dispatcher.h"
#include "desktop/location.h"
#include "models/folders.h"
#include "runtimes/llm.h"

namespace buddy {

namespace {

using dispatch::Ctx;

// Bundles what the model functions need, so they don't depend on Ctx. The callbacks copy the app
// handle but hold the state by pointer: the state must outlive the returned environment.
ModelEnv model_env(const Ctx& c) {
  host::AppHandle app = c.app;
  state::AppState* st = &c.state;
  return {c.state.model, c.state.writer,
          [app](const std::optional<std::string>& variant) { return models::get_default_model_path(app, variant); },
          [backend = c.state.llama_backend](const std::string& path, uint32_t n_ctx) {
            return inference::LlamaInference::load_with_ctx(path, backend, n_ctx);
          },
          [app, st] { return llm::load_shared(app, *st); }};
}

util::Json memories_json(const std::vector<knowledge::Memory>& saved) {
  // Starts as an array, so that having saved nothing gives [] and not null.
  util::Json out = util::Json::array();
  for (const auto& m : saved) out.push_back(knowledge::to_json(m));
  return out;
}

}  // namespace

// Asks for facts, parses the answer and saves the picks, all before returning. If the server or
// the model fails, TRY returns the error before anything is saved.
Result<std::vector<knowledge::Memory>> remember(const host::AppHandle& app, const ModelSlot& slot, std::string_view text,
                                                const BuddyConfig& cfg) {
  std::string lang = chat_lang(cfg, text);
  auto known = known_for(text);
  std::vector<std::string> texts;
  // The prompt shows only the texts, numbered from 1. The same list, in the same order, must go to
  // parse_memory_picks, which turns "update 2" back into the id of the second entry.
  for (const auto& k : known) texts.push_back(k.second);
  auto [system, messages] = memory_messages(text, lang, texts);
  std::string answer = cfg.backend == "server" ? TRY(server_chat(system, messages, cfg))
                                               : TRY(model_answer(slot, system, messages, 160, 0.1f));
  auto saved = save_picks(parse_memory_picks(answer, text, known));
  // Listeners are told only when something was stored. A failed emit is ignored, since the
  // memories are saved by then.
  if (!saved.empty()) (void)app.emit("knowledge-changed", nullptr);
  return saved;
}

// Each handler only adapts its arguments and leaves the work to a function that takes no Ctx.
void register_commands(dispatch::Dispatcher& d) {
  d.on("buddy_chat", [](Ctx& c, uint64_t id, std::vector<TurnMsg> messages, BuddyConfig config,
                        std::optional<std::string> summary) -> Result<BuddyReply> {
    // The location is passed as a callback, so it is looked up only if the turn calls for it.
    TurnEnv env{c.app, c.state.model, [] { return location::describe(); }};
    return chat_turn(env, id, messages, config, summary);
  });
  d.on("buddy_remember", [](Ctx& c, std::string text, BuddyConfig config) -> Result<util::Json> {
    return memories_json(TRY(remember(c.app, c.state.model, text, config)));
  });
  d.on("buddy_summarize", [](Ctx& c, std::string summary, std::vector<ChatMsg> messages, BuddyConfig config)
                              -> Result<std::string> { return summarize(c.state.model, summary, messages, config); });
  // load_writer stays with the writer's own commands, which follow the sharing.
  d.on("buddy_load", [](Ctx& c, std::optional<std::string> variant) -> Status { return load(model_env(c), variant); });
  // The environment is built afresh for each call and lasts until set_model returns.
  d.on("set_buddy_model", [](Ctx& c, std::string model) -> Status { return set_model(model_env(c), model); });
  d.on("buddy_unload", [](Ctx& c) -> Status { return unload(c.state.model); });
  d.on("buddy_loaded", [](Ctx& c) -> Result<bool> { return loaded(c.state.model); });
  d.on("buddy_prewarm", [](Ctx& c, BuddyConfig config) -> Status { return prewarm_slot(c.state.model, config); });
}

}  // namespace buddy
