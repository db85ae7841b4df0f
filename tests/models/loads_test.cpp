// The load commands with the engines' tiny test models.
#include "source_dir.h"
#include "models/loads.h"

#include <atomic>
#include <future>

#include "http_support.h"
#include "models/folders.h"
#include "models_support.h"
#include "runtimes/inference.h"
#include "runtimes/validation.h"
#include "speech/asr/asr.h"
#include "speech/asr/ctc_align.h"
#include "speech/tts/kokoro_tts.h"
#include "tensor/tensor.h"
#include "translate/gemma_mlx.h"
#include "translate/hunyuan_mlx.h"
#include "translate/mlx_fixtures.h"

using namespace models_test;

namespace {

// ASSERT_EQ returns from this helper alone, so after a failed command the caller still goes on to
// its next step; the failure message carries the command line.
void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// Files of the same name are replaced, while files found only in `to` stay, so a test that needs a
// clean folder must empty it first.
void copy_dir(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// A recogniser server on 127.0.0.1 that lists one model.
struct AsrServer {
  httplib::Server svr;
  int port = 0;
  std::thread th;
  // Counted on the server's side and read by the test's thread, hence atomic.
  std::atomic<int> lists{0};
  AsrServer() {
    svr.Get("/v1/models", [this](const httplib::Request&, httplib::Response& res) {
      ++lists;
      res.set_content(R"({"data":[{"id":"asr-model"}]})", "application/json");
    });
    // The port is bound before the thread starts, so `port` is final by the time load_args()
    // builds a URL from it.
    port = svr.bind_to_any_port("127.0.0.1");
    th = listen_in_background(svr);
  }
  // stop() ends the listening loop and join() waits for it; the thread must be joined before the
  // members go, as its handler uses `lists`.
  ~AsrServer() {
    svr.stop();
    th.join();
  }
  // The URL ends in /v1 because the handler answers /v1/models: on port 8123 the engine gets a
  // base ending in :8123/v1 and asks for the list below it.
  std::string load_args() const {
    return R"({"variant":"vllm","remote":{"url":"http://127.0.0.1:)" + std::to_string(port) + R"(/v1"}})";
  }
};

// An on-device recogniser stand-in: an MLX-kind engine with no model behind it.
std::shared_ptr<asr::AsrEngine> stand_in_engine() {
  // The typed null pointer picks the MLX constructor. Each call makes a new object, which the
  // tests rely on when they compare engines by address.
  return std::make_shared<asr::AsrEngine>(std::shared_ptr<qwen3_asr_mlx::Qwen3AsrMlxModel>());
}

class LoadsTest : public ModelsTest {
 protected:
  // Built once for the suite, since the scripts run as separate processes. Tests copy from here
  // into their own data directory and remove or damage only the copy, so one test cannot spoil the
  // models of the next.
  static inline TempDir* fixtures_ = nullptr;
  static fs::path fixtures() { return fixtures_->path; }

  static void SetUpTestSuite() {
    tensor::Device::shared().set_threads(1);  // tiny graphs: threads only wait on each other
    fixtures_ = new TempDir;
    std::string mt = "/usr/bin/python3 " PARLAVO_SOURCE_DIR "/scripts/mt_fixtures.py ";
    run(mt + "hunyuan --bits 8 --group 64 --shards 2 --seed 3 " + (fixtures() / "hy7b").string());
    run(mt + "hunyuan --bits 4 --group 32 --shards 1 --seed 4 " + (fixtures() / "hy18").string());
    // The script names even a single shard by number. The rename gives this model the plain
    // one-file layout, beside the two numbered shards of hy7b.
    fs::rename(fixtures() / "hy18" / "model-00001-of-00001.safetensors", fixtures() / "hy18" / "model.safetensors");
    run(mt + "gemma --seed 5 " + (fixtures() / "gemma").string());
    std::string kokoro = "/usr/bin/python3 " PARLAVO_SOURCE_DIR "/scripts/kokoro_fixtures.py ";
    run(kokoro + "model " + (fixtures() / "kokoro").string());
    // Input for the `dict` command below, so it has to be written first. It lies outside the
    // kokoro folder and is therefore not copied into a test's data directory with the model.
    write_file(fixtures() / "dict.json", R"({"merged": [["xin", "sin1"], ["a", "a"]]})");
    run(kokoro + "dict " + (fixtures() / "kokoro" / "sea_g2p_v2.bin").string() + " " +
        (fixtures() / "dict.json").string());
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }

  // The loader hook outlives a test object, so it is cleared after each test; otherwise the fakes
  // of LocalRecogniser would answer loads in later tests.
  void TearDown() override { models::set_local_asr_loader({}); }

  // Files that make a Qwen3-ASR variant count as downloaded.
  void asr_files(const char* id) {
    // `id` must name a known variant, as the lookup is dereferenced unchecked. The one-argument
    // write_file puts down only the first bytes of each format: enough for the download check, too
    // little for a real loader.
    const auto& row = **models::asr_variant(id);
    for (auto f : row.files) write_file(data() / row.dir / f);
  }
};

}  // namespace

// Covers the order of the checks, a connection on each remote load, and the engine kept when a
// connection fails.
TEST_F(LoadsTest, RemoteRecogniser) {
  EXPECT_EQ(said(call("load_qwen3_asr", R"({"variant":"vllm"})")), "error: vLLM ASR: missing server configuration");
  EXPECT_TRUE(said(call("load_qwen3_asr", R"({"variant":"vllm","remote":5})")).starts_with("error: invalid args `remote`"));
  // The same arguments gave the missing-configuration error above, so the different answer now
  // shows that live captions are checked before the remote settings.
  st.live_session.set(running_live_session());
  EXPECT_EQ(said(call("load_qwen3_asr", R"({"variant":"vllm"})")),
            "error: Stop live captions before switching the ASR model");
  st.live_session.set(nullptr);

  AsrServer server;
  EXPECT_EQ(said(call("load_qwen3_asr", server.load_args())), "null");
  EXPECT_EQ(said(call("qwen3_asr_loaded")), R"("vllm")");
  // The guard is a temporary and lets go of the slot at the end of the statement, leaving only the
  // shared pointer. Keeping the guard would block the next load when it stores its engine.
  std::shared_ptr<asr::AsrEngine> first = (*st.asr.lock()).shared();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind(), asr::AsrEngine::Kind::Remote);
  EXPECT_EQ(said(call("load_qwen3_asr", server.load_args())), "null");
  EXPECT_EQ(server.lists.load(), 2) << "every remote load connects again";

  // A failed connect keeps the engine there.
  std::shared_ptr<asr::AsrEngine> second = (*st.asr.lock()).shared();
  // Nothing is expected to listen on port 1, so the connection fails. `second` was taken after the
  // repeated load and is the engine that must still be there.
  auto down = said(call("load_qwen3_asr", R"({"variant":"vllm","remote":{"url":"http://127.0.0.1:1/v1"}})"));
  EXPECT_TRUE(down.starts_with("error: ")) << down;
  EXPECT_EQ((*st.asr.lock()).shared(), second);
  EXPECT_EQ(said(call("qwen3_asr_loaded")), R"("vllm")");
}

TEST_F(LoadsTest, LocalRecogniser) {
  // Variant names are matched with their case: the lower-case form is known, as the next load
  // shows.
  EXPECT_EQ(said(call("load_qwen3_asr", R"({"variant":"MLX-0.6B"})")), "error: Unknown Qwen3-ASR variant 'MLX-0.6B'");
  auto before = stand_in_engine();
  (*st.asr.lock()).put(before);
  // The download check comes before the slot is emptied, so asking for a variant without files
  // costs nothing.
  EXPECT_EQ(said(call("load_qwen3_asr", R"({"variant":"mlx-0.6b"})")), "error: Qwen3-ASR mlx-0.6b is not downloaded");
  EXPECT_EQ((*st.asr.lock()).shared(), before) << "untouched";
  asr_files("mlx-0.6b");
  asr_files("onnx-0.6b");
  // The engines' own loaders: files that are not a model fail with the
  // loader's text, and the slot is left empty with no id recorded.
  st.qwen3_asr_variant.set("onnx-0.6b");
  // The first round starts with `before` in the slot and the id "onnx-0.6b" recorded, and must
  // clear both. The recorded id differs from the one asked for, so the load cannot be answered as
  // already done.
  for (const char* id : {"mlx-0.6b", "onnx-0.6b"}) {
    auto r = said(call("load_qwen3_asr", Json{{"variant", id}}.dump()));
    EXPECT_TRUE(r.starts_with("error: ")) << r;
    EXPECT_TRUE((*st.asr.lock()).empty()) << id;
    EXPECT_EQ(said(call("qwen3_asr_loaded")), "null") << id;
  }

  // Shared by the test and both fakes through a shared_ptr, so it lives as long as the hook that
  // refers to it.
  struct Seen {
    std::vector<std::pair<fs::path, bool>> loads;
    // Both start true and are only ever cleared, so one moment with the lock free is enough to
    // fail. True alone does not prove that a fake ran; the count of `loads` does that for the
    // load.
    bool gpu_held_in_load = true, gpu_held_in_warm_up = true;
    bool fail_load = false, fail_warm_up = false;
  };
  auto seen = std::make_shared<Seen>();
  auto mlx_lock = st.mlx_lock;
  // Tried from another thread: try_lock on the owning thread is undefined.
  auto free_now = [mlx_lock] {
    // Capturing by reference is fine here because get() waits for the task before the outer lambda
    // returns. A lock that was free is given back at once, so the probe changes nothing.
    return std::async(std::launch::async, [&] {
      if (!mlx_lock->try_lock()) return false;
      mlx_lock->unlock();
      return true;
    }).get();
  };
  models::set_local_asr_loader({
      [seen, free_now](const fs::path& dir, bool mlx) -> Result<std::shared_ptr<asr::AsrEngine>> {
        // Recorded before the failure switch is looked at, so failed loads count too.
        seen->loads.emplace_back(dir, mlx);
        // Only MLX loads are held to the GPU lock; an ONNX load may run with it free.
        if (mlx && free_now()) seen->gpu_held_in_load = false;
        if (seen->fail_load) return Err("weights unreadable");
        return stand_in_engine();
      },
      [seen, free_now](const asr::AsrEngine& e) -> Status {
        if (e.is_mlx() && free_now()) seen->gpu_held_in_warm_up = false;
        if (seen->fail_warm_up) return Err("warm-up: no output");
        return Ok();
      },
  });

  EXPECT_EQ(said(call("load_qwen3_asr", R"({"variant":"mlx-0.6b"})")), "null");
  ASSERT_EQ(seen->loads.size(), 1u);
  EXPECT_EQ(seen->loads[0], std::make_pair(data() / "qwen3-asr-0.6b-mlx", true));
  EXPECT_TRUE(seen->gpu_held_in_load);
  EXPECT_TRUE(seen->gpu_held_in_warm_up);
  EXPECT_EQ(said(call("qwen3_asr_loaded")), R"("mlx-0.6b")");
  auto loaded = (*st.asr.lock()).shared();
  EXPECT_NE(loaded, before);

  // The loaded variant answers at once, live captions or not; another one is refused.
  st.live_session.set(running_live_session());
  // The same-variant answer comes before the live-captions check; in the other order this call
  // would be refused like the next one.
  EXPECT_EQ(said(call("load_qwen3_asr", R"({"variant":"mlx-0.6b"})")), "null");
  EXPECT_EQ(seen->loads.size(), 1u);
  // The ONNX files were written above, so the refusal is due to the live session and not to a
  // missing download.
  EXPECT_EQ(said(call("load_qwen3_asr", R"({"variant":"onnx-0.6b"})")),
            "error: Stop live captions before switching the ASR model");
  EXPECT_EQ((*st.asr.lock()).shared(), loaded);
  st.live_session.set(nullptr);

  // A failed load or warm-up leaves the slot empty and no id recorded.
  for (bool load_fails : {true, false}) {
    // Round one fails in the load and starts with the MLX engine in the slot, so it also shows
    // that the old engine is not kept. Round two loads, then fails in the warm-up, and its new
    // engine must not be stored.
    seen->fail_load = load_fails;
    seen->fail_warm_up = !load_fails;
    EXPECT_EQ(said(call("load_qwen3_asr", R"({"variant":"onnx-0.6b"})")),
              load_fails ? "error: weights unreadable" : "error: warm-up: no output");
    EXPECT_TRUE((*st.asr.lock()).empty());
    EXPECT_EQ(said(call("qwen3_asr_loaded")), "null");
  }
  EXPECT_EQ(seen->loads.back(), std::make_pair(data() / "qwen3-asr-0.6b-onnx", false));

  // `fail_load` is already false from the last round, so clearing this switch lets both steps
  // pass.
  seen->fail_warm_up = false;
  // Three loads so far: one good and two failed. The retry makes it four, which shows that a
  // failed load is not remembered as done.
  size_t n = seen->loads.size();
  EXPECT_EQ(said(call("load_qwen3_asr", R"({"variant":"onnx-0.6b"})")), "null");
  EXPECT_EQ(seen->loads.size(), n + 1);
  EXPECT_EQ(said(call("qwen3_asr_loaded")), R"("onnx-0.6b")");
}

TEST_F(LoadsTest, HunyuanLoadsOncePerVariant) {
  EXPECT_EQ(said(call("load_hunyuan_mlx", R"({"variant":"7B-8bit"})")), "error: Unknown Hy-MT2 variant '7B-8bit'");
  // Without arguments the command takes "7b-8bit", as the id reported after the first good load
  // shows.
  auto missing = said(call("load_hunyuan_mlx"));
  EXPECT_TRUE(missing.starts_with("error: ")) << missing;
  EXPECT_EQ(said(call("hunyuan_mlx_loaded")), "null");

  copy_dir(fixtures() / "hy7b", data() / "hunyuan-mlx");
  copy_dir(fixtures() / "hy18", data() / "hy-mt2-1.8b-4bit");
  EXPECT_EQ(said(call("load_hunyuan_mlx")), "null");
  EXPECT_EQ(said(call("hunyuan_mlx_loaded")), R"("7b-8bit")");
  auto first = (*st.hunyuan.lock()).shared();
  ASSERT_TRUE(first);
  // The test has not translated anything yet, so these forward calls can only come from the load
  // itself.
  EXPECT_GT(first->stats().forward_calls, 0u) << "warmed up";
  EXPECT_EQ(said(call("load_hunyuan_mlx", R"({"variant":"7b-8bit"})")), "null");
  EXPECT_EQ((*st.hunyuan.lock()).shared(), first) << "the same variant is not loaded again";

  EXPECT_EQ(said(call("load_hunyuan_mlx", R"({"variant":"1.8b-4bit"})")), "null");
  EXPECT_EQ(said(call("hunyuan_mlx_loaded")), R"("1.8b-4bit")");
  // `first` still owns the old translator, so its address cannot be reused and a different pointer
  // really means a different object.
  EXPECT_NE((*st.hunyuan.lock()).shared(), first);
  // The load must have let go of the GPU lock by the time it answers; it is returned at once
  // because the later loads need it.
  EXPECT_TRUE(st.mlx_lock->try_lock());
  st.mlx_lock->unlock();

  // A failed switch empties the slot and forgets the id, so the next call loads again.
  fs::remove_all(data() / "hunyuan-mlx");
  EXPECT_TRUE(said(call("load_hunyuan_mlx")).starts_with("error: "));
  EXPECT_TRUE((*st.hunyuan.lock()).empty());
  EXPECT_EQ(said(call("hunyuan_mlx_loaded")), "null");
}

TEST_F(LoadsTest, GemmaLoadsOnEveryCall) {
  auto missing = said(call("load_gemma_mlx"));
  EXPECT_TRUE(missing.starts_with("error: Model not found: ")) << missing;
  copy_dir(fixtures() / "gemma", data() / "translategemma-mlx");
  // The command loads the real architecture, which the tiny model is not.
  auto shape = said(call("load_gemma_mlx"));
  EXPECT_TRUE(shape.starts_with("error: ")) << shape;
  EXPECT_TRUE((*st.gemma.lock()).empty());

  auto tiny = mlx_fixtures::tiny_gemma();
  tiny.max_new = 8;  // a short warm-up
  // Called directly because the command has no way to pass the tiny configuration.
  ASSERT_TRUE(models::load_gemma_mlx(app, st, tiny));
  auto first = (*st.gemma.lock()).shared();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->plain_prefix().has_value()) << "warmed up with the plain prompt";
  EXPECT_TRUE(st.mlx_lock->try_lock());
  st.mlx_lock->unlock();
  ASSERT_TRUE(models::load_gemma_mlx(app, st, tiny));
  EXPECT_NE((*st.gemma.lock()).shared(), first) << "loaded again";

  // The weights stay and only the tokenizer goes. Unlike a failed Hunyuan switch, which empties
  // its slot, a failed Gemma load must leave the old translator in place.
  fs::remove(data() / "translategemma-mlx" / "tokenizer.json");
  auto second = (*st.gemma.lock()).shared();
  auto gone = models::load_gemma_mlx(app, st, tiny);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("Tokenizer not found: ")) << gone.error();
  EXPECT_EQ((*st.gemma.lock()).shared(), second) << "a failed load keeps the translator";
}

TEST_F(LoadsTest, KokoroLoadsOnceAndShowsItsVoices) {
  EXPECT_EQ(said(call("kokoro_tts_voices")), "error: Kokoro-TTS model not loaded");
  copy_dir(fixtures() / "kokoro", data() / "kokoro-tts");
  EXPECT_EQ(said(call("kokoro_tts_exists")), "true");
  EXPECT_EQ(said(call("load_kokoro_tts")), "null");
  auto first = (*st.kokoro.lock()).shared();
  ASSERT_TRUE(first);
  EXPECT_EQ(said(call("load_kokoro_tts")), "null");
  EXPECT_EQ((*st.kokoro.lock()).shared(), first);

  auto voices = call("kokoro_tts_voices").json;
  auto list = kokoro_tts::KokoroTts::voice_list();
  // Both sizes are asserted before the loop, so indexing `voices` by the length of `list` stays in
  // range.
  ASSERT_EQ(voices.size(), 14u);
  ASSERT_EQ(list.size(), 14u);
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(voices[i], Json::array({list[i].first, list[i].second}));
}

TEST_F(LoadsTest, AlignerAndEncoderReloadOnEveryCall) {
  struct Case {
    const char* command;
    fs::path fixture, dir;
    // Reads the slot anew on each call. The cast to void lets one loop compare engines of two
    // types, and the pointer still shares ownership, so `first` stays alive while it is compared
    // with `second`.
    std::function<std::shared_ptr<void>()> engine;
  };
  const std::vector<Case> cases = {
      {"load_ctc_aligner", fs::path(PARLAVO_CTC_FIXTURES) / "masked", data() / "ctc-forced-aligner",
       [&] { return std::static_pointer_cast<void>((*st.ctc_aligner.lock()).shared()); }},
      {"load_validation_model", fs::path(PARLAVO_ENCODER_FIXTURES) / "val_quantized",
       data() / "paraphrase-multilingual-minilm",
       [&] { return std::static_pointer_cast<void>((*st.validation.lock()).shared()); }},
  };
  for (const auto& c : cases) {
    auto missing = said(call(c.command));
    EXPECT_TRUE(missing.starts_with("error: ")) << missing;
    copy_dir(c.fixture, c.dir);
    EXPECT_EQ(said(call(c.command)), "null") << c.command;
    auto first = c.engine();
    ASSERT_TRUE(first) << c.command;
    EXPECT_EQ(said(call(c.command)), "null") << c.command;
    auto second = c.engine();
    EXPECT_NE(second, first) << c.command;
    fs::remove_all(c.dir);
    EXPECT_TRUE(said(call(c.command)).starts_with("error: ")) << c.command;
    EXPECT_EQ(c.engine(), second) << c.command << ": a failed load keeps the engine";
  }
}

TEST_F(LoadsTest, GgufModelAndItsStatus) {
  std::string gone = (home.path / "none.gguf").string();
  EXPECT_EQ(said(call("load_model", Json{{"path", gone}}.dump())), "error: Model file not found: " + gone);
  // The status holds the bare message; the "error: " in front of the answer above is added by
  // said().
  EXPECT_EQ(said(call("get_model_status")), Json({{"type", "error"}, {"message", "Model file not found: " + gone}}).dump());

  std::string tiny = PARLAVO_TINY_GGUF_DIR "/tiny.gguf";
  EXPECT_EQ(said(call("load_model", Json{{"path", tiny}}.dump())), "null");
  EXPECT_EQ(said(call("get_model_status")), R"({"type":"loaded"})");
  auto model = (*st.model.lock()).shared();
  ASSERT_TRUE(model);
  EXPECT_EQ(model->n_ctx(), 4096u);

  fs::path junk = home.path / "junk.gguf";
  write_file(junk, "not a model");
  auto failed = call("load_model", Json{{"path", junk.string()}}.dump());
  ASSERT_EQ(failed.kind, host::Answer::Kind::Error);
  // The status reports the last attempt, not the slot: it turns to error while the earlier model
  // is still loaded.
  EXPECT_EQ(said(call("get_model_status")), Json({{"type", "error"}, {"message", failed.error}}).dump());
  EXPECT_EQ((*st.model.lock()).shared(), model) << "the previous model keeps serving";
}

// The at-once loads run their slow part off the main thread: other at-once
// commands are answered meanwhile, and the load's answer comes when it is done.
TEST_F(LoadsTest, AtOnceLoadDoesNotHoldUpTheMainThread) {
  copy_dir(fs::path(PARLAVO_ENCODER_FIXTURES) / "val_quantized", data() / "paraphrase-multilingual-minilm");
  // The loop gets its own thread because this one has to send commands and wait for them; nothing
  // is sent until the loop reports that it runs.
  std::thread main([this] { app.main_loop().run(); });
  while (!app.main_loop().running()) std::this_thread::yield();

  // An optional, so the guard can be dropped in mid-test.
  std::optional<util::Slot<validation::SentenceEncoder>::Guard> held(*st.validation.lock());  // the store must wait
  auto load = dispatch_send(d, app, "load_validation_model", Json::object());
  ASSERT_TRUE(load);
  auto quick = dispatch_send(d, app, "validation_model_exists", Json::object());
  ASSERT_TRUE(quick);
  // Sixty seconds is only an upper limit, as wait_for returns once the answer is there. The 200 ms
  // below are always spent in full, since the load cannot store its engine while `held` lives.
  EXPECT_EQ(quick->wait_for(std::chrono::seconds(60)), std::future_status::ready) << "answered while the load waits";
  EXPECT_EQ(load->wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Must come before load->get(), which would otherwise wait forever for a slot this thread holds.
  held.reset();
  EXPECT_EQ(said(quick->get()), "true");
  EXPECT_EQ(said(load->get()), "null");
  EXPECT_TRUE((*st.validation.lock()).shared());

  app.main_loop().stop();
  main.join();
}

TEST_F(LoadsTest, SupertonicLoadsOnceWithItsWarmUp) {
  auto missing = said(call("load_supertonic"));
  EXPECT_TRUE(missing.starts_with("error: ")) << missing;
  EXPECT_TRUE((*st.supertonic.lock()).empty());
  run("/usr/bin/python3 " PARLAVO_SOURCE_DIR "/scripts/supertonic_fixtures.py tiny " + (data() / "supertonic-3").string());
  EXPECT_EQ(said(call("supertonic_exists")), "true");
  EXPECT_EQ(said(call("load_supertonic")), "null");
  auto first = (*st.supertonic.lock()).shared();
  ASSERT_TRUE(first);
  EXPECT_EQ(said(call("load_supertonic")), "null");
  EXPECT_EQ((*st.supertonic.lock()).shared(), first) << "a loaded engine answers at once";
}

// Sizes in tts.json past what a model has are refused by name before the
// warm-up would size its work by them.
TEST_F(LoadsTest, SupertonicRefusesHostileSizes) {
  run("/usr/bin/python3 " PARLAVO_SOURCE_DIR "/scripts/supertonic_fixtures.py tiny " + (data() / "supertonic-3").string());
  // `ae` and `ttl` are the insides of two JSON objects. The first case becomes
  // {"ae":{"sample_rate":0,"base_chunk_size":2},"ttl":{"chunk_compress_factor":2,"latent_dim":2}}.
  // The last case keeps its sample rate in range at 1024, so that the check of latent_dim is
  // reached.
  struct Case {
    const char* ae;
    const char* ttl;
    const char* error;
  } cases[] = {
      {R"("sample_rate":0,"base_chunk_size":2)", R"("chunk_compress_factor":2,"latent_dim":2)",
       "error: tts.json: /ae/sample_rate 0 out of range (1000 to 192000)"},
      {R"("sample_rate":4294967295,"base_chunk_size":2)", R"("chunk_compress_factor":2,"latent_dim":2)",
       "error: tts.json: /ae/sample_rate 4294967295 out of range (1000 to 192000)"},
      {R"("sample_rate":1024,"base_chunk_size":2)", R"("chunk_compress_factor":2,"latent_dim":4000000000)",
       "error: tts.json: /ttl/latent_dim 4000000000 out of range (1 to 1024)"},
  };
  for (const auto& c : cases) {
    (void)(*st.supertonic.lock()).take();  // an engine stored by a broken load would answer every later one
    // Replaces just this file in a complete tiny model, so the sizes are the only thing wrong with
    // it.
    write_file(data() / "supertonic-3" / "onnx" / "tts.json",
               std::string(R"({"ae":{)") + c.ae + R"(},"ttl":{)" + c.ttl + "}}");
    EXPECT_EQ(said(call("load_supertonic")), c.error);
    EXPECT_TRUE((*st.supertonic.lock()).empty()) << c.error;
  }
}

// A warm-up that fails shows an engine that cannot run: reported, not stored.
TEST_F(LoadsTest, FailedWarmUpIsReportedAndNothingStored) {
  run("/usr/bin/python3 " PARLAVO_SOURCE_DIR "/scripts/supertonic_fixtures.py tiny " + (data() / "supertonic-3").string());
  fs::remove(data() / "supertonic-3" / "voice_styles" / "F1.json");  // the warm-up's voice
  auto r = said(call("load_supertonic"));
  EXPECT_TRUE(r.starts_with("error: ")) << r;
  EXPECT_TRUE((*st.supertonic.lock()).empty());
}

// An engine that throws inside its slot leaves it poisoned; loading a fresh
// engine replaces that state and the new one serves.
TEST_F(LoadsTest, LoadRecoversASlotWhoseHolderThrew) {
  auto tok = tokenizer::Tokenizer::from_file(fixtures() / "hy7b" / "tokenizer.json");
  ASSERT_TRUE(tok) << tok.error();
  auto cfg = hunyuan_mlx::Cfg::from_json(*util::parse_json(R"({"num_hidden_layers":2})"), nullptr, false);
  // Takes a real tokenizer but a forward function that throws, so the failure comes from inside
  // translate_ctx while the slot's guard is held.
  std::shared_ptr<hunyuan_mlx::HunyuanMlxTranslator> throwing = hunyuan_mlx::HunyuanMlxTranslator::with_forward(
      std::move(*tok), cfg, [](auto, hunyuan_mlx::KvCache&, int64_t) -> Result<uint32_t> {
        throw std::runtime_error("device lost");
      });
  st.hunyuan.lock_even_poisoned().put(throwing);
  const auto always = [](const std::string&) { return true; };
  try {
    // The guard has to live inside the try block: it is destroyed as the exception passes, and
    // that is what poisons the slot.
    auto g = st.hunyuan.lock();
    ASSERT_TRUE(g);
    (void)(*g)->translate_ctx("Hi.", "Vietnamese", "general", prompts::MtContext::none(), always);
    FAIL() << "the engine did not throw";
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(st.hunyuan.poisoned());
  // With no id recorded, the load cannot answer that the variant is already there and has to build
  // a new translator.
  st.hunyuan_variant.set(std::nullopt);

  copy_dir(fixtures() / "hy7b", data() / "hunyuan-mlx");
  EXPECT_EQ(said(call("load_hunyuan_mlx")), "null");
  // A plain lock() reports an error on a poisoned slot, so getting a guard here shows that the
  // load cleared that state.
  auto g = st.hunyuan.lock();
  ASSERT_TRUE(g) << g.error();
  EXPECT_NE(g->shared(), throwing);
  auto r = (*g)->translate_ctx("Hi.", "Vietnamese", "general", prompts::MtContext::none(), always);
  EXPECT_TRUE(r) << r.error();
}
