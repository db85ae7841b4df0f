/*
 * Checks the text that goes to a language model and what is accepted from it: prompts, cleaned
 * tips, generated questions and the HTTP request itself. The parsing tests call plain functions.
 * The server tests start a FakeServer on loopback and look at the requests it recorded, which also
 * lets them show that a request was not made. The last test that uses it follows the full path:
 * usage lines become a passage, the passage goes out, the reply supplies the question, and the
 * stored day then answers without a second request.
 */
#include "practice/generate.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "http_support.h"
#include "practice/day_builder.h"
#include "practice/today.h"
#include "practice_support.h"
#include "translate/vllm_client.h"
#include "util/files.h"
#include "util/text.h"

namespace {

using practice::clean_tip;

// A tip keeps at most two sentences and 320 characters before an ellipsis; eight characters pass
// and seven do not. A full stop just before a closing quote does not end a sentence: in the "thank
// you." row the first sentence runs on to "là đủ.", so "Hay lắm." is kept as the second and only
// "Thêm nữa." goes. Braces or tags reject the whole tip instead of being cut out.
TEST(PracticeTips, Cleaning) {
  const std::string long_text(400, 'a');
  struct Case {
    std::string raw;
    std::optional<std::string> tip;
  } cases[] = {
      {"**Nên nói \"I'm late.\"** thay vì \"I late\". Câu này tự nhiên hơn.",
       "Nên nói \"I'm late.\" thay vì \"I late\". Câu này tự nhiên hơn."},
      {"Câu một. Câu hai! Câu ba?", "Câu một. Câu hai!"},
      {"\"Bạn nói rất tự nhiên.\"", "Bạn nói rất tự nhiên."},
      {"# Tip: dùng {\"x\": 1}", std::nullopt},
      {"Dùng <b>này</b> nhé.", std::nullopt},
      {"12345678", "12345678"},
      {"1234567", std::nullopt},
      {"   ", std::nullopt},
      {long_text, std::string(320, 'a') + "\u2026"},
      {"Nói \u201Cthank you.\u201D là đủ. Hay lắm. Thêm nữa.", "Nói \u201Cthank you.\u201D là đủ. Hay lắm."},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_tip(c.raw), c.tip) << c.raw;
}

TEST(PracticeTips, PromptLines) {
  auto [system, user] = practice::tip_prompt("", "I late", "I'm late.");
  EXPECT_TRUE(system.starts_with("Bạn là người hướng dẫn nói tiếng Anh"));
  auto lines = util::split_lines(user);
  ASSERT_EQ(lines.size(), 5u);
  // An empty Vietnamese sentence still gets its line with empty quotes, so the lines after it keep
  // their places.
  EXPECT_EQ(lines[0], "Người học muốn nói (tiếng Việt): \"\"");
  EXPECT_EQ(lines[1], "Họ đã nói bằng tiếng Anh: \"I late\"");
  EXPECT_EQ(lines[2], "Một cách nói tự nhiên: \"I'm late.\"");
  EXPECT_EQ(lines[3], "");
}

constexpr const char* kPassage =
    "We moved the product launch to the second week of May. The marketing team still needs the final pictures for "
    "it. Please send them to Anna before Friday afternoon.";

// Text is pasted in without escaping, so the options arrive as quoted JSON and the answer as a raw
// JSON value. That is how a row can supply 0.5 as an index.
std::string question(const std::string& q, const std::string& options, const std::string& answer) {
  return "{\"question\": \"" + q + "\", \"options\": [" + options + "], \"answer\": " + answer + "}";
}

TEST(PracticeQuestions, ChecksBeforeUse) {
  const std::string good_opts = R"("In the second week of May.", "At the end of June", "In early April")";
  const std::string q = "When is the product launch now?";
  // Text around the JSON object is ignored. The seed decides the order of the options, so the test
  // looks up options[answer] and does not expect the answer to stay at 0.
  auto ok = practice::parse_question("Sure! " + question(q, good_opts, "0") + " Hope it helps.", kPassage, "seed");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->source, "llm");
  EXPECT_EQ(ok->prompt, q);
  EXPECT_EQ(ok->options[ok->answer], "In the second week of May") << "the full stop goes";
  auto same = practice::parse_question(question(q, good_opts, "0"), kPassage, "seed");
  EXPECT_EQ(same->options, ok->options) << "same seed, same order";

  // In order: no question mark, too short a question, an index past the last option, an index that
  // is not whole, two options equal but for case and punctuation, an option of eleven words, four
  // options, two options, an answer the passage does not support, and no object at all. The ninth
  // row has the accepted wording, but its index 0 points to "At the end of June".
  const std::string rejected[] = {
      question("When is the product launch now", good_opts, "0"),
      question("When now?", good_opts, "0"),
      question(q, good_opts, "3"),
      question(q, good_opts, "0.5"),
      question(q, R"("In the second week of May", "in the second week of may!", "In early April")", "0"),
      question(q, R"("In the second week of May", "one two three four five six seven eight nine ten eleven", "x")", "0"),
      question(q, R"("In the second week of May", "At the end of June", "In early April", "Never")", "0"),
      question(q, R"("In the second week of May", "At the end of June")", "0"),
      question(q, R"("At the end of June", "In the second week of May", "In early April")", "0"),
      "no object here",
  };
  for (const auto& r : rejected) EXPECT_FALSE(practice::parse_question(r, kPassage, "seed")) << r;
}

// An OpenAI-compatible server on loopback that records every request.
struct FakeServer {
  httplib::Server svr;
  int port = 0;
  std::thread th;
  // Guards `seen`: the handler runs on the server's threads while the test reads from its own.
  std::mutex m;
  std::vector<httplib::Request> seen;

  FakeServer(int status, std::string reply) {
    // The handler holds a pointer to this object, so a FakeServer must stay where it was built.
    svr.Post("/v1/chat/completions", [this, status, reply](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(m);
      seen.push_back(req);
      res.status = status;
      res.set_content(reply, "application/json");
    });
    // Binding comes before listening, so the port is known by the time base() is used.
    port = svr.bind_to_any_port("127.0.0.1");
    th = listen_in_background(svr);
  }
  ~FakeServer() {
    // Stopping ends the listening loop so that join can return. A std::thread destroyed while
    // still joinable would terminate the program.
    svr.stop();
    th.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }
  std::vector<httplib::Request> requests() {
    std::lock_guard lk(m);
    // Hands out a copy made under the lock, so the caller can read it while the server goes on
    // recording.
    return seen;
  }
};

std::string completion(const std::string& content) {
  return util::dump_json(util::Json{{"choices", util::Json::array({util::Json{{"message", {{"content", content}}}}})}});
}

TEST(PracticeServer, RequestShapeAndTheKeysOwnServer) {
  FakeServer server(200, completion("  a reply  "));
  commands::VllmOptions opts;
  opts.api_key = "sk-translation";
  ASSERT_TRUE(commands::set_vllm_options(opts));
  // The extra slashes must be stripped, or the request would miss the one route the server
  // answers.
  practice::LlmCfg cfg{"server", server.base() + "//", "tiny-model"};

  // The key is noted as belonging to another address, so the first request must go without it. The
  // second note names this server with one slash where the config has two, and the key is sent, so
  // trailing slashes do not count in the comparison.
  commands::note_key_base("http://127.0.0.1:9/elsewhere");
  auto r = practice::server_generate(cfg, "sys", "usr", 200, 0.2);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "  a reply  ");
  commands::note_key_base(server.base() + "/");
  ASSERT_TRUE(practice::server_generate(cfg, "", "usr", 160, 0.3));
  // The options outlive this test, so the key is cleared before the remaining checks, any of which
  // could end the test early.
  ASSERT_TRUE(commands::set_vllm_options({}));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].has_header("Authorization")) << "the translation key stays off another server";
  EXPECT_EQ(seen[1].get_header_value("Authorization"), "Bearer sk-translation");
  // Compared byte for byte, so the key order counts: the keys stand in alphabetical order.
  EXPECT_EQ(seen[0].body,
            R"({"max_tokens":200,"messages":[{"role":"system","content":"sys"},{"role":"user","content":"usr"}],)"
            R"("model":"tiny-model","temperature":0.2})");
  // An empty system prompt is still sent as a message of its own.
  EXPECT_NE(seen[1].body.find(R"({"role":"system","content":""})"), std::string::npos);

  // With the slash stripped nothing is left of the address, which is reported as "no server".
  EXPECT_EQ(practice::server_generate({"server", "/", ""}, "s", "u", 10, 0).error(), "no server");
}

TEST(PracticeServer, ErrorBodiesGiveNoTip) {
  FakeServer server(500, R"({"error":"overloaded"})");
  PracticeDir p;
  write_text(p.dir / "days" / "2026-03-14.json",
             R"({"date":"2026-03-14","items":[{"id":"s1","kind":"shadowing","text":"I'm late."}]})");
  practice::Models none;
  auto t = practice::tip(p.dir, "2026-03-14", "s1", "I late", {"server", server.base(), "m"}, none);
  ASSERT_TRUE(t);
  // Two layers: the call succeeded, but the tip inside is empty. A failing server is thus no error
  // for the caller, while an unknown exercise below is one.
  EXPECT_FALSE(*t);
  EXPECT_EQ(server.requests().size(), 1u);
  auto local = practice::tip(p.dir, "2026-03-14", "s1", "I late", {"server", "", "m"}, none);
  ASSERT_TRUE(local);
  EXPECT_FALSE(*local) << "no server URL and no local model";
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(practice::tip(p.dir, "2026-03-14", "zz", "x", {}, none).error(), "Unknown exercise");
}

TEST(PracticeToday, QuestionOnceThenTheStoredDay) {
  const std::string reply = question("When is the product launch now?",
                                     R"("In the second week of May", "At the end of June", "In early April")", "0");
  FakeServer server(200, completion(reply));
  PracticeDir p;
  // today() takes no clock, so the usage lines are stamped relative to the real time.
  const uint64_t now = static_cast<uint64_t>(util::unix_now());
  std::string lines;
  const char* said[] = {"We moved the product launch to the second week of May.",
                        "The marketing team still needs the final pictures for it.",
                        "Please send them to Anna before Friday afternoon."};
  for (int i = 0; i < 3; ++i)
    lines += util::dump_json(util::Json{{"kind", "live"}, {"source", said[i]}, {"translation", ""}, {"sourceLang", "en"},
                                        {"targetLang", ""}, {"ts", now - 300 + 60 * i}, {"meta", nullptr}}) + "\n";
  write_text(p.dir / "usage.jsonl", lines);

  practice::LlmCfg cfg{"server", server.base(), "m"};
  practice::Models none;
  auto day = practice::today(p.dir, "2026-03-14", std::string("medium"), false, cfg, none);
  ASSERT_TRUE(day) << day.error();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].body.find("Passage (the learner hears it, does not read it):"), std::string::npos);
  const auto& listen = day->items[3];
  ASSERT_EQ(listen.kind, "listen_answer");
  ASSERT_TRUE(listen.question);
  EXPECT_EQ(listen.question->source, "llm");
  EXPECT_EQ(listen.question->options[listen.question->answer], "In the second week of May");

  // today() stored the first result itself, so no save is needed here. Without a level it returns
  // that day, with the model's question in it.
  auto again = practice::today(p.dir, "2026-03-14", std::nullopt, false, cfg, none);
  ASSERT_TRUE(again);
  EXPECT_EQ(server.requests().size(), 1u) << "a stored day asks no model";
  EXPECT_EQ(util::dump_json(practice::to_json(*again)), util::dump_json(practice::to_json(*day)));
}

TEST(PracticeToday, GrammarText) {
  EXPECT_EQ(practice::QUESTION_GRAMMAR.size(), 128u);
  // The last rule allows one or more characters other than a quote, a backslash or a newline, so a
  // generated string cannot contain escapes. Length and ending are pinned because a slip in the
  // nested escaping is hard to see by eye.
  EXPECT_TRUE(practice::QUESTION_GRAMMAR.ends_with("str ::= \"\\\"\" [^\"\\\\\\n]+ \"\\\"\"\n"));
}

}  // namespace
