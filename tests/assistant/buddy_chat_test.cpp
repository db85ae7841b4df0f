// Chat turns end to end: the server back end against a loopback fake
// chat-completions server, and the local back end on the tiny GGUF model.
#include <httplib.h>

#include <algorithm>
#include <condition_variable>

#include "assistant/buddy.h"
#include "assistant/buddy_jobs.h"
#include "buddy_support.h"
#include "http_support.h"
#include "knowledge/edits.h"
#include "runtimes/llama_fixture.h"
#include "translate/vllm_client.h"
#include "util/text.h"

using namespace buddy;
using util::Json;

namespace {

// A chat-completions server whose answer the test sets; keeps every body
// and Authorization header it was sent.
struct FakeChat {
  httplib::Server svr;
  int port = 0;
  // Handlers run on the server's own threads while the test thread reads and changes the fields
  // below, so status, reply, bodies and auth are touched under this lock.
  std::mutex m;
  int status = 200;
  // The default answer carries everything a turn has to strip: the assistant's name in front and a
  // fix block of the form wrong||right||kind. A full turn leaves "Hello" and one mistake from it,
  // while server_chat alone returns it untouched.
  std::string reply = R"({"choices":[{"message":{"content":"Vazode: Hello <fix>I goes||I go||verb</fix>"}}]})";
  std::vector<Json> bodies;
  // Requests answered by proofreader are added to bodies but not here, so the two lists need not
  // line up by index.
  std::vector<std::string> auth;
  // Answers proofreading requests when set; may block (outside the lock).
  std::function<std::string(const Json& body)> proofreader;
  // Declared last, so it is destroyed first, while the server, the lock and the lists its handlers
  // use still exist.
  std::unique_ptr<ServerThread> thread;

  FakeChat() {
    svr.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data":[{"id":"first-model"},{"id":"second"}]})", "application/json");
    });
    svr.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      Json body = Json::parse(req.body);
      std::string system = body["messages"][0]["content"];
      // With no proofreader set, a proofreading request falls through and gets the same fixed
      // reply as a chat turn.
      if (proofreader && system.starts_with("You are a precise")) {
        std::string content = proofreader(body);
        {
          // The lock is taken only after proofreader has returned. A blocked proofreading request
          // therefore doesn't stop other requests or last_body(), and its body shows up in the
          // list only once it has been answered.
          std::lock_guard lk(m);
          bodies.push_back(body);
        }
        res.set_content(util::dump_json(Json{{"choices", {{{"message", {{"content", content}}}}}}}), "application/json");
        return;
      }
      // Held until the response is filled in, so a request never gets the status of one answer()
      // call with the text of another.
      std::lock_guard lk(m);
      bodies.push_back(body);
      auth.push_back(req.get_header_value("Authorization"));
      res.status = status;
      res.set_content(reply, "application/json");
    });
    // The port is bound before the thread starts, so base() is already right when the constructor
    // returns. A free port is picked each time, which keeps parallel test runs apart.
    port = svr.bind_to_any_port("127.0.0.1");
    thread = std::make_unique<ServerThread>(svr);
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}/v1", port); }
  void answer(int s, std::string body) {
    std::lock_guard lk(m);
    status = s;
    reply = std::move(body);
  }
  Json last_body() {
    // At least one request must have been recorded: back() on an empty list is undefined.
    std::lock_guard lk(m);
    return bodies.back();
  }
  // The last chat-turn request, whatever background jobs sent after it.
  Json last_turn_body() {
    std::lock_guard lk(m);
    // Walks from the newest request back and tells requests apart by how the system prompt begins.
    // A summary request, which opens with "You take notes", is passed over.
    for (auto it = bodies.rbegin(); it != bodies.rend(); ++it)
      if ((*it)["messages"][0]["content"].get<std::string>().starts_with("You are ")) return *it;
    // Becomes a JSON null when no recorded request matches.
    return nullptr;
  }
};

struct BuddyServer : BuddyTest {
  FakeChat fake;
  host::AppHandle app;
  BuddyConfig cfg = config("server");
  void SetUp() override {
    BuddyTest::SetUp();
    // The extra slashes check that the base address is trimmed before a path is added; the fake
    // would not match a path with doubled slashes.
    cfg.server_url = fake.base() + "///";
    // Options and the unchecked turn are global to the process. Both are reset so that an API key
    // or an unfinished proofreading from an earlier test can't leak into this one.
    ASSERT_TRUE(commands::set_vllm_options({}));
    UNCHECKED.set(std::nullopt);
  }
  // The model slot is empty, so a turn can succeed only through the server. The location callback
  // returns a fixed text that the tests look for in the system prompt.
  TurnEnv env() { return {app, ModelSlot{}, [] { return std::string("Huế, Vietnam (measured just now)"); }}; }
};

std::vector<TurnMsg> turn(std::initializer_list<std::pair<const char*, const char*>> msgs) {
  std::vector<TurnMsg> out;
  for (auto [role, content] : msgs) out.push_back({role, content, ""});
  return out;
}

}  // namespace

TEST_F(BuddyServer, RequestShapeAndReply) {
  // No model is configured here, so the first entry of /v1/models is used. The role "model" is
  // neither user nor assistant and is sent as "user".
  auto r = server_chat("SYS", {user("hi"), {"model", "x"}, bot("yo")}, cfg);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Vazode: Hello <fix>I goes||I go||verb</fix>");
  EXPECT_EQ(util::dump_json(fake.last_body()),
            R"({"model":"first-model","messages":[{"role":"system","content":"SYS"},{"role":"user","content":"hi"},)"
            R"({"role":"user","content":"x"},{"role":"assistant","content":"yo"}],"temperature":0.7,"max_tokens":900})");
  // A configured name is sent as it is, even though the server's list doesn't contain it.
  cfg.server_model = "chosen";
  ASSERT_TRUE(server_chat("SYS", {}, cfg));
  EXPECT_EQ(util::dump_json(fake.last_body()["messages"]), R"([{"role":"system","content":"SYS"}])");
  EXPECT_EQ(fake.last_body()["model"], "chosen");
}

TEST_F(BuddyServer, ErrorTable) {
  cfg.server_model = "m";
  // A 200 reply with no choices or null content is a success with empty text. A body that isn't
  // JSON is reported as a reply error whatever the status, so the 401 row doesn't show its status
  // line, and HTML is recognised even after a leading newline.
  struct Case {
    int status;
    std::string body;
    std::string expect;  // "=" prefix: the whole result text; else the start of the error
  } cases[] = {
      {200, R"({"choices":[{"message":{"content":"ok"}}]})", "=ok"},
      {200, R"({"choices":[]})", "="},
      {200, R"({"choices":[{"message":{"content":null}}]})", "="},
      {500, R"({"error":"boom"})", R"(Vazode assistant server 500 Internal Server Error: {"error":"boom"})"},
      {401, R"(not json)", "Vazode assistant server reply: "},
      {200, R"(<html>)", "Vazode assistant server reply: an HTML page (HTTP 200 OK), not JSON"},
      {502, "\n<!DOCTYPE html><html><body>Bad gateway</body></html>",
       "Vazode assistant server reply: an HTML page (HTTP 502 Bad Gateway), not JSON"},
  };
  for (const auto& c : cases) {
    fake.answer(c.status, c.body);
    auto r = server_chat("S", {user("x")}, cfg);
    if (c.expect.starts_with("=")) {
      ASSERT_TRUE(r) << c.body << ": " << r.error();
      EXPECT_EQ(*r, c.expect.substr(1));
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_TRUE(r.error().starts_with(c.expect)) << r.error();
    }
  }
  // Nothing is left once the slashes are trimmed, so this counts as no address at all and fails
  // with the settings hint.
  cfg.server_url = "///";
  EXPECT_EQ(server_chat("S", {}, cfg).error(), "Set a server URL for the Vazode assistant (Settings → Vazode assistant).");
  // The model is still "m" here, so no model lookup is made and the error comes from the chat
  // request itself.
  cfg.server_url = fmt::format("http://127.0.0.1:{}", dead_port());
  auto r = server_chat("S", {}, cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Vazode assistant server: ")) << r.error();
  // Without a model name the lookup runs first, so the same dead port now fails under the "GET
  // /models: " prefix.
  cfg.server_model = "";
  EXPECT_TRUE(server_chat("S", {}, cfg).error().starts_with("GET /models: ")) << server_chat("S", {}, cfg).error();
}

TEST_F(BuddyServer, ApiKeyGoesOnlyToTheTranslationServer) {
  commands::VllmOptions o;
  o.api_key = "sekret";
  ASSERT_TRUE(commands::set_vllm_options(o));
  // The key belongs to one base address. While that address is another one, the chat request must
  // go out with no Authorization header.
  commands::note_key_base("http://127.0.0.1:1/v1");
  ASSERT_TRUE(server_chat("S", {}, cfg));
  EXPECT_EQ(fake.auth.back(), "");
  // The noted base ends in one slash and the configured one in three, yet they count as the same
  // server: the comparison must ignore trailing slashes.
  commands::note_key_base(fake.base() + "/");
  ASSERT_TRUE(server_chat("S", {}, cfg));
  EXPECT_EQ(fake.auth.back(), "Bearer sekret");
}

TEST_F(BuddyServer, TurnStreamsOneFinalTokenAndRecords) {
  // The recorder has to exist before the turn starts, or events sent during it would be missed.
  Events ev(app, {"buddy-token", "knowledge-changed", "buddy-mistakes"});
  cfg.tutor = true;
  cfg.auto_memory = false;
  auto r = chat_turn(env(), 7, turn({{"user", "Hãy nhớ rằng tôi làm ở phòng kế toán"}, {"assistant", "Vazode: ok"},
                                     {"user", "Yesterday I goes to the office by bus"}}),
                     cfg, std::string("- earlier note"));
  ASSERT_TRUE(r) << r.error();
  // Both the name prefix and the fix block are gone from the text, and the block comes back as the
  // entry in mistakes.
  EXPECT_EQ(r->text, "Hello");
  ASSERT_EQ(r->mistakes.size(), 1u);
  EXPECT_EQ(r->mistakes[0].wrong, "I goes");
  EXPECT_TRUE(r->remembered.empty());  // the request was in an older message
  EXPECT_FALSE(r->proofreading);       // the reply already corrected the text
  EXPECT_EQ(r->tutor, std::nullopt);
  auto tokens = ev.of("buddy-token");
  // The server's answer arrives whole, so there is a single token event, and it already holds the
  // cleaned text. The raw reply with its markup must not reach the window.
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].payload, (Json{{"id", 7}, {"text", "Hello"}}));
  EXPECT_EQ(ev.of("knowledge-changed").size(), 1u);

  // What the server saw: summary in the system prompt, assistant name
  // stripped from history, the tutor note on the latest message.
  Json body = fake.last_turn_body();
  std::string system = body["messages"][0]["content"];
  EXPECT_TRUE(system.ends_with("(your notes, oldest first — the messages below continue from here):\n- earlier note\n"));
  // Index 0 is the system prompt, so 1 to 3 are the three messages of the turn in order.
  EXPECT_EQ(body["messages"][2]["content"], "ok");
  EXPECT_EQ(body["messages"][3]["content"],
            "Yesterday I goes to the office by bus\n\n(Answer in English only, once — no translation of your answer. "
            "As their English teacher: first write their message corrected, with the fixes in **bold** (or say it is "
            "correct), then answer it.)");
}

TEST_F(BuddyServer, TutorSwitchRememberAndLocation) {
  Events ev(app, {"knowledge-changed"});
  cfg.tutor = true;
  cfg.location = true;
  fake.answer(200, R"({"choices":[{"message":{"content":"Đã nhớ!"}}]})");
  // Two requests in one message: the switch phrase works, while the remember phrase after the
  // comma does not.
  auto r = chat_turn(env(), 1, turn({{"user", "stop teaching, và hãy nhớ rằng tôi ở đâu cũng mang ô"}}), cfg, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  // The turn only reports the new switch value. cfg.tutor stays true here, which the intent checks
  // at the end of this test rely on.
  EXPECT_EQ(r->tutor, false);
  EXPECT_EQ(r->remembered, std::vector<std::string>{});  // the phrase is not at the start
  r = chat_turn(env(), 2, turn({{"user", "Hãy nhớ rằng tôi ở đâu cũng mang ô"}}), cfg, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  // The stored memory is the message without its opening phrase, with a capital first letter and a
  // closing full stop added.
  EXPECT_EQ(r->remembered, std::vector<std::string>{"Tôi ở đâu cũng mang ô."});
  auto stored = knowledge::snapshot().memories;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].origin, "buddy");
  EXPECT_EQ(stored[0].kind, "fact");
  std::string system = fake.last_turn_body()["messages"][0]["content"];
  EXPECT_NE(system.find("it is now saved: \"Tôi ở đâu cũng mang ô.\". Confirm warmly in one short sentence in Vietnamese"),
            std::string::npos);
  // "ở đâu" asks for the location, which the user allowed.
  EXPECT_NE(system.find("The device's location right now (the user allowed it): Huế, Vietnam (measured just now). "),
            std::string::npos);
  // One event for two turns: the first turn stored nothing and must not announce a change.
  EXPECT_EQ(ev.of("knowledge-changed").size(), 1u);

  // Intents decide without phrases; one matching the state changes nothing.
  cfg.intent = "lesson_start";
  // Tutoring is already on, so starting a lesson reports no change; ending it below reports false.
  r = chat_turn(env(), 3, turn({{"user", "hello"}}), cfg, std::nullopt);
  EXPECT_EQ(r->tutor, std::nullopt);
  cfg.intent = "lesson_end";
  r = chat_turn(env(), 4, turn({{"user", "hello"}}), cfg, std::nullopt);
  EXPECT_EQ(r->tutor, false);
}

TEST_F(BuddyServer, AfterReplyDecisions) {
  fake.answer(200, R"({"choices":[{"message":{"content":"NONE"}}]})");
  // Only the decision is tested, not the result of the job. Tutoring proofreads English text when
  // no mode is set, "correct" proofreads even with tutoring off, and translating, explaining or a
  // Vietnamese message never does in these rows.
  struct Case {
    const char* mode;
    bool tutor;
    const char* text;
    bool proofreading;
  } cases[] = {
      {"", true, "I goes to the office every day", true},
      {"translate", true, "I goes to the office every day", false},
      {"explain", true, "I goes to the office every day", false},
      {"correct", false, "I goes to the office every day", true},
      {"", false, "I goes to the office every day", false},
      {"", true, "Tôi đi làm mỗi ngày", false},
  };
  for (const auto& c : cases) {
    cfg.mode = c.mode;
    cfg.tutor = c.tutor;
    cfg.auto_memory = false;
    auto r = chat_turn(env(), 1, turn({{"user", c.text}}), cfg, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->proofreading, c.proofreading) << c.mode << " " << c.tutor << " " << c.text;
  }
}

TEST_F(BuddyServer, RacingTurnsMergeTheReview) {
  Events ev(app, {"buddy-mistakes", "knowledge-changed"});
  fake.answer(200, R"({"choices":[{"message":{"content":"Nice!"}}]})");
  // These locals are captured by reference and used on the server's threads, so the test has to
  // see both jobs finish before it returns.
  std::mutex gate;
  std::condition_variable cv;
  bool open = false;
  int asked = 0;
  std::vector<std::string> reviewed;
  fake.proofreader = [&](const Json& body) {
    std::unique_lock lk(gate);
    reviewed.push_back(body["messages"][1]["content"]);
    ++asked;
    // The one condition variable serves both directions: it tells the test that a request has
    // arrived, and later tells the handlers to go on. That is why every wake-up is notify_all.
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    // Both jobs get the same answer, with and without a bullet and with a stray NONE at the end,
    // so the parser has to accept all three forms.
    return std::string("- I goes || I go || verb\nhe go || he goes || verb\nNONE");
  };
  cfg.tutor = true;
  cfg.auto_memory = false;
  auto first = chat_turn(env(), 1, turn({{"user", "Yesterday I goes to work"}}), cfg, std::nullopt);
  ASSERT_TRUE(first && first->proofreading);
  {
    std::unique_lock lk(gate);
    // Makes sure the first job's request is already at the server. Without this wait the second
    // turn could overtake it and there would be no race to test.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return asked == 1; }));
  }
  // The second message comes while the first proofreading still runs.
  auto second = chat_turn(env(), 2, turn({{"user", "Yesterday I goes to work"}, {"assistant", "Nice!"},
                                          {"user", "Today he go to school"}}),
                          cfg, std::nullopt);
  ASSERT_TRUE(second && second->proofreading);
  {
    std::unique_lock lk(gate);
    // Both requests are now held at once. Opening the gate lets them finish in either order, and
    // the outcome must be the same.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return asked == 2; }));
    open = true;
    cv.notify_all();
  }
  ASSERT_TRUE(ev.wait_for("buddy-mistakes", 2));
  ASSERT_TRUE(ev.wait_for("knowledge-changed", 1));
  auto events = ev.of("buddy-mistakes");
  // The order of arrival is not fixed, so the events are sorted by turn id before they are
  // compared.
  std::sort(events.begin(), events.end(), [](auto& a, auto& b) { return a.payload["id"] < b.payload["id"]; });
  // The overtaken job still sends its event, with an empty list, so turn 1 is not left waiting.
  // Its mistake is reported under turn 2 instead, and so only once.
  EXPECT_EQ(events[0].payload, (Json{{"id", 1}, {"mistakes", Json::array()}}));
  ASSERT_EQ(events[1].payload["id"], 2);
  ASSERT_EQ(events[1].payload["mistakes"].size(), 2u);
  EXPECT_EQ(events[1].payload["mistakes"][0]["wrong"], "I goes");
  EXPECT_EQ(events[1].payload["mistakes"][1]["wrong"], "he go");
  // The second job read both texts, the unchecked one first.
  EXPECT_TRUE(reviewed[1].ends_with("Text: \"Yesterday I goes to work\n\nToday he go to school\"")) << reviewed[1];
  // Its job finished for the latest turn: nothing is left unchecked.
  EXPECT_TRUE(wait_until("the unchecked turn to be cleared", [] { return !UNCHECKED.get(); }));
}

TEST_F(BuddyServer, ErrorsEndTheTurnWithoutEvents) {
  Events ev(app, {"buddy-token"});
  fake.answer(503, R"({"error":"loading"})");
  auto r = chat_turn(env(), 1, turn({{"user", "hi"}}), cfg, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), R"(Vazode assistant server 503 Service Unavailable: {"error":"loading"})");
  EXPECT_TRUE(ev.of("buddy-token").empty());
  // The slot in env() is empty, so the local back end fails before it can generate anything.
  cfg.backend = "local";
  r = chat_turn(env(), 1, turn({{"user", "hi"}}), cfg, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The Vazode assistant's model is not loaded");
}

// ---- the local model ----

struct BuddyLocal : BuddyTest {
  host::AppHandle app;
  ModelSlot slot;
  void SetUp() override {
    BuddyTest::SetUp();
    auto model = tiny::load(16384);  // room for two long random replies
    ASSERT_TRUE(model);
    slot.lock_even_poisoned().put(model);
  }
  // Returns a copy of the tokens held for sequence 0, the one chat turns use. The lock is released
  // on return, so no turn may be running if the result is to stay current.
  std::vector<inference::Token> cached0() {
    auto g = slot.lock_even_poisoned();
    return g->session_on(0).cached(0);
  }
};

TEST_F(BuddyLocal, TurnStreamsAndEndsWithTheFinalText) {
  Events ev(app, {"buddy-token"});
  auto cfg = config();
  cfg.auto_memory = false;
  auto r = chat_turn({app, slot, nullptr}, 42, turn({{"user", "Tell me a story about the sea, please."}}), cfg, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  auto tokens = ev.of("buddy-token");
  ASSERT_FALSE(tokens.empty());
  // The last event carries the complete final text, not just the last piece, so a listener can
  // replace what it has shown so far.
  EXPECT_EQ(tokens.back().payload, (Json{{"id", 42}, {"text", r->text}}));
}

TEST_F(BuddyLocal, SecondTurnFeedsOnlyWhatIsNew) {
  auto cfg = config();
  cfg.auto_memory = false;
  std::string first = "Tell me a story about the sea, please.";
  auto r1 = chat_turn({app, slot, nullptr}, 1, turn({{"user", first.c_str()}}), cfg, std::nullopt);
  ASSERT_TRUE(r1) << r1.error();
  // The counter keeps growing over the model's life, so only the difference between two readings
  // belongs to the second turn.
  const uint64_t fed_before = slot.lock_even_poisoned()->tokens_fed(0);
  std::string second = "And another one about mountains.";
  auto r2 = chat_turn({app, slot, nullptr}, 2,
                      turn({{"user", first.c_str()}, {"assistant", r1->text.c_str()}, {"user", second.c_str()}}), cfg,
                      std::nullopt);
  ASSERT_TRUE(r2) << r2.error();
  const uint64_t fed = slot.lock_even_poisoned()->tokens_fed(0) - fed_before;
  // One token per byte. The cache now holds the second prompt and its
  // reply; of those only what follows the system prompt and the first
  // message may have been decoded this turn (a full prefill feeds it all).
  std::string system = system_prompt_with(cfg, std::nullopt, "English");
  // Guards the test itself: with a short system prompt, feeding everything again would cost little
  // and the limit below would prove little.
  EXPECT_GT(system.size(), 1500u);
  const size_t held = cached0().size();
  // Also keeps the unsigned subtraction below from wrapping around to a huge limit that any value
  // would pass.
  ASSERT_GT(held, system.size() + first.size() + second.size());
  // For example, with a system prompt of 1600 bytes, the first message of 38 and 3000 tokens held,
  // at most 3000 - 1600 - 38 = 1362 may be fed. A full prefill would go over that.
  EXPECT_LE(fed, held - system.size() - first.size());
  // The lower limit shows that the new message was really decoded: its 32 bytes are 32 tokens.
  EXPECT_GE(fed, second.size());
}

// ---- a context smaller than the conversation ----

struct BuddySmallContext : BuddyTest {
  host::AppHandle app;
  ModelSlot slot;
  void SetUp() override {
    BuddyTest::SetUp();
    auto model = tiny::load(4096);  // 3188 prompt tokens beside a 900-token reply
    ASSERT_TRUE(model);
    slot.lock_even_poisoned().put(model);
  }
  // What sequence 0 was fed, as bytes (one token per byte).
  std::string fed() {
    auto g = slot.lock_even_poisoned();
    std::string out;
    // Ids from 256 up are not bytes and are skipped, so the template's special tokens leave no
    // trace in the text.
    for (auto t : g->session_on(0).cached(0))
      if (t < 256) out.push_back(char(t));
    return out;
  }
};

TEST_F(BuddySmallContext, SystemPromptAndNewestMessageStayWhole) {
  auto cfg = config();
  cfg.auto_memory = false;
  // Only the first 120 bytes are compared. The cut may split a character, which does no harm
  // because the search is by bytes too.
  std::string persona = system_prompt_with(cfg, std::nullopt, "Vietnamese").substr(0, 120);
  // A full window of Vietnamese: about 2.5 bytes, so tokens, per character.
  std::string old_text, newest = "Còn chuyện ở Huế thì sao bạn?";
  while (util::char_count(old_text) < 2000) old_text += "Hôm qua tôi đi làm bằng xe buýt và gặp một người bạn cũ. ";
  auto r = chat_turn({app, slot, nullptr}, 1,
                     turn({{"user", ("OLDEST " + old_text).c_str()}, {"assistant", "Hay quá."},
                           {"user", old_text.c_str()}, {"assistant", "Rồi sao nữa?"}, {"user", newest.c_str()}}),
                     cfg, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  std::string seen = fed();
  EXPECT_NE(seen.find(persona), std::string::npos);
  EXPECT_NE(seen.find(newest), std::string::npos);
  EXPECT_EQ(seen.find("OLDEST"), std::string::npos);  // the oldest turn went first

  // One message larger than the whole context: shortened, its beginning kept.
  std::string huge = "HEAD " + tiny::text(200000);
  r = chat_turn({app, slot, nullptr}, 2, turn({{"user", huge.c_str()}}), cfg, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  // Sequence 0 now holds the second turn's prompt, so these checks are not met by leftovers from
  // the first.
  seen = fed();
  EXPECT_NE(seen.find(persona), std::string::npos);
  EXPECT_NE(seen.find("HEAD " + huge.substr(5, 1000)), std::string::npos);
}

TEST_F(BuddySmallContext, TheLessonCheckFitsWithItsQuestionWhole) {
  std::string huge = "HEAD " + tiny::text(1000000);
  {
    // The guard lives only in this block. The slot is locked again below, which needs this one
    // released first.
    auto g = slot.lock_even_poisoned();
    (void)lesson_intent(g.get(), huge, true, "English");
  }
  auto g = slot.lock_even_poisoned();
  std::string seen;
  // The lesson check has sequence 2 to itself, so the chat's cached prompt on sequence 0 is left
  // alone.
  for (auto t : g->session_on(2).cached(2))
    if (t < 256) seen.push_back(char(t));
  // The instructions, the message's beginning and the closing question all reached the model.
  EXPECT_NE(seen.find("has been giving the user a English lesson"), std::string::npos);
  // The cut has to fall inside the quoted message: its start and the question after its closing
  // quote are both still there.
  EXPECT_NE(seen.find("Message: \"HEAD " + huge.substr(5, 200)), std::string::npos);
  EXPECT_NE(seen.find("\"\nAnswer LESSON or OTHER."), std::string::npos);
}

TEST_F(BuddySmallContext, RefusesWhatCannotFitAtAll) {
  // The same sum as for the larger model: 4096 - 900 - 8 = 3188 and 1024 - 900 - 8 = 116.
  auto small = tiny::load(1024);  // 116 tokens beside the reply: less than the system prompt
  ASSERT_TRUE(small);
  slot.lock_even_poisoned().put(small);
  auto cfg = config();
  cfg.auto_memory = false;
  auto r = chat_turn({app, slot, nullptr}, 1, turn({{"user", "hi"}}), cfg, std::nullopt);
  // Messages may be shortened or dropped, but the system prompt may not, so the turn fails instead
  // of running without its instructions.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The text doesn't fit the model's context");
}

// A turn that arrives while a background answer is being prepared stops it:
// the job lowers the shared flag before it checks for newer turns.
TEST_F(BuddySmallContext, ATurnArrivingMidJobStopsIt) {
  auto cfg = config();
  std::string review = tiny::text(3000000);  // preparing its prompt takes a while
  // Read before the job starts, so that raising the counter later makes the job's number out of
  // date.
  uint64_t gen = CHAT_GEN.load();
  auto job = std::async(std::launch::async, [&] {
    return job_generate(cfg, "You are a precise proofreader.", {user(review)}, 260, 0.2f, gen, slot);
  });
  // Once the job holds the model, a new turn starts as chat_turn does.
  while (job.wait_for(std::chrono::seconds(0)) != std::future_status::ready && slot.try_lock())
    std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past its check, still fitting the prompt
  // The counter goes up before the flag is set. If the job lowers the flag after this store, its
  // check comes later still and sees the new number; if it lowered it earlier, the flag stays set
  // and stops the generation. In the reverse order a turn could slip between the two.
  ++CHAT_GEN;
  proofread_cancel()->store(true);
  auto r = job.get();
  // Either superseded at the check, or stopped before its first token.
  if (r) EXPECT_EQ(*r, "");
  else EXPECT_EQ(r.error(), "superseded");
}
