// Model routing: the program writes the answer's JSON and lets the model
// decide only the open places, the tool name (read from next-token
// probabilities over the tokenised candidates) and free argument text
// (generated under a grammar that admits one bounded JSON string).
#include <chrono>
#include <cmath>
#include <set>

#include <date/date.h>

#include "assistant/agent_router.h"
#include "assistant/buddy.h"
#include "assistant/reminders.h"
#include "util/text.h"

namespace agent {

namespace {

using Clock = std::chrono::steady_clock;

// Forwards to one inference session that it owns, so the routing code below works against
// RouteSession alone and never names the concrete engine.
class LlamaRouteSession final : public RouteSession {
 public:
  explicit LlamaRouteSession(inference::Session s) : s_(std::move(s)) {}
  Status prompt(const inference::Prompt& p, uint32_t keep_free) override { return s_.prompt(p, keep_free); }
  Status push_tokens(std::span<const Token> tokens) override { return s_.push_tokens(tokens); }
  std::span<const float> logits() const override { return s_.logits(); }
  Result<inference::Generated> generate_until(uint32_t max_tokens, const inference::SampleMode& mode,
                                              const std::atomic<bool>& cancel,
                                              const inference::Session::StopFn& stop) override {
    return s_.generate_until(max_tokens, mode, cancel, stop, nullptr);
  }
  inference::GenStats end() override { return s_.end(); }

 private:
  inference::Session s_;
};

// Holds a reference rather than a copy: the LlamaInference given here must outlive this object.
class LlamaRouteModel final : public RouteModel {
 public:
  explicit LlamaRouteModel(inference::LlamaInference& m) : m_(m) {}
  Result<std::vector<Token>> tokenize(std::string_view text) const override {
    return m_.tokenize(inference::Prompt().text(text));
  }
  inference::Prompt render(std::string_view system, std::string_view user) const override {
    return render_chat(m_, system, user);
  }
  std::unique_ptr<RouteSession> open(unsigned seq) override {
    return std::make_unique<LlamaRouteSession>(m_.session_on(seq));
  }
  inference::LlamaInference* llama() override { return &m_; }

 private:
  inference::LlamaInference& m_;
};

// The tokens `text` gets when it follows `before`, so a candidate is split
// the way the model would emit it after the answer's opening; alone when
// the two merge across the boundary.
Result<std::vector<Token>> continuation(const RouteModel& model, std::string_view before, std::string_view text) {
  // Both strings are tokenised from the start, because a word may split differently after a quote
  // than alone. If `before` gives [10, 11] and the whole gives [10, 11, 42], the result is [42];
  // if the whole gives [10, 57], the prefixes differ and `text` is tokenised by itself.
  auto head = TRY(model.tokenize(before));
  auto whole = TRY(model.tokenize(std::string(before) + std::string(text)));
  if (whole.size() > head.size() && std::equal(head.begin(), head.end(), whole.begin()))
    return std::vector<Token>(whole.begin() + long(head.size()), whole.end());
  return model.tokenize(text);
}

// A JSON string's inside: the value written with escapes, without its quotes.
std::string json_inside(std::string_view v) {
  // For a"b the dump is six characters, "a\"b", and dropping the first and last leaves a\"b, ready
  // to stand between quotes that the caller writes.
  std::string s = util::dump_json(Json(std::string(v)));
  return s.substr(1, s.size() - 2);
}

// Where the first double quote that no backslash escapes is.
bool has_closing_quote(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    // Stepping over the character after a backslash keeps escape pairs together: a\" has no
    // closing quote, while a\\" has one, since its backslash is itself escaped.
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return true;
  }
  return false;
}

// With max 80 the repeat becomes {0,80}, where an escape pair counts as one item. Control
// characters are excluded and \n is not among the escapes, so the value stays on one line. The
// optional commas, braces and space after the quote admit tokens that join the quote to the
// punctuation behind it.
std::string free_grammar(unsigned max) {
  return fmt::format("root ::= ( [^\"\\\\\\x00-\\x1f] | \"\\\\\" [\"\\\\/bfrt] ){{0,{}}} \"\\\"\" [,}}]{{0,2}} \" \"?\n",
                     max);
}

bool has_non_ascii(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The value a rule settles for an argument, if one does.
std::optional<std::string> rule_value(std::string_view tool, std::string_view arg, std::string_view text,
                                      const std::optional<std::string>& payload, const RouteContext& ctx,
                                      const std::vector<Dom>& doms) {
  // The result has three meanings: a value settles the argument, an empty string settles it as
  // empty, and nullopt leaves it to the model.
  if (arg == "text" && tool == "translate") {
    // A payload of 200 characters is copied into the argument; one of 201 gives an empty string,
    // so the model is not asked to repeat a long text.
    if (payload) return util::char_count(*payload) <= 200 ? *payload : std::string();
    auto s = source_in(text);
    if (s == "selection" || s == "clipboard") return std::string();
    return std::nullopt;
  }
  if (arg == "text" && tool == "journal_note") return payload;
  if (tool == "set_reminder" && (arg == "text" || arg == "when")) {
    // The text and when arguments each split the request again, so both come from the same rule;
    // when no time is found, both go to the model.
    auto split = reminders::split_request_at(text, reminders::clock_now());
    if (!split) return std::nullopt;
    if (arg == "text") return split->second;
    return date::format("%Y-%m-%d %H:%M", std::chrono::floor<std::chrono::minutes>(split->first.due));
  }
  if (arg == "content" && tool == "create_note") return payload;
  if (arg == "domain") {
    if (auto i = domain_in(text, doms)) return doms[*i].name;
    return std::nullopt;
  }
  if (arg == "source") {
    if (payload) return "text";
    auto s = source_in(text);
    // Only a summary may read a page or file, so for other tools the match is dropped and the
    // model picks among the sources that source_possible admits.
    if (s && (*s == "url" || *s == "file") && tool != "summarize") return std::nullopt;
    return s;
  }
  if (arg == "language") {
    // A language named in the request wins over the script it is written in. Every path here
    // returns a value, so the model never chooses this argument.
    if (auto l = language_in(text)) return l;
    if (is_vietnamese(text) || (has_non_ascii(text) && ctx.ui_language == "vi")) return "vi";
    return "en";
  }
  if (arg == "target_language") {
    if (auto l = language_in(text)) return l;
    return "auto";
  }
  return std::nullopt;
}

// The sources a request can have: a file or a page only for a summary, the
// selection and the clipboard only when the context has them.
bool source_possible(std::string_view tool, std::string_view source, const RouteContext& ctx) {
  if (source == "file" || source == "url") return tool == "summarize";
  // A selection of nothing but whitespace counts as none.
  if (source == "selection") return ctx.selection && !util::trim(*ctx.selection).empty();
  if (source == "clipboard") return ctx.has_clipboard;
  return true;
}

std::string user_message(std::string_view text, const RouteOpts& opts) {
  std::string line = request_line(text);
  if (opts.examples.empty() && opts.state.empty()) return line;
  std::string state = opts.state.empty() ? "" : opts.state + "\n";
  return opts.examples + "\n" + state + "Request: " + line;
}

// The same text ends the prompt and serves as context when the tool names are tokenised; the two
// must agree, or the candidates would be split for a different position.
constexpr std::string_view kAnswerOpen = "{\"tool\": \"";

}  // namespace

inference::Prompt render_chat(const inference::LlamaInference& model, std::string_view system,
                              std::string_view user) {
  return buddy::render(&model, system, {buddy::ChatMsg{"user", std::string(user)}});
}

std::unique_ptr<RouteModel> llama_route_model(inference::LlamaInference& model) {
  return std::make_unique<LlamaRouteModel>(model);
}

// Walks the candidates token by token, keeping those that share the best next token, and
// multiplies the probability of each step. For [5, 7] and [5, 9], 5 is certain and gets pushed,
// then the scores decide between 7 and 9. The caller must push the returned rest itself.
Result<Choice> choose_p(RouteSession& session, const std::vector<std::vector<Token>>& candidates, Token end) {
  std::vector<size_t> live;
  for (size_t c = 0; c < candidates.size(); ++c)
    if (!candidates[c].empty()) live.push_back(c);
  if (live.empty()) return Err("no options");
  double p = 1.0;
  for (size_t i = 0;; ++i) {
    // A candidate that has run out offers the closing quote instead, so a name that is a prefix of
    // another can still win against it.
    auto at = [&](size_t c) { return i < candidates[c].size() ? candidates[c][i] : end; };
    if (live.size() == 1) {
      const auto& toks = candidates[live[0]];
      // With one candidate left nothing remains to decide, so its unpushed tokens are returned
      // without reading scores; a sole candidate therefore has probability 1.
      return Choice{std::vector<Token>(toks.begin() + long(std::min(i, toks.size())), toks.end()), live[0], p};
    }
    auto scores = session.logits();
    auto score = [&](Token t) {
      return t >= 0 && size_t(t) < scores.size() ? double(scores[size_t(t)]) : -INFINITY;
    };
    if (scores.empty()) return Err("no logits to choose from");
    size_t best = live[0];
    for (size_t c : live)
      if (score(at(c)) >= score(at(best))) best = c;
    Token t = at(best);
    // Candidates sharing a token count once. If two offer A, one offers B and the scores are
    // equal, A gets 1/2; counting per candidate would give 1/3.
    std::set<Token> distinct;
    for (size_t c : live) distinct.insert(at(c));
    double s = 0, st = score(t);
    // Subtracting the best score keeps each exponential at or below 1, so large scores can't
    // overflow. Scores 2 and 1 give s = 1 + 0.368 and a probability of about 0.73.
    for (Token u : distinct) s += std::exp(score(u) - st);
    p *= 1.0 / s;
    std::vector<size_t> keep;
    for (size_t c : live)
      if (at(c) == t) keep.push_back(c);
    live = std::move(keep);
    // The quote is chosen but not pushed, since the next argument's prefix begins with it.
    if (t == end) return Choice{{}, best, p};
    Token one[1] = {t};
    TRY_STATUS(session.push_tokens(one));
  }
}

std::string system_prompt(const std::vector<Dom>& doms) {
  std::string tools;
  for (const auto& t : TOOLS) tools += fmt::format("- {}: {}\n", t.name, t.description);
  for (const auto& i : EXTRA_INTENTS) tools += fmt::format("- {}: {} No args.\n", i.name, i.description);
  // Drops the last newline, as the template adds its own; it relies on at least one tool having
  // been listed.
  tools.pop_back();
  std::string list;
  for (const auto& d : doms) {
    if (!list.empty()) list += "; ";
    std::string low = util::to_lower(d.label), aliases;
    int n = 0;
    for (const auto& a : d.aliases) {
      // At most four aliases are shown, and one equal to the lower-cased label is skipped without
      // using up a place.
      if (a == low || n == 4) continue;
      if (!aliases.empty()) aliases += ", ";
      aliases += a;
      ++n;
    }
    list += aliases.empty() ? fmt::format("{} ({})", d.name, d.label) : fmt::format("{} ({}: {})", d.name, d.label, aliases);
  }
  return fmt::format(
      "You route requests for Parlavo's assistant. Pick exactly one tool for the Request and fill its args from "
      "it. Similar messages, when given, show how messages like it were routed — the Request itself decides.\n"
      "Tools:\n{}\nLanguages: vi, en, ja, zh, ko, fr, de, es, ru, th, id.\nThe user's domains: {}. Use \"general\" "
      "when none applies.\nAnswer with JSON only: {{\"tool\": ..., \"args\": {{...}}}}",
      tools, list);
}

std::string request_line(std::string_view text) {
  auto [head, payload] = split_payload(text);
  // A 500-character payload appears as its first 120 characters and the note "(500 characters)";
  // with a shorter payload or none, the whole text is used, cut at 400.
  if (payload && util::char_count(*payload) > 200)
    return fmt::format("{}: «{}…» ({} characters)", head, util::first_chars(*payload, 120),
                       util::char_count(*payload));
  return std::string(util::first_chars(text, 400));
}

Result<Route> route_model_with(RouteModel& model, std::string_view text, const RouteContext& ctx,
                               const std::atomic<bool>& cancel, const RouteOpts& opts) {
  auto t0 = Clock::now();
  auto doms = domains(ctx.domains);
  auto payload = split_payload(text).second;
  inference::Prompt prompt = model.render(system_prompt(doms), user_message(text, opts));
  prompt.markup(kAnswerOpen);

  auto session = model.open(1);
  TRY_STATUS(session->prompt(prompt, 200));
  auto quote = TRY(model.tokenize("\""));
  if (quote.empty()) return Err("tokenizer");
  const Token end = quote[0];

  const auto& names = candidate_names();
  std::vector<std::vector<Token>> cands(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    bool forced = opts.forced && *opts.forced == names[i];
    // A disallowed tool keeps an empty entry, so positions still match `names`, and choose_p
    // passes over it. The forced tool is exempt from the filter.
    if (opts.allow && !opts.allow(names[i]) && !forced) continue;
    cands[i] = TRY(continuation(model, kAnswerOpen, names[i]));
  }

  std::vector<Token> pending;
  size_t index = 0;
  float confidence = 1.0f;
  // The list's size means "not found": an unknown forced name falls back to the model's choice.
  size_t forced_at = names.size();
  if (opts.forced)
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == *opts.forced) {
        forced_at = i;
        break;
      }
  if (forced_at < names.size()) {
    index = forced_at;
    pending = cands[index];
  } else {
    auto c = TRY(choose_p(*session, cands, end));
    index = c.index;
    confidence = float(c.probability);
    pending = std::move(c.rest);
  }
  const std::string name(names[index]);

  // candidate_names must list TOOLS first and in the same order, because the index is used for
  // both; later entries take no arguments.
  if (index >= TOOLS.size() || (opts.skip_args && opts.skip_args(name))) {
    Route r{name, Json::object(), "model", 0, session->end(), confidence};
    r.ms = ms_since(t0);
    return r;
  }

  const Tool& tool = TOOLS[index];
  Json args = Json::object();
  for (size_t j = 0; j < tool.args.size(); ++j) {
    const ToolArg& arg = tool.args[j];
    if (cancel.load()) return Err("cancelled");
    // The prefix first closes the string before it, the tool name or the last value: `", "args":
    // {"text": "` for the first argument, `", "when": "` for a second.
    std::string prefix = j == 0 ? fmt::format("\", \"args\": {{\"{}\": \"", arg.name)
                                : fmt::format("\", \"{}\": \"", arg.name);
    if (auto v = rule_value(tool.name, arg.name, text, payload, ctx, doms)) {
      auto toks = TRY(model.tokenize(prefix + json_inside(*v)));
      // Settled values only collect in `pending`; they are evaluated in one batch when the model
      // must next decide, and not at all if it never must.
      pending.insert(pending.end(), toks.begin(), toks.end());
      args[std::string(arg.name)] = *v;
      continue;
    }
    auto toks = TRY(model.tokenize(prefix));
    pending.insert(pending.end(), toks.begin(), toks.end());
    // Everything written so far has to be evaluated first, or the scores would belong to an
    // earlier place in the answer.
    TRY_STATUS(session->push_tokens(pending));
    pending.clear();
    if (arg.kind == ArgKind::Free) {
      auto gen = TRY(session->generate_until(
          arg.max, inference::SampleMode::grammar(free_grammar(arg.max)), cancel,
          [](std::string_view so_far, Token) { return has_closing_quote(so_far); }));
      args[std::string(arg.name)] = string_value(gen.text);
      continue;
    }
    std::vector<std::string> options;
    if (arg.kind == ArgKind::Domain) {
      for (const auto& d : doms) options.push_back(d.name);
    } else if (arg.kind == ArgKind::Source) {
      for (auto s : SOURCES)
        if (source_possible(tool.name, s, ctx)) options.emplace_back(s);
    } else {
      for (const auto& l : LANGUAGES) options.emplace_back(l.code);
    }
    std::vector<std::vector<Token>> opt_toks;
    for (const auto& o : options) opt_toks.push_back(TRY(continuation(model, prefix, o)));
    auto c = TRY(choose_p(*session, opt_toks, end));
    // choose_p has already pushed the tokens it decided on, so only the remainder is queued. Its
    // probability is not used: the route's confidence covers the tool name alone.
    pending.insert(pending.end(), c.rest.begin(), c.rest.end());
    args[std::string(arg.name)] = options[c.index];
  }
  Route r{name, std::move(args), "model", 0, session->end(), confidence};
  finish(r, text, payload, ctx, doms);
  r.ms = ms_since(t0);
  return r;
}

Status prewarm(RouteModel& model, const RouteContext& ctx) {
  // Uses the same system prompt, sequence and reserve as route_model_with; the domains must match
  // as well, since they are written into that prompt.
  inference::Prompt prompt = model.render(system_prompt(domains(ctx.domains)), "hi");
  auto session = model.open(1);
  return session->prompt(prompt, 200);
}

}  // namespace agent
