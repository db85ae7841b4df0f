/*
 * Drives the DeepL translate, optimise and key-check functions against a loopback server, checking
 * the requests that go out as well as the results and error texts that come back. The fixture
 * starts a new server for each test, points the base URL at it through an environment variable and
 * gives the knowledge store an empty file. A test then fills the store or swaps a server handler,
 * makes its call and takes the recorded requests. Taking them empties the record, so each look
 * covers only the requests since the last one. The final test repeats the main calls through the
 * command dispatcher.
 */
#include "translate/deepl.h"

#include <gtest/gtest.h>

#include "core/dispatcher.h"
#include "dispatch_support.h"
#include "fake_deepl.h"
#include "knowledge/store.h"
#include "test_support.h"
#include "translate/commands.h"
#include "translate/deepl_client.h"

namespace {

using util::Json;

// Gives a base that passes the URL checks but fails on connecting, so callers see a transport
// error instead of an HTTP status.
std::string dead_base() { return fmt::format("http://127.0.0.1:{}/v2", dead_port()); }

// Members are destroyed in reverse order: the variable is unset first, then the server stops, then
// the directory goes.
struct DeeplTest : ::testing::Test {
  TempDir dir;
  FakeDeepl server;
  std::optional<DeeplBaseEnv> env;

  void SetUp() override {
    // The server binds its port in its constructor, so the URL is already valid here.
    env.emplace(server.url());
    knowledge::init(dir.path / "knowledge.json");
  }
  // The store outlives the fixture, so it is moved to another file; otherwise one test's terms and
  // corrections would still be loaded in the next. This runs before `dir` is destroyed.
  void TearDown() override { knowledge::init(dir.path / "empty.json"); }

  // A failed ASSERT here only leaves this helper; the calling test carries on.
  void add_term(std::string source, std::string target, std::string domain = "") {
    ASSERT_TRUE(knowledge::with_mut([&](knowledge::Store& s) {
      s.terms.push_back({knowledge::new_id(), source, target, "English", "Vietnamese", domain, "", "user", 0, 1});
    }));
  }
  // "machine" fills the rough translation's place, so a test can tell it from the corrected one.
  void add_correction(std::string source, std::string translation) {
    ASSERT_TRUE(knowledge::with_mut([&](knowledge::Store& s) {
      s.tm.push_back({knowledge::new_id(), source, "machine", translation, "English", "Vietnamese", "", 0, 1});
    }));
  }
  // The last argument is the category, left unset here; the null and absent forms are covered in
  // the Commands test.
  Result<std::string> translate(std::string text, std::string key = "k", std::string src = "English",
                                std::string tgt = "Vietnamese") {
    return commands::translate_segment_deepl(text, src, tgt, key, std::nullopt);
  }
  // The one /translate body sent since the last look.
  Json sent_body() {
    // This empties the record, so a second call without a new request fails. EXPECT is used
    // because ASSERT cannot return from a function that yields a value.
    auto hits = server.taken();
    EXPECT_EQ(hits.size(), 1u);
    if (hits.empty()) return nullptr;
    EXPECT_EQ(hits.back().target, "/v2/translate");
    return Json::parse(hits.back().body);
  }
};

}  // namespace

TEST(DeeplCodes, LanguagesBasesAndGlossaryLanguages) {
  struct Case {
    const char* name;
    const char* source;
    const char* target;
  };
  // English, Chinese and Portuguese take a bare code as source but a variant as target; the other
  // rows use one code for both.
  const Case cases[] = {{"English", "EN", "EN-US"},   {"Vietnamese", "VI", "VI"}, {"Chinese", "ZH", "ZH-HANS"},
                        {"Portuguese", "PT", "PT-BR"}, {"Thai", "TH", "TH"},       {"Arabic", "AR", "AR"}};
  for (const auto& c : cases) {
    EXPECT_EQ(commands::deepl_source_code(c.name), c.source);
    EXPECT_EQ(commands::deepl_target_code(c.name), c.target);
  }
  // Names must match exactly: lower case, a trailing space or an unlisted language gives no code.
  for (const char* name : {"english", "Cantonese", "", "English "}) {
    EXPECT_FALSE(commands::deepl_source_code(name)) << name;
    EXPECT_FALSE(commands::deepl_target_code(name)) << name;
  }
  // The variant after the hyphen is dropped and the rest lower-cased, so ZH-HANS becomes zh.
  EXPECT_EQ(commands::glossary_lang("EN-US"), "en");
  EXPECT_EQ(commands::glossary_lang("PT-BR"), "pt");
  EXPECT_EQ(commands::glossary_lang("ZH-HANS"), "zh");
  EXPECT_EQ(commands::glossary_lang("VI"), "vi");

  ::unsetenv("PARLAVO_DEEPL_BASE");
  // With the variable unset, the key picks the host: the ":fx" ending selects the free one.
  EXPECT_EQ(commands::deepl_base("abc:fx"), "https://api-free.deepl.com/v2");
  // White space after the key is ignored when looking for the ending, but in "abc:fx x" below the
  // key ends in "x", so it gets the paid host.
  EXPECT_EQ(commands::deepl_base("abc:fx \t"), "https://api-free.deepl.com/v2");
  EXPECT_EQ(commands::deepl_base("abc"), "https://api.deepl.com/v2");
  EXPECT_EQ(commands::deepl_base("abc:fx x"), "https://api.deepl.com/v2");
  {
    // The override wins over the key's ending and comes back unchanged, trailing slash included.
    DeeplBaseEnv env("http://127.0.0.1:9/anything/");
    EXPECT_EQ(commands::deepl_base("abc:fx"), "http://127.0.0.1:9/anything/");
  }

  // Only the path's first "/v2" changes.
  EXPECT_EQ(commands::deepl_v3_base("https://api.deepl.com/v2"), "https://api.deepl.com/v3");
  EXPECT_EQ(commands::deepl_v3_base("http://127.0.0.1:8/x/v2/v2"), "http://127.0.0.1:8/x/v3/v2");
  EXPECT_EQ(commands::deepl_v3_base("http://127.0.0.1:8/api"), "http://127.0.0.1:8/api");
  EXPECT_EQ(commands::deepl_v3_base("https://v2.example/v2"), "https://v2.example/v3");
  EXPECT_EQ(commands::deepl_v3_base("https://v2.example"), "https://v2.example");
}

TEST_F(DeeplTest, RequestBodyHeaderAndAnswer) {
  // No knowledge at all: only text and the two codes; the key exactly as
  // given (the server drops the header's outer white space, not its inner).
  auto r = translate("Good morning", " secret key:fx ");
  ASSERT_TRUE(r) << r.error();
  // The server sends the text with two spaces on each side, so this also shows that the answer is
  // trimmed.
  EXPECT_EQ(*r, "Bản dịch");
  auto hits = server.taken();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].line(), "POST /v2/translate");
  // Two spaces: one separates the scheme word from the key, the other is the key's own leading
  // space.
  EXPECT_EQ(hits[0].auth, "DeepL-Auth-Key  secret key:fx");
  // Comparing the raw string fixes the field order too, and shows that no context or glossary_id
  // is sent.
  EXPECT_EQ(hits[0].body, R"({"text":["Good morning"],"source_lang":"EN","target_lang":"VI"})");

  struct Case {
    const char* src;
    const char* tgt;
    const char* source_lang;
    const char* target_lang;
  };
  for (const Case& c : {Case{"Portuguese", "English", "PT", "EN-US"}, Case{"English", "Portuguese", "EN", "PT-BR"},
                        Case{"Japanese", "Chinese", "JA", "ZH-HANS"}}) {
    ASSERT_TRUE(translate("Hi", "k", c.src, c.tgt));
    Json body = sent_body();
    EXPECT_EQ(body["source_lang"], c.source_lang);
    EXPECT_EQ(body["target_lang"], c.target_lang);
  }
}

TEST_F(DeeplTest, ExactHitAnswersWithoutRequest) {
  ASSERT_TRUE(knowledge::with_mut([](knowledge::Store& s) {
    // The stored correction is returned, not the rough text "Chào" beside it.
    s.tm.push_back({"tm1", "Hello world", "Chào", "Xin chào thế giới", "English", "Vietnamese", "", 0, 1});
  }));
  EXPECT_EQ(translate("Hello world"), "Xin chào thế giới");
  // The language codes are still checked first.
  EXPECT_EQ(translate("Hello world", "k", "English", "Klingon"), std::unexpected("Klingon is not supported by DeepL"));
  EXPECT_TRUE(server.taken().empty());
}

TEST_F(DeeplTest, CorrectionsTravelAsContextLines) {
  // Both corrections share words with the text below but neither equals it; an equal source would
  // be answered from the store without any request.
  add_correction("Press the red button twice", "Nhấn nút đỏ hai lần");
  add_correction("The red button stops the machine", "Nút đỏ dừng máy");
  ASSERT_TRUE(translate("Press the red button to stop the machine"));
  // No terms: no glossary request and no terms line, one line per correction.
  auto hits = server.taken();
  ASSERT_EQ(hits.size(), 1u);
  Json body = Json::parse(hits[0].body);
  EXPECT_FALSE(body.contains("glossary_id"));
  ASSERT_TRUE(body.contains("context")) << hits[0].body;
  std::string context = body["context"];
  EXPECT_NE(context.find("Press the red button twice → Nhấn nút đỏ hai lần"), std::string::npos) << context;
  EXPECT_NE(context.find("The red button stops the machine → Nút đỏ dừng máy"), std::string::npos) << context;
  // One newline means two lines, with no heading and no line break at the end.
  EXPECT_EQ(std::count(context.begin(), context.end(), '\n'), 1) << context;
}

TEST_F(DeeplTest, ErrorTexts) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // a prefix when it ends in ": "
  };
  // The first two rows fail on the status and quote the body after the reason, so an empty body
  // leaves the message ending in ": ". The others arrive with status 200 but hold no usable text:
  // not JSON, only white space, no entries, or a number in place of a string.
  const Case cases[] = {
      {403, "Wrong key", "DeepL HTTP 403 Forbidden: Wrong key"},
      {456, "", "DeepL HTTP 456 Quota Exceeded: "},
      {200, "<html>", "Parse: "},
      {200, R"({"translations":[{"text":" \n "}]})", "DeepL returned empty translation"},
      {200, R"({"translations":[]})", "DeepL returned empty translation"},
      {200, R"({"translations":[{"text":7}]})", "DeepL returned empty translation"},
  };
  for (const auto& c : cases) {
    // The handler refers to this iteration's `c`, so it is replaced on each pass before the next
    // request.
    server.translate = [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "text/plain");
    };
    auto r = translate("Hi");
    ASSERT_FALSE(r) << c.body;
    // Only the parse row is compared as a prefix, since the parser's own words follow it. The 456
    // row also ends in ": " but is compared whole.
    if (c.error.ends_with(": ") && c.status == 200) EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    else EXPECT_EQ(r.error(), c.error);
    auto o = commands::optimize_segment_deepl("Hi", "Chào", "English", "Vietnamese", "k");
    ASSERT_FALSE(o);
    // Cutting the error to the expected length handles whole messages and prefixes alike.
    EXPECT_EQ(o.error().substr(0, c.error.size()), c.error);
  }
  // Six cases with two calls each give 12 requests, so no failure was retried. Taking them also
  // clears the record for the check that nothing was sent further down.
  EXPECT_EQ(server.taken().size(), 2 * std::size(cases));

  // Refused before any request.
  EXPECT_EQ(translate("Hi", "k", "Cantonese", "Klingon"), std::unexpected("Cantonese is not supported by DeepL"));
  EXPECT_EQ(translate("Hi", "k", "English", "english"), std::unexpected("english is not supported by DeepL"));
  // A line break would end the Authorization header and begin another one, so the key is refused
  // before it is used.
  EXPECT_EQ(translate("Hi", "key\r\nX-Injected: 1"), std::unexpected("API key contains invalid characters"));
  // A trailing newline is refused, not trimmed.
  EXPECT_EQ(commands::check_deepl("key\n"), std::unexpected("API key contains invalid characters"));
  {
    // Leaving the block unsets the variable and does not bring back the fixture's URL, so a
    // request added further down needs a DeeplBaseEnv of its own.
    DeeplBaseEnv plain("http://deepl.example/v2");
    EXPECT_EQ(translate("Hi"), std::unexpected("DeepL base URL must use https unless it is a loopback address: "
                                               "http://deepl.example/v2"));
    EXPECT_EQ(commands::check_deepl("k"), std::unexpected("DeepL base URL must use https unless it is a loopback "
                                                          "address: http://deepl.example/v2"));
  }
  {
    // Without a scheme curl would guess plain http.
    DeeplBaseEnv bare("deepl.example/v2");
    EXPECT_EQ(translate("Hi"), std::unexpected("Invalid DeepL base URL: deepl.example/v2"));
  }
  EXPECT_TRUE(server.taken().empty());

  // With no HTTP answer at all, the two functions differ in their prefix: "DeepL request: " for
  // translation and "DeepL: " for the key check.
  DeeplBaseEnv dead(dead_base());
  auto r = translate("Hi");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("DeepL request: ")) << r.error();
  auto c = commands::check_deepl("k");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().starts_with("DeepL: ")) << c.error();
}

// A redirect is answered as a status: the key never follows it elsewhere.
TEST_F(DeeplTest, KeyNeverFollowsRedirects) {
  FakeDeepl elsewhere;
  // A client that followed a 307 would repeat the same POST at the new address, so `elsewhere`
  // would record it.
  server.translate = [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere.url("/v2/translate"), 307);
  };
  EXPECT_EQ(translate("Hi", "secret"), std::unexpected("DeepL HTTP 307 Temporary Redirect: "));
  EXPECT_TRUE(elsewhere.taken().empty());
}

TEST_F(DeeplTest, OptimisationSendsRoughAsContext) {
  add_term("button", "nút");  // never a glossary here
  auto r = commands::optimize_segment_deepl("Press the button", "  Bấm cái nút ", "English", "German", "k");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Bản dịch");
  // The rough text travels as the context with its outer spaces kept, and no glossary_id appears.
  EXPECT_EQ(sent_body().dump(),
            R"({"text":["Press the button"],"source_lang":"EN","target_lang":"DE","context":"  Bấm cái nút "})");
  // A rough text of white space only counts as absent, so the field is left out instead of being
  // sent blank.
  ASSERT_TRUE(commands::optimize_segment_deepl("Press the button", " \t ", "English", "Vietnamese", "k"));
  EXPECT_FALSE(sent_body().contains("context"));
}

TEST_F(DeeplTest, KeyCheck) {
  // A blank key is reported as empty without a request.
  EXPECT_EQ(commands::check_deepl("  \t"), std::unexpected("API key is empty"));
  EXPECT_TRUE(server.taken().empty());

  auto ok = commands::check_deepl("my-key:fx");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->dump(), R"({"character_count":1200,"character_limit":500000})");
  auto hits = server.taken();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].line(), "GET /v2/usage");
  EXPECT_EQ(hits[0].auth, "DeepL-Auth-Key my-key:fx");

  server.usage = [](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content(R"({"message":"Forbidden"})", "application/json");
  };
  // A refused status gives a fixed text; the body's own message is not quoted.
  EXPECT_EQ(commands::check_deepl("bad"), std::unexpected("HTTP 403 Forbidden: invalid key or quota exceeded"));
  server.usage = [](const httplib::Request&, httplib::Response& res) { res.set_content("nope", "text/plain"); };
  auto bad = commands::check_deepl("k");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Parse: ")) << bad.error();
}

// The commands as the front end calls them, a null category included.
TEST_F(DeeplTest, Commands) {
  host::AppHandle app;
  static auto st = std::make_shared<state::AppState>();  // the llama backend is once per process
  app.manage(st);
  dispatch::Dispatcher d;
  translate::register_commands(d);
  // Runs a command by name and returns its JSON, or a string starting with "error: " when it
  // fails, so both outcomes can be compared directly.
  auto call = [&](const std::string& name, Json args) {
    return json_or_error(dispatch_answer(d, app, name, std::move(args)));
  };
  Json args = {{"text", "Hi"}, {"sourceLang", "English"}, {"targetLang", "Vietnamese"}, {"apiKey", "k"},
               {"category", nullptr}};
  EXPECT_EQ(call("translate_segment_deepl", args), "Bản dịch");
  // Leaving the category out must work just like sending null.
  args.erase("category");
  EXPECT_EQ(call("translate_segment_deepl", args), "Bản dịch");
  EXPECT_EQ(call("optimize_segment_deepl", {{"source", "Hi"}, {"rough", ""}, {"sourceLang", "English"},
                                            {"targetLang", "Thai"}, {"apiKey", "k"}}),
            "Bản dịch");
  EXPECT_EQ(call("check_deepl", {{"apiKey", "k"}})["character_limit"], 500000);
  EXPECT_EQ(call("check_deepl", {{"apiKey", ""}}), "error: API key is empty");
}
