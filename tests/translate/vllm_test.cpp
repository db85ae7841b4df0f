/*
 * Drives the LLM client over real HTTP against a fake server on loopback, checking both the
 * requests it sends and the text or error it returns. FakeServer records model list and chat
 * requests and answers through two handlers that tests replace to play refusals, broken bodies and
 * stalls. taken() and chat_body() empty the record, so an assertion sees only what was sent since
 * the last look. Options and the knowledge store are shared state outside the fixture, so VllmTest
 * sets them before a test and resets them after it. The cleaning of model answers is checked at
 * the end without a server.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "http_support.h"
#include "knowledge/store.h"
#include "test_support.h"
#include "translate/prompts.h"
#include "translate/vllm_client.h"
#include "translate/vllm_translate.h"

namespace {

using util::Json;
using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// An OpenAI-compatible server on loopback that records every request.
struct FakeServer {
  // Holds copies, because the request object is gone once its handler returns. auth is empty when
  // the request had no Authorization header.
  struct Hit {
    std::string method, path, auth;
    std::string body;
  };

  httplib::Server svr;
  int port = 0;
  std::thread th;
  // Guards hits, which server threads append to while the test thread takes them.
  std::mutex m;
  std::vector<Hit> hits;
  // Lets a stalled reply end early when the server shuts down; atomic because the destructor sets
  // it while server threads poll it.
  std::atomic<bool> closing{false};
  // Lists two ids so that a test can tell that the first one is picked.
  Handler models = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"object":"list","data":[{"id":"served-model"},{"id":"other"}]})", "application/json");
  };
  // The padding around the content shows whether the client trims it.
  Handler chat = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"choices":[{"message":{"role":"assistant","content":"  Xin chào  "}}]})", "application/json");
  };

  // The routes read models and chat through this at request time, so a test can assign a new
  // handler without registering the route again.
  FakeServer() {
    auto record = [this](const httplib::Request& req) {
      std::lock_guard lk(m);
      hits.push_back({req.method, req.path, req.get_header_value("Authorization"), req.body});
    };
    // The leading .* accepts any base path. A request with a wrong prefix or extra slashes is
    // still recorded, and the test then fails on the path instead of on a 404.
    svr.Get(R"(.*/models)", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      models(req, res);
    });
    svr.Post(R"(.*/chat/completions)", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      chat(req, res);
    });
    // Binding comes before the listening thread starts, so the port is known as soon as the
    // constructor returns.
    port = svr.bind_to_any_port("127.0.0.1");
    th = listen_in_background(svr);
  }
  ~FakeServer() {
    // Must be set before the server stops: a handler inside stall() checks this flag, and without
    // it the shutdown would have to sit out the rest of the stall.
    closing = true;
    svr.stop();
    th.join();
  }
  std::string url(std::string_view path = "/v1") const { return fmt::format("http://127.0.0.1:{}{}", port, path); }
  std::vector<Hit> taken() {
    std::lock_guard lk(m);
    // Swaps in an empty list under the lock, so no hit is lost or returned twice.
    return std::exchange(hits, {});
  }
  // The one chat body sent since the last call.
  Json chat_body() {
    // Empties the whole record, so a model list request made before the chat request is dropped
    // with it.
    auto h = taken();
    for (auto& x : h)
      if (x.method == "POST") return *util::parse_json(x.body);
    // Not an ASSERT, since those can only be used in functions that return void.
    ADD_FAILURE() << "no chat request";
    return nullptr;
  }
  // Headers announcing 100 bytes, then none: the connection is held until
  // `ms` passed or the server closes.
  Handler stall(int status, int ms) {
    // The status and headers go out at once and only the body is held back, which separates a late
    // body from a late answer.
    return [this, status, ms](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content_provider(100, "application/json", [this, ms](size_t, size_t, httplib::DataSink&) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // Sleeps in steps of 10 ms so that a closing server is noticed quickly.
        while (!closing && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Returning false makes httplib abandon the body, so the client never gets the 100 bytes
        // it was told to expect.
        return false;
      });
    };
  }
  // Headers announcing 100 bytes, a few of them, then the connection closes.
  static Handler drop(int status) {
    return [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content_provider(100, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
        // Sends 9 of the announced 100 bytes: enough to start a JSON object, never enough to
        // finish it.
        sink.write(R"({"error":)", 9);
        return false;
      });
    };
  }
  void answer(std::string content_json, int status = 200) {
    // Captures copies, because the handler runs after this call has returned.
    chat = [content_json, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(content_json, "application/json");
    };
  }
};

std::string dead_url() { return fmt::format("http://127.0.0.1:{}/v1", dead_port()); }

// Replaces the whole set of options: keys left out go back to their defaults, so "{}" is a reset.
// A failed ASSERT leaves only this helper, and the calling test goes on.
void set_options(const char* json) {
  auto o = commands::VllmOptions::from_json(*util::parse_json(json));
  ASSERT_TRUE(o) << o.error();
  ASSERT_TRUE(commands::set_vllm_options(*o));
}

// A knowledge store with one approved translation and one glossary term.
struct VllmTest : ::testing::Test {
  TempDir dir;
  FakeServer server;

  // Each test starts from default options and a store in its own temporary directory. A fatal
  // failure here keeps the test body from running.
  void SetUp() override {
    set_options("{}");
    knowledge::init(dir.path / "knowledge.json");
    auto s = knowledge::with_mut([](knowledge::Store& st) {
      // The two Vietnamese texts differ on purpose: a memory hit must return "Xin chào thế giới",
      // not "Chào thế giới".
      st.tm.push_back({"tm1", "Hello world", "Chào thế giới", "Xin chào thế giới", "English", "Vietnamese", "", 0, 1});
      // Makes any text with the word "cue" pull the glossary into the system prompt; the other
      // tests avoid that word.
      st.terms.push_back({"t1", "cue", "cơ", "English", "Vietnamese", "", "", "user", 0, 1});
    });
    ASSERT_TRUE(s) << s.error();
  }
  // Points the shared store at an empty file, so tests that run later do not find the entries
  // seeded here.
  void TearDown() override {
    set_options("{}");
    knowledge::init(dir.path / "empty.json");
  }

  // An empty url stands for the fake server. An empty model is passed on as it is, because that is
  // what makes the client ask for the model list.
  Result<std::string> translate(const std::string& text, std::string url = "", std::string model = "m",
                                std::string category = "general", std::string tgt = "Vietnamese") {
    return commands::translate_segment_vllm(text, "English", tgt, "", category, url.empty() ? server.url() : url,
                                            model);
  }
};

std::string system_of(const Json& body) { return body["messages"][0]["content"].get<std::string>(); }

}  // namespace

TEST_F(VllmTest, TranslationRequestBody) {
  // Every trailing slash goes; the chat endpoint gets a single one.
  auto r = translate("Good morning", server.url("/v1//"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Xin chào");
  auto hits = server.taken();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, "/v1/chat/completions");
  EXPECT_EQ(hits[0].auth, "");
  // "Good morning" is not in the translation memory, so a request has to go out. Its two words
  // fall under the smallest budget, hence 40.
  Json want = {{"model", "m"},
               {"messages",
                {{{"role", "system"},
                  {"content", prompts::vllm_translate_system_prompt("English", "Vietnamese", "general")}},
                 {{"role", "user"}, {"content", "Good morning"}}}},
               {"max_tokens", 40},
               {"temperature", 0}};
  // Compared as text, so a temperature written as 0.0 instead of 0, or added white space, would
  // fail too.
  EXPECT_EQ(hits[0].body, util::dump_json(want));
}

TEST_F(VllmTest, TokenBudgetFollowsWordCount) {
  // Builds "w0 w1 w2…" with the given separator, so the number of words is known exactly.
  auto words = [](int n, const char* sep = " ") {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? std::string(sep) : "") + "w" + std::to_string(i);
    return s;
  };
  // The budget is five tokens a word, held between 40 and 300: 8 words give 40, 12 give 60, 59
  // give 295, and 100 words would give 500 but stop at 300. Empty text still gets 40.
  const std::pair<std::string, int> cases[] = {
      {"", 40},           {"one", 40},       {words(8), 40},   {words(12), 60},
      {words(20), 100},   {words(59), 295},  {words(60), 300}, {words(100), 300},
      {words(12, "\n"), 60}, {words(12, "\u00A0"), 60},  // line breaks and no-break spaces separate words
  };
  for (const auto& [text, want] : cases) {
    ASSERT_TRUE(translate(text));
    EXPECT_EQ(server.chat_body()["max_tokens"], want) << text;
  }
}

TEST_F(VllmTest, OptionsMergeIntoEveryChatBody) {
  // Sampling overrides replace the operation's own values; the extra body
  // comes last and wins, but a summary always asks for 400 tokens.
  set_options(R"({"temperature":0.7,"topP":0.9,"maxTokens":50,
                  "extraBody":{"max_tokens":512,"stream":false,"model":"override"}})");
  // The options keep these values in single precision. 0.7f widened to double is about 0.69999999,
  // so a comparison with plain 0.7 would fail.
  const double t07 = static_cast<double>(0.7f), p09 = static_cast<double>(0.9f);

  ASSERT_TRUE(translate("Good morning"));
  Json b = server.chat_body();
  EXPECT_EQ(b["model"], "override");
  EXPECT_EQ(b["temperature"].get<double>(), t07);
  EXPECT_EQ(b["top_p"].get<double>(), p09);
  // Three values compete here: the computed 40, the 50 from maxTokens and the 512 from the extra
  // body, which is merged last.
  EXPECT_EQ(b["max_tokens"], 512);
  EXPECT_EQ(b["stream"], false);

  ASSERT_TRUE(commands::optimize_segment("Hi", "Chao", "English", "Vietnamese", "general", server.url(), "m"));
  b = server.chat_body();
  EXPECT_EQ(b["max_tokens"], 512);
  EXPECT_EQ(b["model"], "override");

  ASSERT_TRUE(commands::summarize_srt("Some transcript.", "English", server.url(), "m"));
  b = server.chat_body();
  // The extra body still replaces the model and adds stream, but the 400 of a summary outranks
  // both its 512 and maxTokens.
  EXPECT_EQ(b["max_tokens"], 400);
  EXPECT_EQ(b["temperature"].get<double>(), t07);
  EXPECT_EQ(b["stream"], false);
  EXPECT_EQ(b["model"], "override");

  // maxTokens alone replaces the computed budget and the 256 of an
  // optimisation; 0 counts as unset; a temperature of 0 is still set.
  set_options(R"({"maxTokens":50,"temperature":0})");
  ASSERT_TRUE(translate("Good morning"));
  b = server.chat_body();
  EXPECT_EQ(b["max_tokens"], 50);
  EXPECT_EQ(b["temperature"].get<double>(), 0.0);
  // topP came from the earlier options; its absence shows that setting new options replaces the
  // old set instead of merging into it.
  EXPECT_FALSE(b.contains("top_p"));
  ASSERT_TRUE(commands::optimize_segment("Hi", "Chao", "English", "Vietnamese", "general", server.url(), "m"));
  EXPECT_EQ(server.chat_body()["max_tokens"], 50);
  ASSERT_TRUE(commands::summarize_srt("Some transcript.", "English", server.url(), "m"));
  EXPECT_EQ(server.chat_body()["max_tokens"], 400);
  set_options(R"({"maxTokens":0})");
  ASSERT_TRUE(commands::optimize_segment("Hi", "Chao", "English", "Vietnamese", "general", server.url(), "m"));
  EXPECT_EQ(server.chat_body()["max_tokens"], 256);
}

TEST_F(VllmTest, SystemPromptTemplateAndGlossary) {
  // The block expected for the one seeded term. "Take the cue now" contains it, while "Nothing
  // known" does not and must get a prompt without any glossary.
  const std::string glossary = prompts::glossary_block({{"cue", "cơ"}});
  ASSERT_TRUE(translate("Take the cue now"));
  EXPECT_EQ(system_of(server.chat_body()),
            prompts::vllm_translate_system_prompt("English", "Vietnamese", "general") + glossary);

  // {source} appears twice to show that each occurrence is filled in. The glossary is appended to
  // a custom prompt just as to the built-in one.
  set_options(R"({"systemPrompt":"Translate {source} to {target}. Domain: {category}. {source}!"})");
  ASSERT_TRUE(translate("Take the cue now", "", "m", "legal"));
  EXPECT_EQ(system_of(server.chat_body()), "Translate English to Vietnamese. Domain: legal. English!" + glossary);

  // A custom prompt is sent as written, outer spaces included. Only one made up entirely of white
  // space, as in the next case, counts as unset and brings back the built-in prompt.
  set_options(R"({"systemPrompt":"  No placeholders here  "})");
  ASSERT_TRUE(translate("Nothing known"));
  EXPECT_EQ(system_of(server.chat_body()), "  No placeholders here  ");

  set_options(R"({"systemPrompt":" \n\t "})");
  ASSERT_TRUE(translate("Nothing known", "", "m", "legal"));
  EXPECT_EQ(system_of(server.chat_body()), prompts::vllm_translate_system_prompt("English", "Vietnamese", "legal"));
}

TEST_F(VllmTest, ExactMemoryHit) {
  // A given model and an exact hit: no request at all, even with no server.
  auto r = translate("  hello   WORLD!! ", dead_url());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Xin chào thế giới");
  // A blank model costs the model list first, then still no chat request.
  r = translate("Hello world", "", "  ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Xin chào thế giới");
  auto hits = server.taken();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].method, "GET");
  EXPECT_EQ(hits[0].path, "/v1/models");
  // ... so with no server the resolution fails before the store is asked.
  r = translate("Hello world", dead_url(), "");
  // The text is in the memory, so only the order of the steps, model first and store second,
  // explains this failure.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("GET /models: ")) << r.error();
}

TEST_F(VllmTest, ModelResolution) {
  auto client = commands::vllm_client(60);
  ASSERT_TRUE(client);
  const std::string base = server.url();
  // A model that is not blank comes back unchanged, even with its outer spaces, and costs no
  // request.
  EXPECT_EQ(commands::resolve_vllm_model(*client, base, " my-model ").value(), " my-model ");
  EXPECT_TRUE(server.taken().empty());
  EXPECT_EQ(commands::resolve_vllm_model(*client, base, "  ").value(), "served-model");

  struct Case {
    int status;
    const char* body;
    const char* want;  // model id, or the error (a prefix for "Parse /models: ")
  };
  // The body is tried before the status: a 500 whose body lists a model still yields that id. Only
  // the first entry counts, so {"name":"x"} ahead of a good entry gives no model, and neither does
  // a numeric id. Without a usable id, an error status is reported together with its body, and a
  // 200 as an empty or unreadable list.
  const Case cases[] = {
      {500, R"({"data":[{"id":"from-error-page"}]})", "from-error-page"},
      {200, R"({"data":[]})", "No models available on vLLM endpoint"},
      {404, R"({"error":"nope"})", R"(HTTP 404 Not Found: {"error":"nope"})"},
      {200, R"({"data":[{"name":"x"},{"id":"second"}]})", "No models available on vLLM endpoint"},
      {200, R"({"data":[{"id":7}]})", "No models available on vLLM endpoint"},
      {502, "<html>Bad gateway</html>", "HTTP 502 Bad Gateway: <html>Bad gateway</html>"},
      {200, "<html>Hi</html>", "Parse /models: "},
  };
  for (const auto& c : cases) {
    // Capturing c by reference holds because the request is answered within the same iteration.
    server.models = [&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    };
    auto r = commands::resolve_vllm_model(*client, base, "");
    std::string got = r ? *r : r.error();
    if (std::string_view(c.want).ends_with(": ")) EXPECT_TRUE(got.starts_with(c.want)) << got;
    else EXPECT_EQ(got, c.want) << c.body;
  }
  // The resolved id is the one sent; nothing is remembered between calls.
  server.models = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":[{"id":"fresh"}]})", "application/json");
  };
  // Throws away the requests of the table above, so that the count below starts from zero.
  server.taken();
  ASSERT_TRUE(translate("Good morning", "", ""));
  ASSERT_TRUE(translate("Good morning", "", ""));
  auto hits = server.taken();
  // Two translations, each a GET for the models followed by a POST to the chat endpoint, so
  // hits[3] is the second chat request.
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(util::parse_json(hits[3].body)->at("model"), "fresh");
}

TEST_F(VllmTest, ARefusedModelListSaysWhy) {
  // llama.cpp's server started with --api-key and sent a wrong key, and the
  // same server while it still loads its model.
  struct Case {
    int status;
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {401, R"({"error":{"message":"Invalid API Key","type":"authentication_error","code":401}})",
       R"(HTTP 401 Unauthorized: {"error":{"message":"Invalid API Key","type":"authentication_error","code":401}})"},
      {503, R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})",
       R"(HTTP 503 Service Unavailable: {"error":{"message":"Loading model","type":"unavailable_error","code":503}})"},
  };
  set_options(R"({"apiKey":"sk-wrong"})");
  for (const auto& c : cases) {
    server.models = [&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json; charset=utf-8");
    };
    // The three operations run while this list is built, before the first check. Each gets a blank
    // model and therefore has to ask the server, and all must pass on the same refusal.
    for (const auto& r : {translate("Good morning", "", ""),
                          commands::optimize_segment("Hi", "Chao", "English", "Vietnamese", "general", server.url(), " "),
                          commands::summarize_srt("text", "English", server.url(), "")}) {
      ASSERT_FALSE(r) << c.status << ": answered " << *r;
      EXPECT_EQ(r.error(), c.want);
    }
  }
  // Looks at the requests of both cases together, since nothing has emptied the record until now.
  for (const auto& h : server.taken()) EXPECT_EQ(h.method, "GET") << "no chat request follows a refused list";
}

TEST_F(VllmTest, ApiKey) {
  // White space around the key is trimmed, but a tab inside it is kept and sent.
  set_options(R"({"apiKey":"  sk-test\tpart  "})");
  ASSERT_TRUE(translate("Good morning", "", ""));
  // Covers both the model list and the chat request, because the model was left blank.
  for (const auto& h : server.taken()) EXPECT_EQ(h.auth, "Bearer sk-test\tpart") << h.path;

  // A key of nothing but spaces counts as no key: the header is left out rather than sent with an
  // empty value.
  set_options(R"({"apiKey":"   "})");
  ASSERT_TRUE(translate("Good morning"));
  EXPECT_EQ(server.taken().at(0).auth, "");

  // A control character inside the key fails before anything is sent or looked up.
  for (const char* bad : {R"({"apiKey":"sk-a\nb"})", R"({"apiKey":"sk-\u0000"})", R"({"apiKey":"sk-\u007f"})"}) {
    set_options(bad);
    // "Hello world" is in the memory and would be answered without a request, so this error shows
    // that the key is checked before the lookup.
    auto r = translate("Hello world");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "API key contains invalid characters");
    EXPECT_FALSE(commands::check_vllm(server.url()));
    EXPECT_EQ(commands::list_vllm_models(server.url()).error(), "API key contains invalid characters");
  }
  // Covers all three bad keys and all three calls: not one of them reached the server.
  EXPECT_TRUE(server.taken().empty());
}

TEST_F(VllmTest, KeyStaysWithItsServer) {
  // A server that redirects elsewhere does not get the key forwarded there.
  FakeServer other;
  server.models = [&other](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.url("/v1/models"), 307);
  };
  set_options(R"({"apiKey":"sk-secret"})");
  auto ids = commands::list_vllm_models(server.url());
  ASSERT_TRUE(ids) << ids.error();
  // These ids come from the second server, which proves that the redirect was followed and not
  // merely refused.
  EXPECT_EQ(*ids, (std::vector<std::string>{"served-model", "other"}));
  EXPECT_EQ(server.taken().at(0).auth, "Bearer sk-secret");
  auto there = other.taken();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].auth, "");

  // Nor does an error text carry it.
  for (const auto& r : {translate("x", dead_url()), translate("x", dead_url(), "")}) {
    // The first call names a model and fails on the chat request; the second leaves it blank and
    // fails on the model list. Both error texts are checked for the key.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find("sk-secret"), std::string::npos) << r.error();
  }
}

TEST_F(VllmTest, ChatFailures) {
  struct Case {
    int status;
    const char* body;
    const char* want;  // error, or a prefix ending in ": "
  };
  const Case cases[] = {
      {500, "boom", "HTTP 500 Internal Server Error: boom"},
      {404, "", "HTTP 404 Not Found: "},
      {429, R"({"error":"slow down"})", R"(HTTP 429 Too Many Requests: {"error":"slow down"})"},
      {200, "not json", "Parse: "},
  };
  for (const auto& c : cases) {
    server.answer(c.body, c.status);
    // The three operations must report a failed chat request in the same words.
    for (auto r : {translate("Good morning"),
                   commands::optimize_segment("Hi", "Chao", "English", "Vietnamese", "general", server.url(), "m"),
                   commands::summarize_srt("text", "English", server.url(), "m")}) {
      ASSERT_FALSE(r) << c.body;
      if (std::string_view(c.want) == "Parse: " || std::string_view(c.want) == "HTTP 404 Not Found: ")
        EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
      else
        EXPECT_EQ(r.error(), c.want);
    }
  }
  auto down = translate("Good morning", dead_url());
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("LLM request: ")) << down.error();
  // A reply cut inside its headers is no response either.
  RawServer cut({{"HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"}});
  down = translate("Good morning", cut.url("/v1"));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), "LLM request: Connection closed before the response headers were complete");

  // Answers without a usable content are an empty translation, but an error
  // for a summary.
  for (const char* body : {R"({})", R"({"choices":[]})", R"({"choices":[{"message":{"content":null}}]})",
                           R"({"choices":[{"message":{"content":"   "}}]})", R"([1,2])"}) {
    // Each body is valid JSON, so none is a parse error, not even [1,2], which is no object. The
    // missing parts, the null and the blank content are all treated as no content.
    server.answer(body);
    EXPECT_EQ(translate("Good morning").value(), "") << body;
    EXPECT_EQ(commands::optimize_segment("Hi", "Chao", "English", "Vietnamese", "general", server.url(), "m").value(),
              "")
        << body;
    EXPECT_EQ(commands::summarize_srt("text", "English", server.url(), "m").error(), "Empty summary returned by model")
        << body;
  }
}

TEST_F(VllmTest, TimeLimit) {
  // An answer that never comes in time is a lost request; one whose body
  // stops arriving is an unreadable answer.
  set_options(R"({"timeoutSecs":1})");
  server.chat = [](const httplib::Request&, httplib::Response& res) {
    // Sends nothing for 1.5 s against a limit of 1 s, so the client gives up before any header
    // arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("{}", "application/json");
  };
  auto r = translate("Good morning");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("LLM request: ")) << r.error();

  server.chat = [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "application/json", [](size_t off, size_t, httplib::DataSink& sink) {
      // The first 11 bytes go out together with the headers, so the request itself has succeeded
      // and the failure falls on reading the body.
      if (off == 0) sink.write("{\"choices\":", 11);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return false;
    });
  };
  r = translate("Good morning");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Parse: ")) << r.error();
}

TEST_F(VllmTest, BodyFailuresAfterTheHeaders) {
  // Once the headers are in, the status stands: an error status reports an
  // empty body when its body breaks or stalls, a success one an unreadable
  // answer.
  set_options(R"({"timeoutSecs":1})");
  struct Case {
    Handler reply;
    const char* want;  // the error, or a prefix ending in ": "
  };
  // drop() breaks the connection and stall() outlasts the limit of 1 s. Both ways of losing the
  // body must end in the same error, which depends only on the status.
  const Case chat[] = {
      {FakeServer::drop(500), "HTTP 500 Internal Server Error: "},
      {server.stall(404, 1500), "HTTP 404 Not Found: "},
      {FakeServer::drop(200), "Parse: "},
      {server.stall(200, 1500), "Parse: "},
  };
  for (const auto& c : chat) {
    server.chat = c.reply;
    auto r = translate("Good morning");
    ASSERT_FALSE(r) << c.want;
    if (std::string_view(c.want) == "Parse: ") EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
    else EXPECT_EQ(r.error(), c.want);
  }

  server.models = server.stall(503, 1500);
  // Listing reports the status alone, while resolving a model, at the end of this test, adds ": "
  // and the body, here empty.
  EXPECT_EQ(commands::list_vllm_models(server.url()).error(), "HTTP 503 Service Unavailable");
  server.models = server.stall(200, 1500);
  auto listed = commands::list_vllm_models(server.url());
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().starts_with("Parse: ")) << listed.error();
  auto client = commands::vllm_client(60);
  ASSERT_TRUE(client);
  // Whether a time limit ends the wait or the server closes after 1.5 s, the body stays short of
  // its 100 bytes and can't be parsed.
  auto resolved = commands::resolve_vllm_model(*client, server.url(), "");
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(resolved.error().starts_with("Parse /models: ")) << resolved.error();
  server.models = server.stall(503, 1500);
  EXPECT_EQ(commands::resolve_vllm_model(*client, server.url(), "").error(), "HTTP 503 Service Unavailable: ");
}

TEST_F(VllmTest, CheckAnswersFromTheStatusAlone) {
  // With the default 3 s limit: a body that never comes is not waited for.
  struct Case {
    int status;
    bool up;
  };
  for (const auto& [status, up] : {Case{200, true}, Case{401, false}}) {
    // The body is held for 5 s, longer than the limit. An answer in under 2 s therefore means that
    // neither the body nor the limit was waited for.
    server.models = server.stall(status, 5000);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(commands::check_vllm(server.url()), up) << status;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << status;
  }
}

TEST_F(VllmTest, OptimizeAndSummaryRequests) {
  // The model repeats the rough translation under a label before its answer; the cleaning must
  // drop that line and keep the second.
  server.answer(R"({"choices":[{"message":{"content":"Rough translation: Chao ban\nXin chào bạn"}}]})");
  auto r = commands::optimize_segment("Hi friend", "Chao ban", "English", "Vietnamese", "legal", server.url(), "m");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Xin chào bạn");
  Json b = server.chat_body();
  // Only the messages are compared as text. The category hint sits between the fixed rules and the
  // closing output rule, and the user message carries both the original and the rough text.
  EXPECT_EQ(util::dump_json(b["messages"]),
            util::dump_json(Json::array(
                {{{"role", "system"},
                  {"content", "You are a professional subtitle translator from English to Vietnamese.\n"
                              "You receive the original subtitle and a rough machine translation.\n"
                              "Rules:\n"
                              "- Translate EVERY word — never drop, summarize, or paraphrase\n"
                              "- Subtitles are speech fragments; incomplete sentences are normal — preserve them\n"
                              "- Fix errors in the rough translation while keeping all content\n"
                              "- Keep technical terms, proper nouns, and brand names as written\n" +
                                  prompts::category_hint("legal", "Vietnamese") +
                                  "- Output ONLY the improved Vietnamese translation — no labels, no explanations"}},
                 {{"role", "user"}, {"content", "Original: Hi friend\nRough: Chao ban"}}})));
  EXPECT_EQ(b["max_tokens"], 256);
  EXPECT_EQ(b["temperature"], 0.3);

  // The summary is trimmed, not cleaned, and reads the first 4000 characters.
  server.answer(R"({"choices":[{"message":{"content":"  Summary: it went well.  "}}]})");
  std::string text;
  // "é" takes two bytes in UTF-8, so the text has 5000 characters in 10000 bytes. The first 4000
  // characters are the 8000 bytes expected below; a cut counted in bytes would send only half of
  // that.
  for (int i = 0; i < 5000; ++i) text += "é";
  auto s = commands::summarize_srt(text, "German", server.url(), "m");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, "Summary: it went well.");
  b = server.chat_body();
  EXPECT_EQ(b["messages"][0]["content"],
            "You are a helpful assistant. Summarize the following video transcript in German.\n"
            "Write a concise summary (3–5 sentences) covering the main topics and key points.\n"
            "Output ONLY the summary — no labels, no headers, no explanations.");
  EXPECT_EQ(b["messages"][1]["content"], text.substr(0, 8000));
  EXPECT_EQ(b["max_tokens"], 400);
  EXPECT_EQ(b["temperature"], 0.3);
  ASSERT_TRUE(commands::summarize_srt("short", "German", server.url(), "m"));
  EXPECT_EQ(server.chat_body()["messages"][1]["content"], "short");
}

TEST_F(VllmTest, CheckAndModelList) {
  EXPECT_TRUE(commands::check_vllm(server.url("/v1///")));
  EXPECT_EQ(server.taken().at(0).path, "/v1/models");
  EXPECT_FALSE(commands::check_vllm(dead_url()));
  // Leaves the body empty: the status alone decides the check.
  server.models = [](const httplib::Request&, httplib::Response& res) { res.status = 401; };
  EXPECT_FALSE(commands::check_vllm(server.url()));

  struct Case {
    int status;
    const char* body;
    std::vector<std::string> ids;
    const char* error;  // or a prefix ending in ": "
  };
  // Entries without a string id are skipped, so a list with gaps still gives "a" and "d", and data
  // that is missing or not an array gives an empty list, not an error. Unlike model resolution, an
  // error status wins even when the body holds a usable id.
  const Case cases[] = {
      {200, R"({"data":[{"id":"a"},{"name":"b"},{"id":3},"c",{"id":"d"}]})", {"a", "d"}, nullptr},
      {200, R"({"object":"list"})", {}, nullptr},
      {200, R"({"data":{"id":"a"}})", {}, nullptr},
      {503, R"({"data":[{"id":"a"}]})", {}, "HTTP 503 Service Unavailable"},
      {200, "<html>", {}, "Parse: "},
  };
  for (const auto& c : cases) {
    server.models = [&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    };
    auto r = commands::list_vllm_models(server.url() + "/");
    // A null error marks the cases that must succeed.
    if (!c.error) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.ids) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      if (std::string_view(c.error).ends_with(": ")) EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      else EXPECT_EQ(r.error(), c.error);
    }
  }
  // Kept in a variable because the request and the expected message must name the same port. The
  // message shows the address without its trailing slashes.
  std::string dead = dead_url();
  auto r = commands::list_vllm_models(dead + "//");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Cannot reach LLM endpoint at " + dead + ": ")) << r.error();
}

TEST(CleanTranslation, Table) {
  struct Case {
    const char* raw;
    const char* source;
    const char* want;
  };
  // A label is a single word of at most 15 bytes before the colon: "Label_of_15_byt" goes and
  // "A_label_of_16_by" stays, as do labels with a space, comma or full stop. A first line that
  // echoes the source is dropped only if more text follows, so a lone "Hello world" is kept. Once
  // such a line is dropped, the remaining lines are trimmed and blank ones removed; with nothing
  // dropped, the inner blank line stays.
  const Case cases[] = {
      {"Translation: Xin chào", "Hello", "Xin chào"},
      {"  Vietnamese:\nXin chào  ", "Hello", "Xin chào"},
      {"Dịch: Xin chào", "Hello", "Xin chào"},
      {": Xin chào", "Hello", "Xin chào"},
      {"Note, this: x", "Hello", "Note, this: x"},
      {"Two words: x", "Hello", "Two words: x"},
      {"A_label_of_16_by: x", "Hello", "A_label_of_16_by: x"},
      {"Label_of_15_byt: x", "Hello", "x"},
      {"e.g.: x", "Hello", "e.g.: x"},
      // A leading time or number is content, not a label.
      {"12:30 sharp", "At half past twelve", "12:30 sharp"},
      {"3:1 victory", "3 to 1", "3:1 victory"},
      // The echo of the source, or an announced original, goes.
      {"Hello world\nXin chào thế giới", "  hello WORLD ", "Xin chào thế giới"},
      {"Rough translation: Hallo\nXin chào", "Hi", "Xin chào"},
      {"Original text\n\n  Bonjour  \r\nà tous", "Hi", "Bonjour\nà tous"},
      {"SOURCE\nBonjour", "Hi", "Bonjour"},
      {"Hello world", "hello world", "Hello world"},
      {"Héllo\nBonjour", "hÉllo", "Héllo\nBonjour"},  // only ASCII letters fold
      {"First line\n\nsecond line", "Hi", "First line\n\nsecond line"},
      {"", "Hi", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::clean_translation(c.raw, c.source), c.want) << c.raw;
}
