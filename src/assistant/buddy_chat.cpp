// One chat turn: tutor switch, explicit memory, system prompt and notes,
// the history window, the reply from the local model (streamed) or the
// user's server, cleaning, and the hand-off to the after-reply job.
#include <chrono>

#include "assistant/buddy.h"
#include "assistant/buddy_jobs.h"
#include "desktop/location.h"
#include "knowledge/edits.h"
#include "mesh/commands.h"
#include "translate/vllm_client.h"
#include "translate/vllm_translate.h"
#include "util/http_status.h"
#include "util/log.h"
#include "util/tasks.h"
#include "util/text.h"

namespace buddy {

std::atomic<uint64_t> CHAT_GEN{0};
util::Locked<std::optional<std::string>> UNCHECKED;

// Built on the first call, so it does not depend on the order in which static objects are set up;
// every caller shares the one flag.
const std::shared_ptr<std::atomic<bool>>& proofread_cancel() {
  static const auto flag = std::make_shared<std::atomic<bool>>(false);
  return flag;
}

namespace {

// Used three times: as the room render_fitted keeps free for the answer, as the local generation's
// limit and as the server's max_tokens.
constexpr uint32_t kMaxReplyTokens = 900;
constexpr auto kTokenInterval = std::chrono::milliseconds(60);
constexpr std::string_view kNotLoaded = "The Vazode assistant's model is not loaded";

void emit_token(const host::AppHandle& app, uint64_t id, const std::string& text) {
  (void)app.emit("buddy-token", util::Json{{"id", id}, {"text", text}});
}

// The reply from the local model, streamed as "buddy-token" events.
Result<std::string> local_reply(const TurnEnv& env, uint64_t id, const BuddyConfig& cfg, const std::string& system,
                                const std::vector<ChatMsg>& window, const std::vector<std::string>& notes,
                                const std::string& turn_note) {
  // The lambda captures by reference, which holds because the call hands back its result and so
  // ends before these locals do.
  return util::run_blocking([&]() -> Result<std::string> {
    // The guard lives until the generation is over, so the model that fitted the prompt is also
    // the one that answers it.
    auto guard = TRY(env.model.lock());
    if (guard.empty()) return Err(std::string(kNotLoaded));
    // The notes join after any shortening, so the newest message keeps them.
    auto dress = [&](std::vector<ChatMsg> kept, size_t first) {
      // `first` is how many messages were dropped from the front, so as many notes go too: with 10
      // notes and first = 3, notes 3 to 9 stay beside their messages. The minimum keeps the
      // iterator in range when there are fewer notes.
      std::vector<std::string> kept_notes(notes.begin() + long(std::min(first, notes.size())), notes.end());
      return with_turn_notes(cfg, kept, kept_notes, turn_note);
    };
    inference::Prompt prompt = TRY(render_fitted(*guard, system, window, kMaxReplyTokens, dress));
    // Starts at the current time, so the first partial text is sent only once 60 ms have passed.
    auto last = std::chrono::steady_clock::now();
    std::atomic<bool> cancel{false};
    auto sink = [&](std::string_view so_far) {
      auto now = std::chrono::steady_clock::now();
      if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last) >= kTokenInterval) {
        last = now;
        // Each event carries the whole cleaned text so far, not the new piece, so the calls
        // skipped in between lose nothing.
        emit_token(env.app, id, clean(so_far, cfg.name));
      }
      // Checked on every call, not just when an event is sent, so a looping reply is noticed
      // without waiting for the interval.
      return !repeats_paragraph(so_far);
    };
    return guard->generate_chat(prompt, kMaxReplyTokens, cancel, sink, 0.7f);
  });
}

// The tutor state this turn switches to, if any.
std::optional<bool> tutor_decision(const TurnEnv& env, const BuddyConfig& cfg, const std::string& user_text) {
  // A hint from the router settles it: any other intent, or one that asks for the state already in
  // force, means no change, and the text is not examined.
  if (!cfg.intent.empty()) {
    if (cfg.intent == "lesson_end" && cfg.tutor) return false;
    if (cfg.intent == "lesson_start" && !cfg.tutor) return true;
    return std::nullopt;
  }
  if (cfg.backend == "server") {
    auto s = tutor_switch(user_text);
    // Reported only when it differs from the current state: "on" while tutor mode is already on
    // gives none.
    return s && *s != cfg.tutor ? s : std::nullopt;
  }
  auto r = util::run_blocking([&]() -> Result<std::optional<bool>> {
    auto guard = TRY(env.model.lock());
    return lesson_intent(guard.get(), user_text, cfg.tutor, cfg.target_lang);
  });
  // A failed check counts as no change, so the turn goes on in the current mode.
  return r ? *r : std::nullopt;
}

// A body that opens with a tag (after white space and a BOM): no JSON does.
bool markup(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  body = util::trim(body);
  return !body.empty() && body.front() == '<';
}

}  // namespace

Result<std::string> server_chat(std::string_view system, const std::vector<ChatMsg>& messages,
                                const BuddyConfig& cfg) {
  std::string_view base = commands::vllm_base(cfg.server_url);
  if (base.empty()) return Err("Set a server URL for the Vazode assistant (Settings → Vazode assistant).");
  auto client = TRY(commands::vllm_client_for(base, 120));
  std::string model = TRY(commands::resolve_vllm_model(client, base, cfg.server_model));

  util::Json list = util::Json::array();
  list.push_back({{"role", "system"}, {"content", system}});
  // Any role but "assistant" is sent as the user's, so a message in the history cannot add a
  // second system prompt.
  for (const auto& m : messages) list.push_back({{"role", m.assistant() ? "assistant" : "user"}, {"content", m.content}});
  util::Json body = {{"model", model}, {"messages", std::move(list)}, {"temperature", 0.7}, {"max_tokens", kMaxReplyTokens}};

  auto r = client.post_json(fmt::format("{}/chat/completions", base), body);
  if (!r) return Err("Vazode assistant server: {}", r.error().message);
  auto j = commands::parse_reply(r->body);
  // A proxy's or a web server's page (a wrong URL, a gateway error): say
  // so, with its status, rather than where the JSON reader stopped.
  if (!j && markup(r->body))
    return Err("Vazode assistant server reply: an HTML page (HTTP {}), not JSON", http::status_text(r->status));
  if (!j) return Err("Vazode assistant server reply: {}", j.error());
  // Checked after parsing, so a server's JSON error body can be quoted in the message. A 502 with
  // an HTML page has already returned above.
  if (r->status < 200 || r->status > 299)
    return Err("Vazode assistant server {}: {}", http::status_text(r->status), util::dump_json(*j));
  // Every level is checked for its type before it is entered, and only the first choice is read.
  if (j->is_object())
    if (auto c = j->find("choices"); c != j->end() && c->is_array() && !c->empty()) {
      const auto& first = (*c)[0];
      if (first.is_object())
        if (auto msg = first.find("message"); msg != first.end() && msg->is_object())
          if (auto content = msg->find("content"); content != msg->end() && content->is_string())
            return content->get<std::string>();
    }
  // Valid JSON without a text at choices[0].message.content, such as a null content, is an empty
  // reply and not an error.
  return std::string();
}

Result<BuddyReply> chat_turn(const TurnEnv& env, uint64_t id, const std::vector<TurnMsg>& sent,
                             const BuddyConfig& cfg, const std::optional<std::string>& summary) {
  // 1. A new generation; background work of older turns stops.
  uint64_t gen = ++CHAT_GEN;
  // Raised after the counter has moved, so a job that stops on the flag also finds its generation
  // outdated.
  proofread_cancel()->store(true);

  // 2. Window, notes and the user text.
  std::vector<ChatMsg> chat;
  // Runs parallel to `chat`: the same index is the same message, which the slicing below relies
  // on.
  std::vector<std::string> notes;
  for (const auto& m : sent) {
    chat.push_back({m.role, m.content});
    notes.push_back(m.note);
  }
  uint64_t fold = fold_point(chat);
  std::vector<ChatMsg> window = trim_window(chat);
  // The window is the tail of the chat, so its notes are the last ones: 30 messages with a window
  // of 12 take notes 18 to 29. Stripping names afterwards changes texts but not the count.
  std::vector<std::string> window_notes(notes.end() - static_cast<ptrdiff_t>(window.size()), notes.end());
  for (auto& m : window)
    if (m.assistant()) m.content = strip_name(m.content, cfg.name);
  std::string user_text;
  // The latest message that is not the assistant's; the text stays empty when the window has none.
  for (auto it = window.rbegin(); it != window.rend(); ++it)
    if (!it->assistant()) {
      user_text = it->content;
      break;
    }

  // 3. Tutor mode.
  std::optional<bool> tutor = tutor_decision(env, cfg, user_text);
  // From here on `eff` is used in place of `cfg`, so a switch already shapes this reply, its
  // cleaning and the job after it.
  BuddyConfig eff = cfg;
  if (tutor) eff.tutor = *tutor;

  // 4. An explicit "remember that …".
  std::optional<std::string> fact = remember_request(user_text);
  if (fact) {
    knowledge::Memory m;
    m.text = *fact;
    m.kind = "fact";
    m.origin = "buddy";
    (void)knowledge::upsert_memory(std::move(m));
  }

  // 5-7. System prompt, location, summary.
  std::string lang = chat_lang(eff, user_text);
  std::string system = system_prompt_with(eff, fact, lang);
  // The text is examined only when the router gave no hint; a hint for something else rules the
  // location out.
  bool asks_where = eff.intent == "ask_location" || (eff.intent.empty() && location::asks_location(user_text));
  if (asks_where && eff.location && env.describe_location) {
    auto where = util::run_blocking([&] { return env.describe_location(); });
    std::string description = where ? *where : std::string();
    // Where the user is stays out of the log.
    util::log("vazode", "location looked up for the reply");
    system += fmt::format(
        "The device's location right now (the user allowed it): {}. Use it for questions about where they are or "
        "what is nearby; say it is from the device. Never mention the coordinates unless asked.\n",
        description);
  }
  system = with_summary(system, summary.value_or(""));

  // 8. The note that rides along with the latest user message.
  bool ack_memory = eff.intent == "remember_fact" && !fact;
  // Ready-made notes in a fixed order; those that have nothing to say are empty and are skipped
  // when joining.
  std::vector<std::string> parts = {clock_note(user_text, eff.intent), recall_note(user_text),
                                    mesh::cmd::requests_note(user_text, eff.intent)};
  // Asks for a correction only when the message seems to be in the practised language, so a
  // learner's question in another one is simply answered.
  if (eff.tutor && looks_like(user_text, eff.target_lang))
    parts.push_back(fmt::format(
        "As their {} teacher: first write their message corrected, with the fixes in **bold** (or say it is "
        "correct), then answer it.",
        eff.target_lang));
  if (ack_memory)
    parts.push_back("(The user wants this remembered; it is being saved — acknowledge it in a few words.)");
  std::string turn_note;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!turn_note.empty()) turn_note += ' ';
    turn_note += p;
  }

  // 9-10. The reply.
  std::string raw = eff.backend == "server"
                        ? TRY(server_chat(system, with_turn_notes(eff, window, window_notes, turn_note), eff))
                        : TRY(local_reply(env, id, eff, system, window, window_notes, turn_note));

  // 11. Cleaning and recorded corrections.
  BuddyReply reply = finish(raw, eff, user_text);
  reply.fold = fold;
  // Handed back so the caller can send it again as this message's note in later turns.
  reply.turn_note = turn_note;
  if (fact) reply.remembered.push_back(*fact);
  reply.tutor = tutor;

  // 12. What runs after the reply.
  std::optional<std::string> taken = UNCHECKED.with([](auto& v) { return std::exchange(v, std::nullopt); });
  // With "A" left over and "B" sent now, the job gets "A", a blank line and "B".
  std::string review = taken && !taken->empty() ? *taken + "\n\n" + user_text : user_text;
  // Needs tutor or "correct" mode, no mistake already recorded from the reply, and text in the
  // practised language. Tutor mode with "translate" still gives false, as the two modes are ruled
  // out on their own.
  bool proofread = !((!eff.tutor && eff.mode != "correct") || !reply.mistakes.empty() || eff.mode == "explain" ||
                     eff.mode == "translate") &&
                   looks_like(review, eff.target_lang);
  bool memory = false, start = false;
  // Facts are looked for only in plain chat without an explicit one. A "remember_fact" hint counts
  // even with auto_memory off, because the note above told the user that it is being saved.
  if (!fact && eff.mode.empty() && (ack_memory || eff.auto_memory)) {
    memory = ack_memory || may_tell_about_self(review);
    start = ack_memory || proofread || memory;
  } else {
    start = proofread;
  }
  if (start) {
    // Stored before the job starts, so a turn that interrupts it finds the text to take.
    UNCHECKED.set(review);
    start_after_reply({env.app, eff, review, gen, lang, proofread, memory, id, env.model});
  }
  reply.proofreading = proofread;

  // 13. The final text, always as the last token event.
  emit_token(env.app, id, reply.text);
  if (!reply.mistakes.empty() || !reply.remembered.empty()) (void)env.app.emit("knowledge-changed", nullptr);
  return reply;
}

}  // namespace buddy
