// Text generation (limits, event throttling, cancels by request id) on the
// tiny GGUF model, and the task history file.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "assistant/agent_tasks.h"
#include "runtimes/llama_fixture.h"
#include "test_support.h"
#include "util/files.h"
#include "util/text.h"

using util::Json;

namespace {

// Collects the events of one generation. The generating thread appends while the test thread
// polls, so both sides take the mutex. The callback from `emit` points back at this object, which
// must therefore outlive the generation.
struct Events {
  std::mutex m;
  std::vector<Json> list;
  agent::TokenSink::Emit emit() {
    return [this](const Json& j) {
      std::lock_guard lk(m);
      list.push_back(j);
    };
  }
  // Returns a snapshot, so callers can look through it without holding the lock while more events
  // arrive.
  std::vector<Json> copy() {
    std::lock_guard lk(m);
    return list;
  }
};

// Loads a separate engine on each call. Tests that need two generations to run side by side call
// it twice, because generations on one slot wait for each other.
util::Slot<inference::LlamaInference> tiny_slot() {
  util::Slot<inference::LlamaInference> slot;
  slot.lock_even_poisoned().put(tiny::load());
  return slot;
}

// Chooses no writer, so the first slot passed to `generate` does the work. Tests for the writer
// set `req.writer` afterwards.
agent::GenRequest request(uint64_t id, uint64_t max_tokens) {
  return {id, "You write.", "Write something.", std::nullopt, max_tokens, 0.8};
}

}  // namespace

TEST(AgentGenerate, TokenLimits) {
  struct Case { std::optional<uint64_t> given; uint32_t limit; };
  // A missing limit becomes 700, and a given one is held between 16 and 4000: 5 is raised to 16,
  // and 100000 is lowered to 4000.
  for (auto c : std::vector<Case>{{std::nullopt, 700}, {5, 16}, {16, 16}, {100000, 4000}, {4000, 4000}, {900, 900}})
    EXPECT_EQ(agent::token_limit(c.given), c.limit) << (c.given ? *c.given : 0);
}

TEST(AgentGenerate, EventsAtMostEvery50ms) {
  auto t = std::chrono::steady_clock::now();
  Events ev;
  // The clock is passed in and reads `t` by reference, so the test moves time forward by changing
  // `t` and does not have to sleep.
  agent::TokenSink sink(7, ev.emit(), [&] { return t; });
  sink("a");  // the first call always sends
  t += std::chrono::milliseconds(10);
  sink("ab");
  t += std::chrono::milliseconds(45);
  // 10 + 45 = 55 ms have passed since the last event that was sent, so this one goes out. The
  // skipped "ab" is no loss, because each event carries the whole text so far.
  sink("abc");
  auto got = ev.copy();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(util::dump_json(got[0]), R"({"id":7,"text":"a"})");
  EXPECT_EQ(util::dump_json(got[1]), R"({"id":7,"text":"abc"})");
}

TEST(AgentGenerate, WithoutAModel) {
  Events ev;
  util::Slot<inference::LlamaInference> empty;
  // The flag is registered before the generation and released after it, with the same id and flag
  // each time.
  auto flag = agent::cancel_register(1);
  auto r = agent::generate(request(1, 20), empty, empty, ev.emit(), flag);
  agent::cancel_release(1, flag);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "model-not-loaded");
  // The failure is reported through the result alone; no event is sent for it.
  EXPECT_TRUE(ev.copy().empty());
}

TEST(AgentGenerate, FinalEventCarriesTheWholeText) {
  auto slot = tiny_slot();
  agent::cancel(std::nullopt);  // nothing runs: no effect on what follows
  Events ev;
  auto flag = agent::cancel_register(5);
  auto r = agent::generate(request(5, 40), slot, slot, ev.emit(), flag);
  agent::cancel_release(5, flag);
  ASSERT_TRUE(r) << r.error();
  // The returned text is already trimmed, and the final event below has to match it exactly.
  EXPECT_EQ(*r, std::string(util::trim(*r)));
  auto got = ev.copy();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.back(), (Json{{"id", 5}, {"text", *r}, {"done", true}}));
  // Just the last event may carry `done`, since that is how a listener can tell that the text is
  // complete.
  for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_FALSE(got[i].contains("done"));
}

TEST(AgentGenerate, CancelStopsOnlyItsOwnRequest) {
  auto slot = tiny_slot();
  Events a_ev, b_ev;
  // Both are registered before either starts, so that cancelling id 2 finds its flag even while B
  // is still waiting for the model.
  auto a_flag = agent::cancel_register(1);
  auto b_flag = agent::cancel_register(2);
  auto a = std::async(std::launch::async, [&] { return agent::generate(request(1, 300), slot, slot, a_ev.emit(), a_flag); });
  // Once A streams, B waits for the model behind it; cancel B alone.
  for (int i = 0; i < 2000 && a_ev.copy().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The wait above gives up after 2000 rounds of 5 ms, about 10 seconds, so a stuck generation
  // fails here and does not hang the test.
  ASSERT_FALSE(a_ev.copy().empty());
  auto b = std::async(std::launch::async, [&] { return agent::generate(request(2, 300), slot, slot, b_ev.emit(), b_flag); });
  agent::cancel(2);
  auto ra = a.get();
  auto rb = b.get();
  agent::cancel_release(1, a_flag);
  agent::cancel_release(2, b_flag);
  ASSERT_TRUE(ra) << ra.error();
  EXPECT_EQ(a_ev.copy().back()["done"], true);
  ASSERT_FALSE(rb);
  // B ends as cancelled although A kept the model and ran to its end.
  EXPECT_EQ(rb.error(), "Cancelled");
  for (const auto& e : b_ev.copy()) EXPECT_FALSE(e.contains("done"));

  // Cancelled while running: no final event either.
  Events c_ev;
  auto c_flag = agent::cancel_register(3);
  // The high limit of 4000 tokens leaves time to cancel after the first event has been seen.
  auto c = std::async(std::launch::async, [&] { return agent::generate(request(3, 4000), slot, slot, c_ev.emit(), c_flag); });
  for (int i = 0; i < 2000 && c_ev.copy().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  agent::cancel(3);
  auto rc = c.get();
  agent::cancel_release(3, c_flag);
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error(), "Cancelled");
  // Partial text did arrive before the cancel, so the missing `done` is not simply due to an empty
  // list.
  ASSERT_FALSE(c_ev.copy().empty());
  EXPECT_FALSE(c_ev.copy().back().contains("done"));
}

TEST(AgentGenerate, TheChosenWriterWritesInsteadOfTheModel) {
  util::Slot<inference::LlamaInference> empty;
  auto writer = tiny_slot();
  auto req = request(8, 40);
  req.writer = llm::WriterSel{};  // the local writer model
  Events ev;
  auto flag = agent::cancel_register(8);
  // The assistant slot is empty, so success shows that the text came from the writer slot.
  auto r = agent::generate(req, empty, writer, ev.emit(), flag);
  agent::cancel_release(8, flag);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->empty());
  auto got = ev.copy();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), (Json{{"id", 8}, {"text", *r}, {"done", true}}));

  // The writer's own error, not the assistant model's.
  auto missing = agent::generate(req, writer, empty, ev.emit(), agent::cancel_register(9));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The writing model isn't loaded");
}

TEST(AgentGenerate, CancelWithoutAnIdStopsEveryGeneration) {
  auto model = tiny_slot();
  auto writer = tiny_slot();  // a second engine: both run at once
  Events a_ev, b_ev;
  auto a_flag = agent::cancel_register(11);
  auto b_flag = agent::cancel_register(12);
  auto b_req = request(12, 4000);
  b_req.writer = llm::WriterSel{};
  auto a = std::async(std::launch::async, [&] { return agent::generate(request(11, 4000), model, writer, a_ev.emit(), a_flag); });
  auto b = std::async(std::launch::async, [&] { return agent::generate(b_req, model, writer, b_ev.emit(), b_flag); });
  // Waits until both have streamed something, so the cancel reaches two generations that are
  // already running.
  for (int i = 0; i < 2000 && (a_ev.copy().empty() || b_ev.copy().empty()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(a_ev.copy().empty());
  ASSERT_FALSE(b_ev.copy().empty());
  agent::cancel(std::nullopt);
  auto ra = a.get();
  auto rb = b.get();
  agent::cancel_release(11, a_flag);
  agent::cancel_release(12, b_flag);
  ASSERT_FALSE(ra);
  EXPECT_EQ(ra.error(), "Cancelled");
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error(), "Cancelled");
  // A generation that starts afterwards is not stopped by it.
  auto c_flag = agent::cancel_register(13);
  auto rc = agent::generate(request(13, 20), model, writer, a_ev.emit(), c_flag);
  agent::cancel_release(13, c_flag);
  EXPECT_TRUE(rc) << rc.error();
}

TEST(AgentHistory, RecordReplaceAndLimits) {
  TempDir dir;
  auto file = dir.path / "agent_tasks.json";
  agent::Task t;
  t.request = "dịch câu này";
  t.tool = "translate";
  t.status = "pending";
  auto a = agent::record_at(file, t);
  auto b = agent::record_at(file, t);
  ASSERT_TRUE(a && b);
  // Tasks recorded without an id each get a new one, even when their contents are the same.
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->id[0], 't');
  // The time is filled in as milliseconds since the epoch; a value in seconds would be far below
  // this bound.
  EXPECT_GT(a->ts, 1700000000000u);

  // Keeps the id of the first record, which makes the next call replace that entry and not add
  // another.
  agent::Task done = *a;
  done.status = "done";
  std::string s401;
  for (int i = 0; i < 401; ++i) s401 += "ệ";
  done.summary = s401;
  done.ts = 0;  // filled again only when missing
  auto replaced = agent::record_at(file, done);
  ASSERT_TRUE(replaced);
  // The summary limit counts characters and not bytes: 401 go in and 400 remain, with no letter
  // cut in half.
  EXPECT_EQ(util::char_count(replaced->summary), 400u);
  auto list = agent::history_at(file, std::nullopt);
  ASSERT_EQ(list.size(), 2u);
  // The history is returned newest first, so the last element is the oldest.
  EXPECT_EQ(list[1].id, a->id);  // kept its place: still the oldest
  EXPECT_EQ(list[1].status, "done");

  agent::Task fixed;
  fixed.ts = 42;
  fixed.id = "x";
  ASSERT_EQ(agent::record_at(file, fixed)->ts, 42u);

  // Two tasks from the start, the one called "x" and these 297 make 300, exactly the most that is
  // kept.
  for (int i = 0; i < 297; ++i) {  // 300 in all
    agent::Task n;
    n.id = fmt::format("n{}", i);
    ASSERT_TRUE(agent::record_at(file, n));
  }
  EXPECT_EQ(agent::history_at(file, 1000).size(), 300u);
  EXPECT_EQ(agent::history_at(file, 1000).back().id, a->id);
  fixed.summary = "again";
  ASSERT_TRUE(agent::record_at(file, fixed));  // a replacement drops nothing
  EXPECT_EQ(agent::history_at(file, 1000).back().id, a->id);
  agent::Task n301;
  n301.id = "n301";
  ASSERT_TRUE(agent::record_at(file, n301));  // the 301st drops the oldest
  auto all = agent::history_at(file, 1000);
  ASSERT_EQ(all.size(), 300u);
  EXPECT_EQ(all.front().id, "n301");
  // `a` was the oldest and has gone, which leaves `b` at the end.
  EXPECT_EQ(all.back().id, b->id);
  // Without a limit from the caller 100 entries are returned, though the file holds 300.
  EXPECT_EQ(agent::history_at(file, std::nullopt).size(), 100u);
  EXPECT_TRUE(agent::history_at(file, 0).empty());
  EXPECT_EQ(util::parse_json(util::read_file(file).value())->size(), 300u);

  // Forgetting an unknown id succeeds and changes nothing.
  ASSERT_TRUE(agent::forget_at(file, std::string("nothing")));
  EXPECT_EQ(agent::history_at(file, 1000).size(), 300u);
  ASSERT_TRUE(agent::forget_at(file, std::string("n301")));
  EXPECT_EQ(agent::history_at(file, 1000).size(), 299u);
  ASSERT_TRUE(agent::forget_at(file, std::nullopt));
  // Without an id everything is removed, and the file stays as an empty array.
  EXPECT_EQ(util::read_file(file).value(), "[]");
}

TEST(AgentHistory, FileForms) {
  TempDir dir;
  auto file = dir.path / "agent_tasks.json";
  // A task may also be stored as an array, with its fields read by position in the same order as
  // the keys of the object form.
  util::write_atomic(file, R"([["t1",5,"r","reply",{"a":1},"done","s","buddy","model",12]])");
  auto list = agent::history_at(file, std::nullopt);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(util::dump_json(agent::to_json(list[0])),
            R"({"id":"t1","ts":5,"request":"r","tool":"reply","args":{"a":1},"status":"done","summary":"s","origin":"buddy","via":"model","ms":12})");

  // One invalid element: the history reads as empty and the file is kept aside.
  const char* bad = R"([{"id":"a","ms":-1}])";
  // `ms` cannot be negative, and this one bad value makes the whole file unreadable as a history.
  util::write_atomic(file, bad);
  EXPECT_TRUE(agent::history_at(file, std::nullopt).empty());
  agent::Task t;
  ASSERT_TRUE(agent::record_at(file, t));
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path))
    if (e.path().filename().string().starts_with("agent_tasks.json.bad-")) {
      ++aside;
      EXPECT_EQ(util::read_file(e.path()).value(), bad);
    }
  // Exactly one copy is set aside, although the file was first read and then recorded to.
  EXPECT_EQ(aside, 1);
  // A fractional time is refused and not rounded.
  EXPECT_FALSE(agent::Task::from_json(Json::parse(R"({"ts":1.5})")));
}

// A file as this version writes it reads back whole and is written again
// byte for byte.
TEST(AgentHistory, TodaysFileReadsBackAndIsWrittenTheSame) {
  // Covers the delicate forms: accented text, a nested object, null arguments and empty strings.
  // Key order and spacing matter too, because the result is compared byte for byte.
  const std::string kFile =
      R"([{"id":"t18c","ts":1760000000123,"request":"nhắc tôi","tool":"reminder_add","args":{"when":"5m","text":"x"},)"
      R"("status":"done","summary":"ok","origin":"buddy","via":"rules","ms":40},)"
      R"({"id":"t18d","ts":1,"request":"","tool":"reply","args":null,"status":"error","summary":"","origin":"",)"
      R"("via":"model","ms":0}])";
  TempDir dir;
  auto file = dir.path / "agent_tasks.json";
  util::write_atomic(file, kFile).value();
  auto list = agent::load_tasks(file);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ts, 1760000000123u);
  EXPECT_EQ(list[0].request, "nhắc tôi");
  EXPECT_EQ(list[0].args["when"], "5m");
  EXPECT_EQ(list[0].via, "rules");
  EXPECT_EQ(list[0].ms, 40u);
  EXPECT_TRUE(list[1].args.is_null());
  // Saved directly and not through `record_at`, which would add or replace an entry and so change
  // the contents.
  ASSERT_TRUE(agent::save_tasks(file, list));
  EXPECT_EQ(util::read_file(file).value(), kFile);
}
