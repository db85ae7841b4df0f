// The router cascade: ever more expensive stages, the first that decides
// wins: slash command, department request, (chat) tutor switch, lesson
// check and remember phrase, phrase rule, (chat) nearest-example vote, and
// last the model.
#include <chrono>

#include "assistant/agent_router.h"
#include "assistant/intent_bank.h"
#include "assistant/reminders.h"
#include "mesh/mesh.h"

namespace agent {

namespace {

using Clock = std::chrono::steady_clock;

Route rule_route(std::string tool, Json args, std::string via, uint64_t ms) {
  return Route{std::move(tool), std::move(args), std::move(via), ms, std::nullopt, 1.0f};
}

// The intent is read from c.route, since r has already been moved from by then.
ChatIntent decided(std::string kind, std::string mode, Route r, std::string via, bool ask) {
  ChatIntent c{std::move(kind), std::move(mode), std::move(r), "", std::move(via), ask};
  c.intent = c.route.tool;
  return c;
}

// A nearest-example winner this far ahead of the next intent is taken as is.
constexpr float kKnnMargin = 0.06f;
// Below this the chat offers a side action instead of running it.
constexpr float kRunConfidence = 0.6f;

}  // namespace

// True when the tool has a row of naming phrases and the text holds none of them, a sign that the
// user may not have asked for it. A tool without a row is never unnamed.
bool unnamed(std::string_view tool, std::string_view text, float confidence) {
  const NamingPhrases* row = nullptr;
  for (const auto& r : NAMING_PHRASES)
    if (r.tool == tool) row = &r;
  if (!row) return false;
  // A reminder needs no naming phrase when confidence is at least 0.9 and the text splits into a
  // reminder request at the current time.
  if (tool == "set_reminder" && confidence >= 0.9f && reminders::split_request_at(text, reminders::clock_now()))
    return false;
  std::string n = norm(text);
  for (auto p : row->phrases)
    if (has_phrase(n, p)) return false;
  return true;
}

// The stages that need no model. An empty result means that neither matched, not that something
// failed.
std::optional<Route> route_rules(std::string_view text, const RouteContext& ctx, const std::vector<mesh::Peer>& peers) {
  if (auto s = slash(text, ctx)) return rule_route(s->first, s->second, "slash", 0);
  if (auto s = department_request(text, peers)) {
    Route r = rule_route(s->first, s->second, "slash", 0);
    r.ask = true;  // found by a phrase: never sent on the match alone
    return r;
  }
  return std::nullopt;
}

Result<Route> route(RouteModel* model, std::string_view text, const RouteContext& ctx,
                    const std::atomic<bool>& cancel) {
  auto t0 = Clock::now();
  // Slash commands come before the model check, so they work with no model loaded.
  if (auto s = slash(text, ctx)) return rule_route(s->first, s->second, "slash", ms_since(t0));
  if (!model) return Err("model-not-loaded");
  RouteOpts opts;
  opts.allow = [](std::string_view name) { return is_tool(name); };
  opts.forced = forced_tool(text);
  return route_model_with(*model, text, ctx, cancel, opts);
}

// Runs the stages from cheapest to dearest and returns at the first that decides. Their order
// matters: the lesson stages come before the answer to an offer, and that before the phrase rule
// and the vote.
Result<ChatIntent> chat_intent(RouteModel* model, std::string_view text, const RouteContext& ctx,
                               const intent::State& state, const std::vector<mesh::Peer>& peers,
                               const std::atomic<bool>& cancel) {
  auto t0 = Clock::now();
  auto built = [&](std::string name) { return rule_route(std::move(name), Json::object(), "model", ms_since(t0)); };

  if (auto s = slash(text, ctx))
    return decided("agent", "", rule_route(s->first, s->second, "slash", ms_since(t0)), "rule", false);
  // A message to colleagues found by a phrase is offered first, never sent on the match alone.
  if (auto s = department_request(text, peers)) {
    Route r = rule_route(s->first, s->second, "slash", ms_since(t0));
    r.ask = true;
    return decided("buddy", "", std::move(r), "rule", true);
  }

  const auto& seam = chat_seam();
  auto sw = seam.tutor_switch ? seam.tutor_switch(text) : ChatSeam::Switch::None;
  bool lesson_check = state.teaching;
  // Stop ends a running lesson without asking the model. Start counts only outside a lesson;
  // during one the text goes on to the lesson check.
  if (sw == ChatSeam::Switch::Stop) {
    if (state.teaching) return decided("buddy", "", built("lesson_end"), "rule", false);
    lesson_check = false;
  } else if (sw == ChatSeam::Switch::Start && !state.teaching) {
    return decided("buddy", "", built("lesson_start"), "rule", false);
  }
  if (lesson_check && model && seam.lesson_intent) {
    auto t1 = Clock::now();
    // A false answer means the text has left the lesson, so the lesson ends. Otherwise the later
    // stages go on to route it.
    if (!seam.lesson_intent(*model, text, state.target))
      return decided("buddy", "", rule_route("lesson_end", Json::object(), "model", ms_since(t1)), "model", false);
  }

  // Shared by the vote and the model, so neither can pick confirm with nothing on offer or start a
  // lesson during one. lesson_end is barred because the stages above settle it.
  auto allow = [&state](std::string_view name) {
    if (name == "confirm") return state.offered.has_value();
    if (name == "lesson_start") return !state.teaching;
    if (name == "lesson_end") return false;
    return true;
  };

  // A plain yes or no to what was offered needs no model.
  if (state.offered)
    if (auto yes = plain_answer(text)) return decided("buddy", "", built(*yes ? "confirm" : "reply"), "rule", false);

  std::optional<std::string> forced;
  std::string via;
  intent::Near near;
  if (auto tool = forced_tool(text)) {
    // A tool with a chat mode is returned at once with empty arguments. Others are forced on the
    // model, which still has to fill in the arguments.
    if (auto m = chat_mode(*tool, text)) return decided("buddy", *m, built(*tool), "rule", false);
    near = intent::nearest(text, 8, allow);
    forced = tool;
    via = "rule";
  } else if (seam.remember_request && seam.remember_request(text)) {
    return decided("buddy", "", built("remember_fact"), "rule", false);
  } else {
    near = intent::nearest(text, 8, allow);
    // The small addition absorbs float rounding, so a margin of 0.0599995 still reaches 0.06. Side
    // actions can't win by vote: they go on to the model, whose confidence decides below whether
    // to ask.
    bool accepted = near.top && near.by_vector && near.margin + 1e-6f >= kKnnMargin && !intent::is_side(*near.top);
    if (accepted) {
      if (auto m = chat_mode(*near.top, text)) return decided("buddy", *m, built(*near.top), "knn", false);
      // A winner that isn't a tool is not forced: the model chooses freely, though via still says
      // knn.
      if (is_tool(*near.top)) forced = near.top;
      via = "knn";
    } else {
      via = "model";
    }
  }

  if (!model) return Err("model-not-loaded");
  RouteOpts opts;
  opts.examples = intent::examples_block(near);
  opts.state = state.line();
  opts.allow = allow;
  // An owned copy, so the callback doesn't depend on the caller's buffer.
  std::string request(text);
  opts.skip_args = [request](std::string_view name) { return chat_mode(name, request).has_value(); };
  opts.forced = forced;
  Route r = TRY(route_model_with(*model, text, ctx, cancel, opts));

  // Choosing the offered tool again counts as accepting the offer. Below 0.6 it becomes a reply
  // instead: with set_reminder on offer, set_reminder at 0.55 turns into confirm and then reply.
  if (state.offered && *state.offered == r.tool) r.tool = "confirm";
  if (r.tool == "confirm") {
    if (r.confidence < kRunConfidence) r.tool = "reply";
    return decided("buddy", "", std::move(r), via, false);
  }
  // Only side actions are held back for a question. At 0.59 one is always offered first; at 0.6 it
  // runs if the text names it. The check must come before r is moved from below.
  bool ask = intent::is_side(r.tool) && (r.confidence < kRunConfidence || unnamed(r.tool, text, r.confidence));
  // The mode stays empty while asking, so the offer doesn't carry the mode of an action not yet
  // agreed to.
  if (auto m = chat_mode(r.tool, text)) return decided("buddy", ask ? "" : *m, std::move(r), via, ask);
  if (ask) return decided("buddy", "", std::move(r), via, true);
  return decided("agent", "", std::move(r), via, false);
}

}  // namespace agent
