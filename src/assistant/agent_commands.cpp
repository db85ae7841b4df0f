// agent_route, buddy_intent, agent_prewarm and intent_learn.
#include "assistant/agent_router.h"
#include "assistant/agent_tasks.h"
#include "assistant/intent_bank.h"
#include "core/dispatcher.h"
#include "mesh/commands.h"
#include "util/tasks.h"

namespace agent {

namespace {

using dispatch::Ctx;
using ModelSlot = util::Slot<inference::LlamaInference>;

// Runs `f` on the blocking pool with the GGUF model slot held for the whole
// decision; the model is none when the slot is empty.
template <class F>
auto with_model(const ModelSlot& slot, F f) {
  return util::run_blocking([slot, f = std::move(f)]() mutable {
    auto g = slot.lock_even_poisoned();
    std::unique_ptr<RouteModel> model;
    if (!g.empty()) model = llama_route_model(*g);
    return f(model.get());
  });
}

}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  d.on("agent_route", [](Ctx& c, std::string text, RouteContext context) -> Result<Json> {
    if (auto r = route_rules(text, context, mesh::cmd::peers())) return to_json(*r);
    auto r = with_model(c.state.model, [text = std::move(text), context = std::move(context)](RouteModel* m) {
      std::atomic<bool> never{false};  // routing always runs to its end
      return route(m, text, context, never);
    });
    if (!r) return std::unexpected(r.error());
    return to_json(*r);
  });

  d.on("buddy_intent",
       [](Ctx& c, std::string text, RouteContext context, std::optional<intent::State> chat) -> Result<Json> {
         auto peers = mesh::cmd::peers();
         auto r = with_model(c.state.model, [text = std::move(text), context = std::move(context),
                                             state = chat.value_or(intent::State{}),
                                             peers = std::move(peers)](RouteModel* m) {
           std::atomic<bool> never{false};
           return chat_intent(m, text, context, state, peers, never);
         });
         if (!r) return std::unexpected(r.error());
         return to_json(*r);
       });

  d.on("agent_prewarm", [](Ctx& c, RouteContext context) -> Status {
    return with_model(c.state.model, [context = std::move(context)](RouteModel* m) -> Status {
      if (!m) return Ok();
      return prewarm(*m, context);
    });
  });

  // The learned examples' file is written in its queue, off the main thread.
  d.on("intent_learn", [](Ctx& c, std::string text, std::string intent) {
    static util::Strand queue(util::blocking_pool());
    return dispatch::defer_in_order(c, queue, [text = std::move(text), intent = std::move(intent)] {
      return intent::learn(text, intent);
    });
  });
  register_task_commands(d);
}

}  // namespace agent
