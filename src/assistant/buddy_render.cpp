// How much of the conversation the model sees, when the client should fold
// older messages into its notes, how notes and summary join the prompt, and
// the prompt text itself (the model's template, else the Gemma turns).
#include "assistant/buddy.h"
#include "util/log.h"
#include "util/text.h"

namespace buddy {

namespace {

// Decides how much of a chat reaches the model and writes it out as a prompt. trim_window and
// fold_point work on message and character counts, with_summary and with_turn_notes add notes to
// copies of the text, and render uses the model's own template or falls back to gemma_prompt.
// render_fitted comes last and counts real tokens, rendering again with fewer old messages, and
// then with a shorter newest one, until the prompt fits. The message lists passed in are left
// unchanged.
constexpr size_t kWindowMessages = 24;
constexpr size_t kWindowChars = 7000;
// A chat within both this and the next limit is not folded at all.
constexpr size_t kNoFoldMessages = 16;
constexpr size_t kNoFoldChars = 6000;
// The most messages left unfolded; fewer stay if they exceed the character limit below, but that
// limit alone doesn't go under two.
constexpr size_t kKeepMessages = 8;
constexpr size_t kKeptChars = 3000;

size_t chars_from(const std::vector<ChatMsg>& m, size_t from, size_t to) {
  size_t n = 0;
  for (size_t i = from; i < to; ++i) n += util::char_count(m[i].content);
  return n;
}

}  // namespace

// Keeps the end of the chat and starts it on a user message where it can. The last message stays
// even if it alone is over the limit. With 30 short messages the window starts at index 6, or
// later if that one is the assistant's.
std::vector<ChatMsg> trim_window(const std::vector<ChatMsg>& messages) {
  size_t n = messages.size();
  // Needed before the loops below, where n - 1 would wrap around for an empty list.
  if (n == 0) return {};
  size_t s = n > kWindowMessages ? n - kWindowMessages : 0;
  // Sizes fall as s moves on, so the running total is kept rather than recounted.
  size_t total = chars_from(messages, s, n);
  while (s < n - 1 && total > kWindowChars) total -= util::char_count(messages[s++].content);
  while (s < n - 1 && messages[s].assistant()) ++s;
  return {messages.begin() + static_cast<ptrdiff_t>(s), messages.end()};
}

// Answers how many messages from the front to fold, which is also the index of the first one kept;
// 0 means none. With 20 short messages 8 are kept and the answer is 12, or 13 if message 12 is the
// assistant's and 13 the user's.
uint64_t fold_point(const std::vector<ChatMsg>& messages) {
  size_t n = messages.size();
  if (n == 0) return 0;
  size_t keep = kKeepMessages;
  if (n <= kNoFoldMessages) {
    if (chars_from(messages, 0, n) <= kNoFoldChars) return 0;
    // A short chat gets here by its length in characters and may have fewer than 8 messages; the
    // cap keeps n - keep from wrapping.
    keep = std::min(n, kKeepMessages);
  }
  if (n > 2)
    while (keep > 2 && chars_from(messages, n - keep, n) > kKeptChars) --keep;
  size_t f = n - keep;
  while (f < n - 1 && messages[f].assistant()) ++f;
  return f;
}

std::string with_summary(std::string_view system, std::string_view summary) {
  std::string_view s = util::trim(summary);
  if (s.empty()) return std::string(system);
  return fmt::format(
      "{}\nEarlier in this conversation the user told you (your notes, oldest first — the messages below continue "
      "from here):\n{}\n",
      system, s);
}

// Works in two passes: the first gives each user message its language or translation instruction
// in parentheses, the second puts the clock or other note inside those same parentheses. notes is
// matched to the window by index and may be shorter; the last user message takes turn_note
// instead.
std::vector<ChatMsg> with_turn_notes(const BuddyConfig& cfg, const std::vector<ChatMsg>& window,
                                     const std::vector<std::string>& notes, std::string_view turn_note) {
  std::vector<ChatMsg> out = window;
  std::string notes_language = notes_lang(cfg);
  std::optional<size_t> last_user;
  for (size_t j = 0; j < out.size(); ++j) {
    if (out[j].assistant()) continue;
    last_user = j;
    std::string c(util::trim(out[j].content));
    if (auto lang = reply_language(cfg, out[j].content)) {
      out[j].content = fmt::format("{}\n\n(Answer in {} only, once — no translation of your answer.)", c, *lang);
    } else if (cfg.mode == "translate") {
      // Text that looks like the user's own language goes to the target language, anything else to
      // their own.
      const std::string& target = looks_like(out[j].content, cfg.native_lang) ? cfg.target_lang : cfg.native_lang;
      out[j].content = fmt::format("{}\n\n(Translate this into {} first, then 1–2 short notes in {}.)", c, target,
                                   notes_language);
    } else {
      out[j].content = fmt::format("{}\n\n(Write your notes in {}.)", c, notes_language);
    }
  }
  for (size_t j = 0; j < out.size(); ++j) {
    if (out[j].assistant()) continue;
    std::string_view note = j == last_user ? turn_note : (j < notes.size() ? std::string_view(notes[j]) : "");
    std::string_view t = util::trim(note);
    if (t.empty()) continue;
    // A view into the message itself; this works because format builds the whole new string before
    // it replaces the old one.
    std::string_view c = util::trim_end(out[j].content);
    if (c.ends_with(')')) out[j].content = fmt::format("{} {})", c.substr(0, c.size() - 1), t);
    else out[j].content = fmt::format("{}\n\n({})", c, t);
  }
  return out;
}

// Gemma's turns know only "user" and "model", so the system text is put in front of the first user
// message. Turn marks go in as markup and written words as text; keep them apart when changing
// this.
inference::Prompt gemma_prompt(std::string_view system, const std::vector<ChatMsg>& messages) {
  inference::Prompt p;
  bool first_user = true;
  for (const auto& m : messages) {
    p.markup(fmt::format("<start_of_turn>{}\n", m.assistant() ? "model" : "user"));
    if (!m.assistant() && first_user) {
      first_user = false;
      p.text(system);
      p.text("\n\n---\n\n");
    }
    p.text(util::trim(m.content));
    p.markup("<end_of_turn>\n");
  }
  // Left open on purpose: the model's answer continues this turn.
  p.markup("<start_of_turn>model\n");
  return p;
}

inference::Prompt render(const inference::LlamaInference* model, std::string_view system,
                         const std::vector<ChatMsg>& messages) {
  if (model) {
    std::vector<inference::ChatMessage> list;
    list.reserve(messages.size());
    for (const auto& m : messages)
      list.push_back({m.assistant() ? "assistant" : "user", std::string(util::trim(m.content))});
    if (auto p = model->chat_prompt(system, list)) return std::move(*p);
  }
  return gemma_prompt(system, messages);
}

// budget is the number of tokens left for the prompt once max_new are set aside for the answer.
Result<inference::Prompt> render_fitted(const inference::LlamaInference& model, std::string_view system,
                                        const std::vector<ChatMsg>& messages, uint32_t max_new, const Dress& dress) {
  const uint64_t budget = inference::Session::prompt_budget(model, max_new);
  // The dress callback gets the index of the first kept message, so that it can line up notes
  // counted from the start of the list.
  auto build = [&](size_t first, std::vector<ChatMsg> kept) {
    return render(&model, system, dress ? dress(std::move(kept), first) : std::move(kept));
  };
  // Falls back to the last message when none is from the user.
  size_t newest = messages.empty() ? 0 : messages.size() - 1;
  for (size_t i = messages.size(); i-- > 0;)
    if (!messages[i].assistant()) {
      newest = i;
      break;
    }

  // Older messages go first, oldest first; the kept part starts with the user.
  size_t full = 0;
  // After this loop full is the count for the prompt that starts at newest, which the estimate
  // below relies on.
  for (size_t first = 0; first <= newest; ++first) {
    if (first > 0 && first < newest && messages[first].assistant()) continue;
    inference::Prompt p = build(first, {messages.begin() + long(first), messages.end()});
    full = TRY(inference::Session::prompt_tokens(model, p));
    if (full <= budget) {
      if (first > 0) util::log("vazode", "left out the {} oldest message(s) to fit the model's context", first);
      return p;
    }
    if (messages.empty()) break;
  }
  if (messages.empty()) return Err("The text doesn't fit the model's context");

  // Then the newest user message is shortened, keeping its beginning.
  std::vector<ChatMsg> kept(messages.begin() + long(newest), messages.end());
  const std::string content = kept[0].content;
  kept[0].content.clear();
  // The cost of everything except the user's words: system text, turn marks, notes and later
  // messages.
  const size_t bare = TRY(inference::Session::prompt_tokens(model, build(newest, kept)));
  if (bare >= budget) return Err("The text doesn't fit the model's context");
  const size_t chars = util::char_count(content);
  // Assumes tokens grow evenly with characters. With 4000 characters, budget 3000, bare 1000 and
  // full 5000, keep is 4000 * 2000 / 4000 = 2000, and the first try takes 95% of it, 1900.
  double keep = double(chars) * double(budget - bare) / double(std::max<size_t>(full - bare, 1));
  for (int attempt = 0; attempt < 12 && keep >= 1; ++attempt) {
    kept[0].content = std::string(util::first_chars(content, size_t(keep * 0.95))) + "…";
    inference::Prompt p = build(newest, kept);
    size_t n = TRY(inference::Session::prompt_tokens(model, p));
    if (n <= budget) {
      util::log("vazode", "shortened the newest message to fit the model's context: {} of {} characters kept",
                util::char_count(kept[0].content) - 1, chars);
      return p;
    }
    // Corrects the estimate by the count just measured. If those 1900 characters gave 3200 tokens,
    // keep becomes 1900 * 2000 / 2200, about 1727, and the next try takes 1640.
    keep = keep * 0.95 * double(budget - bare) / double(std::max<size_t>(n - bare, 1));
  }
  return Err("The text doesn't fit the model's context");
}

}  // namespace buddy
