// The sentence embedder and its commands on the tiny bge-m3-shaped model
// of scripts/encoder_fixtures.py (XLM-R-style Unigram tokenizer, an
// embedding table whose first-token output mixes in every kept token).
#include "runtimes/embedder.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <future>
#include <thread>

#include "core/dispatcher.h"
#include "core/state.h"
#include "dispatch_support.h"
#include "host/app_handle.h"
#include "http_support.h"
#include "runtimes/onnx.h"
#include "encoder_fixture.h"
#include "test_support.h"
#include "util/files.h"

namespace fs = std::filesystem;

namespace {

using encoder_fixture::fixture;
using encoder_fixture::repeat;

double norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s);
}

float max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  float d = a.size() == b.size() ? 0 : INFINITY;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

std::shared_ptr<embedder::Embedder> load_fixture() {
  auto e = embedder::Embedder::load(fixture("embedder"));
  EXPECT_TRUE(e) << e.error();
  return e ? *e : nullptr;
}

TEST(Embedder, UnitVectorsOfTheFirstToken) {
  auto e = load_fixture();
  ASSERT_TRUE(e);
  EXPECT_GT(e->last_used(), 0u);
  for (const char* text : {"hello world", "xin chào thế giới", ""}) {
    auto v = e->embed(text);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->size(), 8u) << text;  // the model's hidden size
    EXPECT_NEAR(norm(*v), 1.0, 1e-5) << text;
  }
  EXPECT_GT(max_diff(*e->embed("hello world"), *e->embed("xin chào")), 1e-3);
}

TEST(Embedder, KeepsTheFirst512Tokens) {
  auto e = load_fixture();
  ASSERT_TRUE(e);
  // "hello" is one token; with <s> in front, 511 of them fill the 512.
  std::string full = repeat("hello", 511);
  auto a = *e->embed(full + " world up down");
  auto b = *e->embed(full + " xin chào");
  EXPECT_EQ(max_diff(a, b), 0.0f) << "the 513th token onwards must change nothing";
  // The 512th token still counts.
  std::string short_by_one = repeat("hello", 510);
  EXPECT_GT(max_diff(*e->embed(short_by_one + " world"), *e->embed(short_by_one + " xin")), 1e-5);
}

TEST(Embedder, ZeroVectorStaysZeroAndFailuresStillCountAsUse) {
  embedder::Embedder zero([](std::string_view) -> Result<std::vector<float>> { return std::vector<float>(4, 0.0f); });
  EXPECT_EQ(*zero.embed("x"), std::vector<float>(4, 0.0f));

  embedder::Embedder failing([](std::string_view) -> Result<std::vector<float>> { return Err("tokenizer said no"); });
  uint64_t before = failing.last_used();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto r = failing.embed("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tokenizer said no");
  EXPECT_GT(failing.last_used(), before);
}

TEST(Embedder, LoadAndEmbedErrors) {
  TempDir tmp;
  // The runtime's own message for a missing model file.
  auto none = embedder::Embedder::load(tmp.path);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find((tmp.path / "onnx" / "model_quantized.onnx").string()), std::string::npos) << none.error();

  fs::create_directories(tmp.path / "onnx");
  fs::copy_file(fixture("embedder") / "onnx" / "model_quantized.onnx", tmp.path / "onnx" / "model_quantized.onnx");
  auto no_tokenizer = embedder::Embedder::load(tmp.path);
  ASSERT_FALSE(no_tokenizer);
  EXPECT_NE(no_tokenizer.error().find("No such file or directory"), std::string::npos) << no_tokenizer.error();

  // A model whose first output is [1, hidden] loads, but cannot embed; the
  // engine stays usable for the caller to decide.
  auto flat = embedder::Embedder::load(fixture("embedder_flat"));
  ASSERT_TRUE(flat) << flat.error();
  auto v = (*flat)->embed("hello");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "the embedder model's first output has shape [1, 8], expected [1, tokens, hidden]");
}

// ---- the commands, through a real dispatcher and application state ----

struct Commands : ::testing::Test {
  TempDir data;
  host::AppHandle app;
  dispatch::Dispatcher d;
  std::shared_ptr<state::AppState> st;
  std::atomic<int> indexed{0};
  std::string old_xdg;

  void SetUp() override {
    static auto shared = std::make_shared<state::AppState>();  // once per process (the llama backend)
    st = shared;
    if (const char* x = std::getenv("XDG_DATA_HOME")) old_xdg = x;
    setenv("XDG_DATA_HOME", data.path.c_str(), 1);
    app.manage(st);
    embedder::register_commands(d, [this] { ++indexed; });
    call("unload_embedder");
  }
  void TearDown() override {
    call("unload_embedder");
    if (old_xdg.empty()) unsetenv("XDG_DATA_HOME");
    else setenv("XDG_DATA_HOME", old_xdg.c_str(), 1);
  }

  fs::path folder() const { return data.path / "parlavo" / "bge-m3"; }
  void install(bool model = true) {
    fs::create_directories(folder() / "onnx");
    fs::copy_file(fixture("embedder") / "tokenizer.json", folder() / "tokenizer.json", fs::copy_options::overwrite_existing);
    if (model)
      fs::copy_file(fixture("embedder") / "onnx" / "model_quantized.onnx", folder() / "onnx" / "model_quantized.onnx",
                    fs::copy_options::overwrite_existing);
  }

  host::Answer call(const std::string& name) { return dispatch_answer(d, app, name, util::Json::object()); }
  static std::string error_of(const host::Answer& a) { return a.kind == host::Answer::Kind::Error ? a.error : ""; }
};

TEST_F(Commands, ExistsNeedsBothFiles) {
  EXPECT_EQ(call("embedder_exists").json, util::Json(false));
  install(/*model=*/false);
  EXPECT_EQ(call("embedder_exists").json, util::Json(false));
  install();
  EXPECT_EQ(call("embedder_exists").json, util::Json(true));
}

// That the knowledge store and the intent bank get this very slot is the
// setup hook's job, tested with it.
TEST_F(Commands, LoadAndUnloadTheSharedSlot) {
  install();
  auto seen = [&] { return !st->embedder.lock()->empty(); };

  EXPECT_EQ(call("embedder_loaded").json, util::Json(false));
  auto a = call("load_embedder");
  ASSERT_EQ(error_of(a), "");
  EXPECT_EQ(a.json, util::Json(nullptr));
  EXPECT_EQ(call("embedder_loaded").json, util::Json(true));
  EXPECT_TRUE(seen());
  EXPECT_EQ(indexed.load(), 1);
  auto v = (*st->embedder.lock())->embed("hello");
  ASSERT_TRUE(v) << v.error();

  // A second load answers at once: the same engine, no second indexing.
  auto* engine = st->embedder.lock()->get();
  EXPECT_EQ(call("load_embedder").json, util::Json(nullptr));
  EXPECT_EQ(st->embedder.lock()->get(), engine);
  EXPECT_EQ(indexed.load(), 1);

  EXPECT_EQ(call("unload_embedder").json, util::Json(nullptr));
  EXPECT_FALSE(seen());
  EXPECT_EQ(call("embedder_loaded").json, util::Json(false));
  // Unloading an empty slot is fine too.
  EXPECT_EQ(call("unload_embedder").json, util::Json(nullptr));
}

// embedder_loaded runs on the main thread: a slot busy with an embedding is
// loaded, and the answer never waits for it.
TEST_F(Commands, LoadedNeverWaitsForTheSlot) {
  auto held = st->embedder.lock();
  ASSERT_TRUE(held);
  auto answer = std::async(std::launch::async, [this] { return call("embedder_loaded"); });
  bool prompt = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  held = Err("released");  // lets a waiting answer finish either way
  EXPECT_TRUE(prompt) << "embedder_loaded waited for the slot";
  EXPECT_EQ(answer.get().json, util::Json(true));
}

// A load after an engine failed inside the slot replaces it, and the new
// engine serves.
TEST_F(Commands, LoadRecoversAPoisonedSlot) {
  install();
  try {
    auto g = st->embedder.lock();
    throw std::runtime_error("the engine failed");
  } catch (const std::exception&) {
  }
  ASSERT_TRUE(st->embedder.poisoned());
  EXPECT_EQ(call("embedder_loaded").json, util::Json(false));
  auto a = call("load_embedder");
  ASSERT_EQ(error_of(a), "");
  EXPECT_EQ(call("embedder_loaded").json, util::Json(true));
  auto g = st->embedder.lock();
  ASSERT_TRUE(g) << g.error();
  auto v = (*g)->embed("hello");
  EXPECT_TRUE(v) << v.error();
}

TEST_F(Commands, FailedLoadLeavesTheSlotEmpty) {
  install(/*model=*/false);
  auto a = call("load_embedder");
  EXPECT_NE(error_of(a).find("model_quantized.onnx"), std::string::npos) << error_of(a);
  EXPECT_EQ(call("embedder_loaded").json, util::Json(false));
  EXPECT_EQ(indexed.load(), 0);
}

TEST_F(Commands, DownloadFetchesBothFilesWithProgress) {
  auto tokenizer = *util::read_file(fixture("embedder") / "tokenizer.json");
  auto model = *util::read_file(fixture("embedder") / "onnx" / "model_quantized.onnx");
  httplib::Server hub;
  std::mutex m;
  std::vector<std::string> paths;
  hub.Get(R"(/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lk(m);
      paths.push_back(req.path);
    }
    if (req.path.ends_with("/resolve/main/tokenizer.json")) res.set_content(tokenizer, "application/json");
    else if (req.path.ends_with("/resolve/main/onnx/model_quantized.onnx")) res.set_content(model, "application/octet-stream");
    else res.status = 404;
  });
  int port = hub.bind_to_any_port("127.0.0.1");
  std::thread th = listen_in_background(hub);
  setenv("PARLAVO_HUB_BASE", fmt::format("http://127.0.0.1:{}", port).c_str(), 1);
  std::vector<std::string> progress;
  app.listen_any("embedder-progress", [&](const std::string& payload) {
    std::lock_guard lk(m);
    progress.push_back(payload);
  });

  auto a = call("download_embedder");
  hub.stop();
  th.join();
  unsetenv("PARLAVO_HUB_BASE");
  ASSERT_EQ(error_of(a), "");
  EXPECT_EQ(a.json, util::Json(nullptr));
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_TRUE(paths[0].ends_with("/bge-m3/resolve/main/tokenizer.json")) << paths[0];
  EXPECT_TRUE(paths[1].ends_with("/bge-m3/resolve/main/onnx/model_quantized.onnx")) << paths[1];
  EXPECT_FALSE(progress.empty());
  EXPECT_EQ(call("embedder_exists").json, util::Json(true));
  EXPECT_EQ(error_of(call("load_embedder")), "");
  // Present files are not fetched again (the hub is gone by now).
  EXPECT_EQ(error_of(call("download_embedder")), "");
}

}  // namespace
