// The live translation thread over Hy-MT2 with a scripted model: partial
// translations stream, and superseded work stops in the middle of decoding.
#include <gtest/gtest.h>

#include <condition_variable>

#include "../translate/mlx_fixtures.h"
#include "live/live_translate.h"
#include "live_support.h"
#include "translate/mlx_pending.h"
#include "translate/hunyuan_mlx.h"
#include "util/json.h"

using namespace live_translate;
using namespace std::chrono_literals;
using hunyuan_mlx::Cfg;
using hunyuan_mlx::HunyuanMlxTranslator;
using hunyuan_mlx::KvCache;

namespace {

constexpr uint32_t kStop = 400;

// Answers each prompt with the same ids, one per step; the step that would
// give the fifth id waits at a latch the test opens.
struct Latched {
  std::vector<uint32_t> out;
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  bool waiting = false;
  size_t next = 0;
  size_t prompts = 0;

  Result<uint32_t> step(std::span<const uint32_t> ids) {
    std::unique_lock lk(m);
    if (ids.size() > 1) {
      next = 0;
      ++prompts;
    }
    if (next == 4 && !open) {
      waiting = true;
      cv.notify_all();
      cv.wait(lk, [&] { return open; });
      waiting = false;
    }
    return next < out.size() ? out[next++] : kStop;
  }
  void release() {
    std::lock_guard lk(m);
    open = true;
    cv.notify_all();
  }
  bool wait_held() {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 10s, [&] { return waiting; });
  }
};

class LiveHunyuan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tensor::Device::shared().set_threads(1);
    dir_ = new TempDir;
    mlx_fixtures::make(dir_->path / "hy", "hunyuan --bits 8 --group 64 --shards 1 --seed 3");
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    auto tok = tokenizer::Tokenizer::from_file(dir_->path / "hy" / "tokenizer.json");
    ASSERT_TRUE(tok) << tok.error();
    Cfg cfg = Cfg::from_json(*util::parse_json(R"({"num_hidden_layers":2,"eos_token_id":400})"), nullptr, false);
    auto script = script_;
    auto tr = HunyuanMlxTranslator::with_forward(std::move(*tok), cfg, [script](auto ids, KvCache&, int64_t) {
      return script->step(ids);
    });
    script_->out = tr->tokenizer().encode("xin chao cac ban hom nay chung ta di cho", false)->ids;
    ASSERT_GE(script_->out.size(), 9u);
    slot_.lock()->put(std::shared_ptr<HunyuanMlxTranslator>(std::move(tr)));
  }

  static TempDir* dir_;
  std::shared_ptr<Latched> script_ = std::make_shared<Latched>();
  util::Slot<HunyuanMlxTranslator> slot_;
};
TempDir* LiveHunyuan::dir_ = nullptr;

}  // namespace

TEST_F(LiveHunyuan, CancelledSpeculativeStopsMidDecodeAndTheFinalRuns) {
  live_test::Translations ev;
  auto q = std::make_shared<Queue>();
  auto th = spawn(q, slot_, std::make_shared<std::mutex>(), {"Vietnamese", "general", "English"}, ev.sink());
  ASSERT_TRUE(th);
  q->push({"Hello everyone, today we go", std::nullopt, 5, true, false});
  ASSERT_TRUE(script_->wait_held());
  // Held in the middle of decoding: counted as a pending MLX translation,
  // and its first partial translation is out.
  EXPECT_EQ(live::MLX_TRANSLATIONS_PENDING.load(), 1u);
  auto early = ev.snapshot();
  ASSERT_EQ(early.size(), 1u);
  EXPECT_TRUE(early[0].partial);
  EXPECT_TRUE(early[0].provisional);
  EXPECT_EQ(early[0].id, 5u);
  EXPECT_FALSE(early[0].text.empty());

  q->cancel(5);  // speech resumed
  script_->release();
  for (int i = 0; i < 500 && live::MLX_TRANSLATIONS_PENDING.load() != 0; ++i) std::this_thread::sleep_for(2ms);
  // Stopped at the next callback: four more ids, not the whole answer.
  EXPECT_LT(script_->next, script_->out.size());

  q->push({"Hello everyone, today we go", std::nullopt, 5, false, false});
  q->close();
  th->join();
  EXPECT_EQ(live::MLX_TRANSLATIONS_PENDING.load(), 0u);
  auto finished = ev.finished();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_FALSE(finished[0].provisional);
  EXPECT_EQ(finished[0].text, "xin chao cac ban hom nay chung ta di cho");
  EXPECT_FALSE(finished[0].error);
}

TEST_F(LiveHunyuan, EmptySlotAnswersItsErrorPerLine) {
  slot_.lock()->take();
  script_->release();
  live_test::Translations ev;
  Queue q;
  q.push({"Hello.", std::nullopt, 1, false, false});
  q.close();
  run(q, slot_, nullptr, {"Vietnamese", "general", "English"}, ev.sink());
  auto e = ev.snapshot();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0], (TranslationEvent{1, "Hello.", "", false, false, "Hy-MT2 is not loaded"}));
}
