// Model routing and the chat cascade over a scripted model behind the
// session interface: every score, feed and generation is the test's own.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "assistant/agent_router.h"
#include "assistant/intent_bank.h"
#include "assistant/reminders.h"
#include "mesh/mesh.h"
#include "test_support.h"

using agent::Json;
using agent::Token;

namespace {

// Bytes are tokens, as in the tiny GGUF vocabulary.
struct Script {
  // Next-token scores after the fed bytes.
  std::function<void(std::string_view fed, std::vector<float>& scores)> scores;
  std::deque<std::string> generations;  // one per free argument
  int logit_reads = 0, pushes = 0, prompts = 0, generates = 0;
  std::string fed;
};

class FakeSession final : public agent::RouteSession {
 public:
  explicit FakeSession(Script& s) : s_(s) {}
  Status prompt(const inference::Prompt& p, uint32_t) override {
    ++s_.prompts;
    s_.fed = p.str();
    return Ok();
  }
  Status push_tokens(std::span<const Token> tokens) override {
    ++s_.pushes;
    for (Token t : tokens) s_.fed.push_back(char(t));
    return Ok();
  }
  std::span<const float> logits() const override {
    ++s_.logit_reads;
    scores_.assign(256, 0.0f);
    if (s_.scores) s_.scores(s_.fed, scores_);
    return scores_;
  }
  Result<inference::Generated> generate_until(uint32_t max_tokens, const inference::SampleMode& mode,
                                              const std::atomic<bool>&, const inference::Session::StopFn& stop) override {
    ++s_.generates;
    EXPECT_EQ(mode.kind, inference::SampleMode::Kind::Grammar);
    EXPECT_NE(mode.gbnf.find(fmt::format("{{0,{}}}", max_tokens)), std::string::npos);
    std::string script = s_.generations.empty() ? "\"" : s_.generations.front();
    if (!s_.generations.empty()) s_.generations.pop_front();
    inference::Generated g{"", false, -1};
    for (char c : script) {
      if (g.text.size() >= max_tokens) break;
      g.text.push_back(c);
      g.last = Token(static_cast<unsigned char>(c));
      if (stop(g.text, g.last)) {
        g.stopped = true;
        break;
      }
      s_.fed.push_back(c);
    }
    return g;
  }
  inference::GenStats end() override { return {}; }

 private:
  Script& s_;
  mutable std::vector<float> scores_;
};

class FakeModel final : public agent::RouteModel {
 public:
  explicit FakeModel(Script& s) : s_(s) {}
  Result<std::vector<Token>> tokenize(std::string_view text) const override {
    std::vector<Token> out;
    for (char c : text) out.push_back(Token(static_cast<unsigned char>(c)));
    return out;
  }
  inference::Prompt render(std::string_view system, std::string_view user) const override {
    return inference::Prompt().markup("<sys>").text(system).markup("<user>").text(user).markup("<answer>");
  }
  std::unique_ptr<agent::RouteSession> open(unsigned seq) override {
    EXPECT_EQ(seq, 1u);
    return std::make_unique<FakeSession>(s_);
  }

 private:
  Script& s_;
};

// What was fed after the answer opened the tool name.
std::string_view after_open(std::string_view fed) {
  size_t at = fed.rfind("{\"tool\": \"");
  return at == std::string_view::npos ? std::string_view() : fed.substr(at + 10);
}

// Scores that lead to `name`: at its first byte `first` against 0 for
// `rival`, everything else out of reach; later bytes certain.
Script leading_to(std::string name, float first, char rival) {
  Script s;
  s.scores = [name, first, rival](std::string_view fed, std::vector<float>& sc) {
    std::string_view done = after_open(fed);
    std::fill(sc.begin(), sc.end(), -1e30f);
    if (done.size() >= name.size() || name.compare(0, done.size(), done) != 0) return;
    sc[static_cast<unsigned char>(name[done.size()])] = done.empty() ? first : 0.0f;
    if (done.empty()) sc[static_cast<unsigned char>(rival)] = 0.0f;
  };
  return s;
}

const std::atomic<bool> kNoCancel{false};

agent::RouteOpts tools_only() {
  agent::RouteOpts o;
  o.allow = [](std::string_view n) { return agent::is_tool(n); };
  return o;
}

}  // namespace

TEST(RouterChoose, ConfidenceIsTheSoftmaxProduct) {
  // First position: 's' at ln 3 against seven other first bytes at 0.
  // Second, among search_library / summarize / set_reminder: 'u' at ln 4 against 'e'.
  Script s;
  s.scores = [](std::string_view fed, std::vector<float>& sc) {
    std::string_view done = after_open(fed);
    if (done.empty()) sc['s'] = std::log(3.0f);
    else if (done == "s") sc['u'] = std::log(4.0f);
  };
  FakeModel m(s);
  auto r = agent::route_model_with(m, "please shorten the selected text", {}, kNoCancel, tools_only());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->tool, "summarize");
  EXPECT_NEAR(r->confidence, 0.3 * 0.8, 1e-6);
  EXPECT_EQ(s.logit_reads, 2);  // one read per position where candidates differ
  // The rule settled both arguments, no generation.
  EXPECT_EQ(s.generates, 0);
  EXPECT_EQ(util::dump_json(agent::to_json(*r)["args"]), R"({"language":"English","source":"selection","text":""})");
  EXPECT_EQ(r->via, "model");
  EXPECT_TRUE(r->stats);
}

TEST(RouterChoose, TiesGoToTheLaterCandidate) {
  Script s;  // all scores equal
  FakeModel m(s);
  auto session = m.open(1);
  auto c = agent::choose_p(*session, {{'a'}, {'b'}, {}, {'c'}}, '"');
  ASSERT_TRUE(c);
  EXPECT_EQ(c->index, 3u);
  EXPECT_NEAR(c->probability, 1.0 / 3, 1e-9);
  EXPECT_FALSE(agent::choose_p(*session, {{}, {}}, '"'));
}

TEST(RouterModel, ForcedToolSkipsTheLogits) {
  Script s;
  FakeModel m(s);
  auto opts = tools_only();
  opts.forced = "set_reminder";
  auto r = agent::route_model_with(m, "nhắc tôi gọi mẹ lúc 8h tối nhé", {}, kNoCancel, opts);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->tool, "set_reminder");
  EXPECT_EQ(r->confidence, 1.0f);
  EXPECT_EQ(s.logit_reads, 0);
  EXPECT_EQ(s.generates, 0);
  EXPECT_EQ(s.pushes, 0);  // rule values stay pending: nothing left to decide
  auto split = reminders::split_request_at("nhắc tôi gọi mẹ lúc 8h tối nhé", reminders::clock_now());
  ASSERT_TRUE(split);
  EXPECT_EQ(r->args["due"], split->first.at);
  EXPECT_EQ(r->args["text"], split->second);
}

TEST(RouterModel, ForcedNameOutsideTheFilterIsStillChosen) {
  Script s;
  FakeModel m(s);
  agent::RouteOpts opts;
  opts.allow = [](std::string_view) { return false; };
  opts.forced = "ask_time";
  auto r = agent::route_model_with(m, "mấy giờ rồi", {}, kNoCancel, opts);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->tool, "ask_time");
  EXPECT_TRUE(r->args.empty());
  opts.forced.reset();
  auto none = agent::route_model_with(m, "mấy giờ rồi", {}, kNoCancel, opts);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no options");
}

TEST(RouterModel, FreeArgumentsUnderTheGrammar) {
  struct Case {
    const char* generated;
    const char* value;
  };
  for (const auto& c : std::vector<Case>{{"abc\", ", "abc"},
                                         {R"(say \"hi\"", )", "say \"hi\""},
                                         {R"(path\\", )", "path\\"},
                                         {"no closing quote", "no closing quote"}}) {
    Script s;
    s.generations = {c.generated};
    FakeModel m(s);
    agent::RouteOpts opts;
    opts.forced = "journal_note";
    auto r = agent::route_model_with(m, "ghi nhật ký", {}, kNoCancel, opts);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->args["text"], c.value) << c.generated;
    // The prefix and the forced name went in one batch right before generating.
    EXPECT_EQ(s.pushes, 1);
    EXPECT_NE(s.fed.find("{\"tool\": \"journal_note\", \"args\": {\"text\": \""), std::string::npos);
  }
}

TEST(RouterModel, OptionsAreChosenAndPayloadsPreviewed) {
  // Domain chosen from the listed names by the model: 'm' wins at the first byte.
  Script s;
  s.scores = [](std::string_view fed, std::vector<float>& sc) {
    if (fed.ends_with("\"domain\": \"")) sc['m'] = 5;
    if (fed.ends_with("\"domain\": \"me")) sc['d'] = 5;
  };
  s.generations = {"what is X\""};
  FakeModel m(s);
  agent::RouteOpts opts;
  opts.forced = "search_library";
  auto r = agent::route_model_with(m, "what is X", {}, kNoCancel, opts);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->args["question"], "what is X");
  EXPECT_EQ(r->args["domain"], "medical");  // the key after finishing
  EXPECT_EQ(r->confidence, 1.0f);           // option choices leave it alone

  std::string p200(200, 'x'), p201(201, 'x');
  EXPECT_EQ(agent::request_line("Dịch: " + p200.substr(0, 100) + " " + p200.substr(101)),
            "Dịch: " + p200.substr(0, 100) + " " + p200.substr(101));
  std::string long_payload = p201.substr(0, 100) + " " + p201.substr(101);
  EXPECT_EQ(agent::request_line("Dịch: " + long_payload), "Dịch: «" + long_payload.substr(0, 120) + "…» (201 characters)");
}

TEST(RouterModel, OnlySourcesTheRequestCanHave) {
  // The model would rather read a file or a page than the selection.
  Script s;
  s.scores = [](std::string_view fed, std::vector<float>& sc) {
    if (fed.ends_with("\"source\": \"")) sc['f'] = 5, sc['u'] = 4;
  };
  FakeModel m(s);
  agent::RouteOpts opts;
  opts.forced = "translate";
  agent::RouteContext ctx;
  ctx.selection = "Bonjour tout le monde";
  auto r = agent::route_model_with(m, "translate this into English", ctx, kNoCancel, opts);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->args["source"], "selection") << util::dump_json(r->args);
  opts.forced = "summarize";
  r = agent::route_model_with(m, "shorten it", ctx, kNoCancel, opts);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->args["source"], "file");  // a summary may read a file
}

TEST(RouterModel, ExtraIntentsAreNotFinishedButReplyIs) {
  Script a = leading_to("ask_time", 5, 'r');
  FakeModel ma(a);
  auto r = agent::route_model_with(ma, "what time is it", {}, kNoCancel, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->tool, "ask_time");
  EXPECT_TRUE(r->args.empty());
}

TEST(RouterModel, CancelBeforeAnArgument) {
  Script s;
  FakeModel m(s);
  std::atomic<bool> cancel{true};
  agent::RouteOpts opts;
  opts.forced = "translate";
  auto r = agent::route_model_with(m, "dịch", {}, cancel, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
}

TEST(RouterCascade, ReminderRunOrOffered) {
  TempDir dir;
  intent::init(dir.path / "intent_bank.json");  // no learned examples, no embedder: keyword mode
  struct Case {
    const char* text;
    float first;  // score of 's' against 0 for 'w'
    const char* kind;
    bool ask;
  };
  const Case cases[] = {
      {"nhắc tôi gọi mẹ lúc 8h tối nhé", std::log(19.0f), "agent", false},  // 0.95
      {"nhắc tôi gọi mẹ lúc 8h tối nhé", 0.0f, "buddy", true},              // 0.5
      {"nhắc tôi gọi mẹ lúc 8h tối nhé", std::log(4.0f), "agent", false},   // 0.8, named
      {"gọi mẹ lúc 8h tối nhé", std::log(4.0f), "buddy", true},             // 0.8, not named
  };
  for (const auto& c : cases) {
    Script s = leading_to("set_reminder", c.first, 'w');
    FakeModel m(s);
    auto r = agent::chat_intent(&m, c.text, {}, {}, {}, kNoCancel);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->intent, "set_reminder") << c.text;
    EXPECT_EQ(r->kind, c.kind) << c.text << " " << c.first;
    EXPECT_EQ(r->ask, c.ask) << c.text << " " << c.first;
    EXPECT_EQ(r->mode, "");
    EXPECT_EQ(r->via, "model");
    EXPECT_FALSE(r->route.args["due"].is_null());
    // The examples block of the keyword vote went to the model.
    EXPECT_NE(s.fed.find("Similar messages and their tool:\n"), std::string::npos);
  }
}

TEST(RouterCascade, ConfirmAndOffers) {
  intent::State offered;
  offered.offered = "create_note";
  // The model picks exactly the offered tool: confirm, or reply when unsure.
  for (auto [first, tool] : std::vector<std::pair<float, const char*>>{{std::log(19.0f), "confirm"}, {0.0f, "reply"}}) {
    Script s = leading_to("create_note", first, 'w');
    FakeModel m(s);
    auto r = agent::chat_intent(&m, "lưu cái đó vào sổ giúp mình", {}, offered, {}, kNoCancel);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->intent, tool);
    EXPECT_EQ(r->kind, "buddy");
    EXPECT_FALSE(r->ask);
  }
  // Nothing offered: confirm is no candidate, whatever the scores.
  Script s;
  s.scores = [](std::string_view fed, std::vector<float>& sc) {
    if (after_open(fed) == "c") sc['o'] = 50;
  };
  FakeModel m(s);
  auto r = agent::chat_intent(&m, "ừ được", {}, {}, {}, kNoCancel);
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->intent, "confirm");

  // A plain yes or no to an offer is read without any model.
  const std::pair<const char*, const char*> answers[] = {
      {"ừ làm đi", "confirm"}, {"ok", "confirm"},       {"Yes please!", "confirm"}, {"ừ, được đó bạn", "confirm"},
      {"không cần", "reply"},  {"no thanks", "reply"},  {"thôi khỏi nhé", "reply"}};
  for (auto [text, intent] : answers) {
    auto a = agent::chat_intent(nullptr, text, {}, offered, {}, kNoCancel);
    ASSERT_TRUE(a) << text << ": " << a.error();
    EXPECT_EQ(a->intent, intent) << text;
    EXPECT_EQ(a->kind, "buddy");
    EXPECT_EQ(a->via, "rule");
    EXPECT_FALSE(a->ask);
  }
  // Not a plain answer, or nothing offered: the model decides.
  for (auto [text, state] : {std::pair{"ok, but make it shorter", offered}, {"ok", intent::State{}}})
    EXPECT_EQ(agent::chat_intent(nullptr, text, {}, state, {}, kNoCancel).error(), "model-not-loaded") << text;
}

TEST(RouterCascade, StagesBeforeTheModel) {
  // Slash commands never reach the model; with no model the rest fails exactly.
  auto slash = agent::route(nullptr, "/dich hello", {}, kNoCancel);
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->via, "slash");
  EXPECT_EQ(slash->confidence, 1.0f);
  EXPECT_FALSE(slash->stats);
  auto none = agent::route(nullptr, "hello there", {}, kNoCancel);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "model-not-loaded");

  // A phrase rule with a chat mode answers in the chat without a model.
  auto chat = agent::chat_intent(nullptr, "dịch câu này giúp mình", {}, {}, {}, kNoCancel);
  ASSERT_TRUE(chat) << chat.error();
  EXPECT_EQ(chat->kind, "buddy");
  EXPECT_EQ(chat->mode, "translate");
  EXPECT_EQ(chat->via, "rule");
  EXPECT_EQ(chat->route.via, "model");
  EXPECT_FALSE(chat->route.stats);
  auto need = agent::chat_intent(nullptr, "kể chuyện cười đi", {}, {}, {}, kNoCancel);
  ASSERT_FALSE(need);
  EXPECT_EQ(need.error(), "model-not-loaded");

  // Department requests, in the chat too.
  std::vector<mesh::Peer> peers = {{"p1", "Máy 2", "Kế toán"}};
  auto dept = agent::chat_intent(nullptr, "nhắn cho kế toán mai nghỉ nhé", {}, {}, peers, kNoCancel);
  ASSERT_TRUE(dept) << dept.error();
  EXPECT_EQ(dept->kind, "buddy");  // offered, not sent on the phrase alone
  EXPECT_TRUE(dept->ask);
  EXPECT_EQ(dept->intent, "send_request");
  EXPECT_EQ(dept->route.via, "slash");
  EXPECT_TRUE(dept->route.ask);

  // Tutor switch and lesson check through the chat's seam.
  auto& seam = agent::chat_seam();
  seam.tutor_switch = [](std::string_view t) {
    return t == "thôi dạy" ? agent::ChatSeam::Switch::Stop
           : t == "teach me english" ? agent::ChatSeam::Switch::Start : agent::ChatSeam::Switch::None;
  };
  seam.lesson_intent = [](agent::RouteModel&, std::string_view t, std::string_view) { return t != "off topic"; };
  intent::State teaching;
  teaching.teaching = true;
  auto stop = agent::chat_intent(nullptr, "thôi dạy", {}, teaching, {}, kNoCancel);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->intent, "lesson_end");
  EXPECT_EQ(stop->via, "rule");
  auto start = agent::chat_intent(nullptr, "teach me english", {}, {}, {}, kNoCancel);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->intent, "lesson_start");
  Script s;
  FakeModel m(s);
  auto off = agent::chat_intent(&m, "off topic", {}, teaching, {}, kNoCancel);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->intent, "lesson_end");
  EXPECT_EQ(off->via, "model");
  EXPECT_EQ(s.prompts, 0);
  seam = {};
}

TEST(RouterCascade, UnnamedSideActions) {
  EXPECT_FALSE(agent::unnamed("translate", "anything", 0.1f));
  EXPECT_TRUE(agent::unnamed("create_note", "mua sữa", 0.99f));
  EXPECT_FALSE(agent::unnamed("create_note", "ghi chú mua sữa", 0.99f));
  EXPECT_FALSE(agent::unnamed("set_reminder", "gọi mẹ lúc 8h tối", 0.9f));
  EXPECT_TRUE(agent::unnamed("set_reminder", "gọi mẹ lúc 8h tối", 0.89f));
}
