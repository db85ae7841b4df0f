// The live translation settings and the backend they select, with the
// remote services on loopback.
#include "translate/live_spec.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "core/state.h"
#include "fake_deepl.h"
#include "http_support.h"
#include "knowledge/store.h"
#include "test_support.h"
#include "translate/vllm_client.h"

namespace {

using commands::LiveTranslateConfig;
using util::Json;

// One AppState for the whole process, built at the first call. The slot checks below compare
// identity, so a spec has to be made from the same instance the test looks at.
state::AppState& spec_state() {
  static auto st = std::make_shared<state::AppState>();
  return *st;
}

Result<LiveTranslateConfig> read(const char* json) {
  auto j = util::parse_json(json);
  EXPECT_TRUE(j) << json;
  return LiveTranslateConfig::from_json(*j);
}

TEST(LiveTranslateConfig, ObjectAndArrayForms) {
  auto full = read(R"({"provider":"vllm","targetLang":"Vietnamese","category":"film","sourceLang":"German",
                       "vllmUrl":"http://127.0.0.1:1/v1","vllmModel":"m","deeplKey":"k","extra":1})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->provider, "vllm");
  EXPECT_EQ(full->target_lang, "Vietnamese");
  EXPECT_EQ(full->category, "film");
  EXPECT_EQ(full->source_lang, "German");
  EXPECT_EQ(full->vllm_url, "http://127.0.0.1:1/v1");
  EXPECT_EQ(full->vllm_model, "m");
  EXPECT_EQ(full->deepl_key, "k");

  // The array form goes by position: provider, target language, category, source language, server
  // address, model, key. Checking the address and the key shows that the later places line up.
  auto array = read(R"(["vllm","Vietnamese","film","German","http://127.0.0.1:1/v1","m","k"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->deepl_key, "k");
  EXPECT_EQ(array->vllm_url, "http://127.0.0.1:1/v1");

  // Two elements are the least an array may have; the fields after them stay empty, as in an
  // object that leaves them out.
  auto two = read(R"(["vllm","Vietnamese"])");
  auto object = read(R"({"provider":"vllm","targetLang":"Vietnamese"})");
  ASSERT_TRUE(two && object);
  EXPECT_EQ(two->provider, object->provider);
  EXPECT_EQ(two->target_lang, object->target_lang);
  EXPECT_EQ(two->category, "");
  EXPECT_EQ(object->source_lang, "");

  struct Bad { const char* json; std::string error; };
  // An optional field may be left out, but an explicit null is refused. For arrays, lengths 1 and
  // 8 lie just outside the accepted range of 2 to 7 and give different messages.
  for (const auto& [json, error] : std::vector<Bad>{
           {R"({"provider":"mlx"})", "missing field `targetLang`"},
           {R"({"targetLang":"Vietnamese"})", "missing field `provider`"},
           {R"({"provider":"mlx","targetLang":"Vietnamese","category":null})", "invalid type: null, expected a string"},
           {R"({"provider":"mlx","targetLang":7})", "invalid type: integer `7`, expected a string"},
           {R"(["mlx"])", "invalid length 1, expected struct LiveTranslateConfig with 7 elements"},
           {R"(["a","b","c","d","e","f","g","h"])", "invalid length 8, expected fewer elements in array"},
           {R"("mlx")", "invalid type: string \"mlx\", expected struct LiveTranslateConfig"},
       }) {
    auto r = read(json);
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error(), error) << json;
  }
}

TEST(LiveTranslateSpec, MlxSlotsDefaultsAndUnknownProviders) {
  auto& st = spec_state();
  auto spec = commands::live_translate_spec({.provider = "mlx", .target_lang = "Vietnamese"}, st);
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(spec->target_lang, "Vietnamese");
  EXPECT_EQ(spec->category, "general");
  EXPECT_EQ(spec->source_lang, "English");
  // The spec must carry the very lock of the state; with another one, live lines would not wait
  // for the other users of the MLX models.
  EXPECT_EQ(spec->mlx_lock, st.mlx_lock);
  auto* gemma = std::get_if<util::Slot<gemma_mlx::GemmaMlxTranslator>>(&spec->backend);
  ASSERT_TRUE(gemma);
  // Building the spec needs no loaded model: it takes a handle, and same_as checks that the handle
  // refers to the state's own slot.
  EXPECT_TRUE(gemma->same_as(st.gemma));

  spec = commands::live_translate_spec(
      {.provider = "hunyuan", .target_lang = "Japanese", .category = "film", .source_lang = "German"}, st);
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(spec->category, "film");
  EXPECT_EQ(spec->source_lang, "German");
  auto* hy = std::get_if<util::Slot<hunyuan_mlx::HunyuanMlxTranslator>>(&spec->backend);
  ASSERT_TRUE(hy);
  EXPECT_TRUE(hy->same_as(st.hunyuan));

  // Provider names are matched exactly: a capital letter is enough to be refused, and an empty
  // name has no default.
  for (std::string provider : {"Hunyuan", "", "openai"}) {
    auto r = commands::live_translate_spec({.provider = provider, .target_lang = "Vietnamese"}, st);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Live translation: unsupported provider '" + provider + "'");
  }
}

struct LiveRemote : ::testing::Test {
  TempDir dir;
  // The knowledge store is global to the process. Each test starts it in its own folder, and
  // TearDown points it at another file so that terms added here do not reach later tests.
  void SetUp() override { knowledge::init(dir.path / "knowledge.json"); }
  void TearDown() override { knowledge::init(dir.path / "empty.json"); }

  static Result<std::string> call(const live::TranslateSpec& spec, std::string text) {
    auto* boxed = std::get_if<live::BoxedTranslator>(&spec.backend);
    if (!boxed) return Err("not a boxed translator");
    return (*boxed)(text, spec.source_lang, spec.target_lang);
  }
};

TEST_F(LiveRemote, ServerTranslatorResolvesTheModelOnEveryLine) {
  // Starts from default server options, which are global and may have been changed by another
  // test.
  ASSERT_TRUE(commands::set_vllm_options({}));
  httplib::Server svr;
  // The server may run its handlers on several threads, so hits and bodies are guarded. The checks
  // after th.join() read them without the lock, as no handler is left by then.
  std::mutex m;
  std::vector<std::string> hits;
  std::vector<Json> bodies;
  svr.Get(R"(.*/models)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(m);
    hits.push_back("GET " + req.path);
    res.set_content(R"({"data":[{"id":"served-model"}]})", "application/json");
  });
  svr.Post(R"(.*/chat/completions)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(m);
    hits.push_back("POST " + req.path);
    bodies.push_back(Json::parse(req.body));
    res.set_content(R"({"choices":[{"message":{"role":"assistant","content":" Xin chào "}}]})", "application/json");
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  std::thread th = listen_in_background(svr);

  auto spec = commands::live_translate_spec(
      {.provider = "vllm", .target_lang = "Vietnamese", .vllm_url = fmt::format("http://127.0.0.1:{}/v1", port)},
      spec_state());
  ASSERT_TRUE(spec) << spec.error();
  // Called from several threads at once, as live lines may be.
  std::vector<std::thread> lines;
  // Sized before the threads start, so each one writes its own element and the vector does not
  // reallocate under them. The lambda takes i by value because the loop goes on changing it.
  std::vector<Result<std::string>> answers(3);
  for (size_t i = 0; i < answers.size(); ++i) lines.emplace_back([&, i] { answers[i] = call(*spec, "Hello"); });
  for (auto& t : lines) t.join();
  // stop() makes the listening call return; joining th before it would wait forever.
  svr.stop();
  th.join();

  for (auto& a : answers) {
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, "Xin chào");
  }
  // The spec names no model, so each of the three lines asks /models once; an answer is not kept
  // for the next line.
  EXPECT_EQ(std::count(hits.begin(), hits.end(), "GET /v1/models"), 3);
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0]["model"], "served-model");
  EXPECT_NE(bodies[0].dump().find("Hello"), std::string::npos);

  // An unreachable server is that line's error, not the spec's.
  auto dead = commands::live_translate_spec(
      {.provider = "vllm", .target_lang = "Vietnamese", .vllm_url = fmt::format("http://127.0.0.1:{}/v1", port),
       .vllm_model = "m"},
      spec_state());
  ASSERT_TRUE(dead);
  EXPECT_FALSE(call(*dead, "Hello"));
}

TEST_F(LiveRemote, DeeplTranslatorSendsTheDefaultCategory) {
  FakeDeepl server;
  DeeplBaseEnv env(server.url());
  ASSERT_TRUE(knowledge::with_mut([](knowledge::Store& s) {
    // The text translated below contains this term, which gives the translator a glossary to
    // create. The glossary's name is where the category can be seen.
    s.terms.push_back({knowledge::new_id(), "cue", "cơ", "English", "Vietnamese", "", "", "user", 0, 1});
  }));
  auto spec = commands::live_translate_spec(
      {.provider = "deepl", .target_lang = "Vietnamese", .category = "", .deepl_key = "secret"}, spec_state());
  ASSERT_TRUE(spec) << spec.error();
  auto r = call(*spec, "Take the cue");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Bản dịch");
  // The flags are gathered over all recorded requests, since the key may come with any of them and
  // the category only in the name of a posted glossary. The spec had an empty category, so
  // "general" must have been filled in.
  bool named = false, keyed = false;
  for (auto& h : server.taken()) {
    keyed |= h.auth == "DeepL-Auth-Key secret";
    if (h.method == "POST" && h.target.find("glossaries") != std::string::npos)
      named |= Json::parse(h.body)["name"].get<std::string>().find("general") != std::string::npos;
  }
  EXPECT_TRUE(named);
  EXPECT_TRUE(keyed);
}

}  // namespace
