/*
 * Checks when idle models are dropped from their slots, first on one slot with made-up times, then
 * through whole passes over the application's model, writer and embedder slots. A slot is freed
 * when its engine's last use lies at least the limit back and nobody holds its lock. The passes
 * take the current time as an argument, so no test has to sleep. The limit comes from
 * PARLAVO_IDLE_UNLOAD_SECS or from the stored LIMIT_SECS, both shared by the whole process, so the
 * last test puts them back.
 */
#include "app/idle_unload.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <future>
#include <thread>

#include "app_support.h"
#include "runtimes/embedder.h"
#include "runtimes/inference.h"

namespace {

// Reports a fixed last use, so a case can set the idle time to the second.
struct FakeEngine {
  uint64_t used;
  uint64_t last_used() const { return used; }
};

// Holds a slot's lock on another thread until released, as a running
// generation would.
template <class E>
struct Busy {
  std::promise<void> held, release;
  std::thread th;
  explicit Busy(const util::Slot<E>& slot) {
    // The slot is captured by value; the copy still locks the same engine, which is what makes the
    // original busy.
    th = std::thread([this, slot] {
      auto g = slot.lock();
      held.set_value();
      release.get_future().wait();
    });
    // Returns only once the other thread has the lock; otherwise the code under test could get
    // there first.
    held.get_future().wait();
  }
  ~Busy() {
    // Must come before join, since the thread waits for this promise before it ends.
    release.set_value();
    th.join();
  }
};

}  // namespace

TEST(IdleUnload, SlotIsFreedOnlyWhenIdleAndFree) {
  struct Case {
    const char* what;
    uint64_t last_used, now, limit;
    bool busy, freed;
  };
  // The limit is inclusive: 1900 - 1000 = 900 frees, 1899 gives 899 and does not. A last use in
  // the future counts as no idle time: 1000 - 5000 must not wrap to a huge unsigned age, yet it
  // still meets a limit of 0.
  const Case cases[] = {
      {"idle exactly the limit", 1000, 1900, 900, false, true},
      {"one second short", 1000, 1899, 900, false, false},
      {"long idle but in use", 1000, 99999, 900, true, false},
      {"clock moved backwards", 5000, 1000, 900, false, false},
      {"limit 0 frees even a backwards clock", 5000, 1000, 0, false, true},
  };
  for (const auto& c : cases) {
    util::Slot<FakeEngine> slot;
    slot.lock()->put(std::make_shared<FakeEngine>(FakeEngine{c.last_used}));
    bool freed;
    {
      // Lives in the inner scope so that its lock is gone before the slot is read back below.
      std::optional<Busy<FakeEngine>> busy;
      if (c.busy) busy.emplace(slot);
      freed = idle_unload::unload_if_idle(slot, c.limit, c.now);
    }
    EXPECT_EQ(freed, c.freed) << c.what;
    EXPECT_EQ(slot.lock()->empty(), c.freed) << c.what;
  }
  // Nothing to free is reported as false, even with a limit of 0.
  util::Slot<FakeEngine> empty;
  EXPECT_FALSE(idle_unload::unload_if_idle(empty, 0, 1));
}

TEST(IdleUnload, EnvironmentLimitParsing) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  };
  // One leading plus and then digits only, over the full 64-bit range; one above UINT64_MAX is
  // refused, not wrapped or clamped.
  const Case cases[] = {
      {"0", 0}, {"+45", 45}, {"18446744073709551615", UINT64_MAX}, {"", std::nullopt}, {"+", std::nullopt},
      {"-5", std::nullopt}, {" 5", std::nullopt}, {"5 ", std::nullopt}, {"5m", std::nullopt}, {"++5", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(idle_unload::parse_u64(c.text), c.value) << '"' << c.text << '"';
}

TEST(IdleUnload, PassesFreeIdleModelsAndTellTheWindows) {
  AppFixture f;
  auto& st = f.app.state<state::AppState>();
  auto load = [&](const util::Slot<inference::LlamaInference>& slot) {
    auto e = inference::LlamaInference::load_with_ctx(PARLAVO_TINY_GGUF_DIR "/tiny.gguf", st.llama_backend, 4096);
    ASSERT_TRUE(e) << e.error();
    slot.lock()->put(*e);
  };
  load(st.model);
  load(st.writer);
  // Loads may straddle a second: "kept" is checked against the earliest
  // last use, "freed" against the latest.
  auto times = [&](std::initializer_list<uint64_t> l) { return std::pair{std::min(l), std::max(l)}; };
  // With last uses at 1000 and 1001, first + 899 is 1899, when neither has been idle for 900 s,
  // and last + 900 is 1901, when both have.
  auto [first, last] = times({st.model.lock()->get()->last_used(), st.writer.lock()->get()->last_used()});
  std::vector<std::string> events;
  f.app.listen_any("models-idle-unloaded", [&](const std::string& p) { events.push_back(p); });
  ::unsetenv("PARLAVO_IDLE_UNLOAD_SECS");

  EXPECT_TRUE(idle_unload::tick(f.app, st, first + 899).empty());
  EXPECT_TRUE(events.empty()) << "a pass that frees nothing says nothing";
  {
    Busy<inference::LlamaInference> busy(st.writer);
    // Both are old enough, but the writer is locked, so the pass skips it and frees only st.model,
    // reported as "buddy".
    EXPECT_EQ(idle_unload::tick(f.app, st, last + 900), std::vector<std::string>{"buddy"});
  }
  EXPECT_FALSE(st.writer.lock()->empty()) << "in use, so kept for the next pass";
  EXPECT_EQ(idle_unload::tick(f.app, st, last + 900), std::vector<std::string>{"writer"});
  EXPECT_EQ(events, (std::vector<std::string>{R"(["buddy"])", R"(["writer"])"}));

  // Minutes 0 turns it off, whatever the environment says; 5 turns it on at 300 s.
  load(st.model);
  load(st.writer);
  // An embedder built on a fixed function needs no model file; its slot is reported as "search".
  st.embedder.lock()->put(std::make_shared<embedder::Embedder>(
      [](std::string_view) -> Result<std::vector<float>> { return std::vector<float>{1, 0}; }));
  // The models were loaded anew, so the earlier times no longer apply.
  std::tie(first, last) = times({st.model.lock()->get()->last_used(), st.writer.lock()->get()->last_used(),
                                 st.embedder.lock()->get()->last_used()});
  ::setenv("PARLAVO_IDLE_UNLOAD_SECS", "0", 1);
  EXPECT_EQ(f.call("set_idle_unload", R"({"minutes":0})")->json, nullptr);
  // The environment's 0 alone would free everything at once; the stored 0 wins and keeps it all.
  EXPECT_TRUE(idle_unload::tick(f.app, st, last + 100000).empty());
  ::setenv("PARLAVO_IDLE_UNLOAD_SECS", "12 ", 1);  // unusable: the stored limit holds
  f.call("set_idle_unload", R"({"minutes":5})");
  EXPECT_EQ(idle_unload::LIMIT_SECS.load(), 300u);
  EXPECT_TRUE(idle_unload::tick(f.app, st, first + 299).empty());
  testing::internal::CaptureStderr();
  EXPECT_EQ(idle_unload::tick(f.app, st, last + 300), (std::vector<std::string>{"buddy", "writer", "search"}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[idle-unload] freed [\"buddy\", \"writer\", \"search\"]\n");
  EXPECT_EQ(events.back(), R"(["buddy","writer","search"])");
  // Two earlier events plus this one: the passes that freed nothing added none.
  EXPECT_EQ(events.size(), 3u);

  // The environment's 0 frees at once.
  load(st.writer);
  ::setenv("PARLAVO_IDLE_UNLOAD_SECS", "+0", 1);
  // Now equals the last use, so the idle time is 0, enough only because the environment's 0
  // overrides the stored 300.
  uint64_t now = st.writer.lock()->get()->last_used();
  EXPECT_EQ(idle_unload::tick(f.app, st, now), std::vector<std::string>{"writer"});
  ::unsetenv("PARLAVO_IDLE_UNLOAD_SECS");
  idle_unload::LIMIT_SECS = 900;
}
