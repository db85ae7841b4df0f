// Tutor classification, summaries and the assistant's model slot: loads,
// switches and prewarm against a counting model factory and the tiny model.
#include <stdlib.h>

#include <fstream>

#include "assistant/buddy.h"
#include "assistant/buddy_jobs.h"
#include "assistant/buddy_model.h"
#include "assistant/buddy_summary.h"
#include "buddy_support.h"
#include "runtimes/llama_fixture.h"
#include "runtimes/llm.h"
#include "util/tasks.h"

using namespace buddy;

TEST(BuddyLesson, AnswerTable) {
  struct Case {
    const char* out;
    bool running;
    std::optional<bool> expect;
  } cases[] = {
      {"Language.", false, true}, {" LANG", false, true},   {"LAN", false, std::nullopt},
      {"OTHER", false, std::nullopt}, {"other!", true, false}, {"OTHE", true, std::nullopt},
      {"LESSON", true, std::nullopt}, {"…", true, std::nullopt}, {"LANGUAGE", true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lesson_answer(c.out, c.running), c.expect) << c.out;
}

TEST(BuddyLesson, ClassifierRunsOnSequenceTwoOnlyWhenNeeded) {
  auto model = tiny::load(4096);
  ASSERT_TRUE(model);
  {
    auto s = model->session_on(0);
    ASSERT_TRUE(s.prefill_prefix(tiny::text(120)));
  }
  auto seq = [&](unsigned n) { return model->session_on(0).cached(n); };
  auto chat_cache = seq(0);
  // A greeting has no lesson word: no model call.
  EXPECT_EQ(lesson_intent(model.get(), "hello there", false, "English"), std::nullopt);
  EXPECT_TRUE(seq(2).empty());
  // "ôn " matches at the end too, since the text is padded.
  (void)lesson_intent(model.get(), "cho mình ôn", false, "English");
  EXPECT_FALSE(seq(2).empty());
  auto after_start = seq(2);
  // A running lesson is always asked, whatever the words; the chat's cache stays.
  (void)lesson_intent(model.get(), "hello there", true, "English");
  EXPECT_NE(seq(2), after_start);
  EXPECT_EQ(seq(0), chat_cache);
}

// ---- summaries ----

TEST(BuddySummary, ThePromptsExample) {
  std::vector<ChatMsg> messages = {
      user("Khách ABC muốn 30 bộ bàn ghế."), bot("Dạ."), user("Họ cần giao trước tháng 3."),
      user("Còn cách nào khác không?"), user("Bên mình giao trong 5 ngày, viết giúp câu báo khách nhé."),
      user("Hôm nay mệt quá.")};
  auto [system, prompt] = summary_messages(messages, "Vietnamese");
  EXPECT_EQ(system, "You take notes of the facts in part of a chat, so the assistant can recall them later.");
  ASSERT_EQ(prompt.size(), 1u);
  EXPECT_TRUE(prompt[0].content.starts_with(
      "The user's messages, in order:\n1. \"Khách ABC muốn 30 bộ bàn ghế.\"\n2. \"Họ cần giao trước tháng 3.\"\n"));
  EXPECT_NE(prompt[0].content.find("5. \"Hôm nay mệt quá.\"\n\nFor each message"), std::string::npos);
  EXPECT_TRUE(prompt[0].content.ends_with("4: Công ty giao hàng trong 5 ngày.\n5: NONE"));

  std::string answer =
      "1: Khách ABC muốn 30 bộ bàn ghế.\n2: Khách ABC cần giao trước tháng 3.\n3: NONE\n"
      "4: Công ty giao hàng trong 5 ngày.\n5: NONE";
  auto facts = parse_summary(answer, source_text(messages));
  EXPECT_EQ(facts, (std::vector<std::string>{"Khách ABC muốn 30 bộ bàn ghế.", "Khách ABC cần giao trước tháng 3."}));
  EXPECT_EQ(merge_notes("", facts), "- Khách ABC muốn 30 bộ bàn ghế.\n- Khách ABC cần giao trước tháng 3.");
}

TEST(BuddySummary, CandidateRules) {
  std::string source = "Khách ABC muốn 30 bộ bàn ghế. Anh Brae ở Huế bán 12 xe đạp";
  struct Case {
    const char* answer;
    std::vector<std::string> facts;
  } cases[] = {
      {"1: Khách ABC muốn 40 bộ bàn ghế.", {}},                      // a changed quantity
      {"1: Khách ABC muốn bộ bàn ghế 30.", {}},                       // the number beside another word
      {"1: User asked khách ABC bàn ghế", {}},                        // a request prefix
      {"1: Khách ABC muốn bàn ghế?", {}},                             // a question
      {"1: Anh viết bàn ghế cho khách ABC", {}},                      // a request verb in the first three words
      {"Khách ABC muốn 30 bộ bàn ghế.", {}},                          // free prose
      {"- Anh Brae ở Huế; bán 12 xe đạp", {"Anh Brae ở Huế; bán 12 xe đạp"}},  // a bullet is not split
      {"2. Anh Brae ở Huế; bán 12 xe đạp", {"Anh Brae ở Huế", "bán 12 xe đạp"}},
      {"3: **Khách ABC muốn 30 bộ**", {"Khách ABC muốn 30 bộ"}},
      {"4: none; Huế", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_summary(c.answer, source), c.facts) << c.answer;
}

TEST(BuddySummary, MergeKeepsNumbersAndNames) {
  // A repeat with other stop words and case is not added twice.
  EXPECT_EQ(merge_notes("- Khách ABC muốn 30 bộ\n\n", {"khách abc là muốn 30 bộ", "Giao trước tháng 3"}),
            "- Khách ABC muốn 30 bộ\n- Giao trước tháng 3");
  std::vector<std::string> facts;
  for (int i = 0; i < 16; ++i) facts.push_back(fmt::format("note {} here", i));
  std::string old;
  facts.push_back("a plain newest note");
  EXPECT_EQ(merge_notes(old, facts).find("a plain newest note"), std::string::npos);
  EXPECT_NE(merge_notes(old, facts).find("- note 0 here"), std::string::npos);
  facts.back() = "17 notes";
  std::string merged = merge_notes(old, facts);
  EXPECT_EQ(merged.find("note 0 here"), std::string::npos);
  EXPECT_TRUE(merged.starts_with("- note 1 here\n"));
  EXPECT_TRUE(merged.ends_with("\n- 17 notes"));
  // A capitalised word after the first counts as a name.
  EXPECT_EQ(merge_notes("", {std::string(900, 'x') + " Brae", std::string(900, 'y') + " z"}), "- " + std::string(900, 'x') + " Brae");
}

TEST_F(BuddyTest, SummarizeNeedsAModelAndStopsWhenSuperseded) {
  ModelSlot empty;
  auto cfg = config();
  EXPECT_EQ(summarize(empty, "", {user("x")}, cfg).error(), "The Vazode assistant's model is not loaded");
  auto model = tiny::load(4096);
  ModelSlot slot;
  slot.lock_even_poisoned().put(model);
  // A chat turn that starts while the summary waits for the slot wins.
  std::optional<Result<std::string>> r;
  {
    std::optional<ModelSlot::Guard> held(slot.lock_even_poisoned());
    std::thread t([&] {
      util::set_thread_name("summary");
      r = summarize(slot, "- kept", {user("Khách ABC muốn 30 bộ bàn ghế.")}, cfg);
    });
    EXPECT_TRUE(wait_until("the summary to wait for the slot", [] { return thread_state("summary") == 'S'; }));
    ++CHAT_GEN;
    held.reset();
    t.join();
  }
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), "superseded");
  // Undisturbed, the random model's answer gives no facts: the old notes stay.
  auto ok = summarize(slot, "- kept\n", {user("Khách ABC muốn 30 bộ bàn ghế.")}, cfg);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "- kept");
}

// ---- the model slot ----

namespace {

struct Factory {
  std::vector<std::pair<std::string, uint32_t>> calls;
  std::shared_ptr<inference::LlamaInference> model;
  std::optional<std::string> fail;
};

struct BuddyModel : ::testing::Test {
  TempDir dir;
  Factory factory;
  ModelSlot slot, writer;
  int shared_loads = 0;
  std::shared_ptr<inference::LlamaInference> writer_model;
  ModelEnv env;

  void SetUp() override {
    factory.model = tiny::load(4096);
    writer_model = tiny::load(4096);
    ASSERT_TRUE(factory.model && writer_model);
    SHARES_WRITER = false;
    env = {slot, writer,
           [this](const std::optional<std::string>& v) -> Result<std::string> {
             return (dir.path / (v.value_or("e2b") + ".gguf")).string();
           },
           [this](const std::string& path, uint32_t ctx) -> Result<std::shared_ptr<inference::LlamaInference>> {
             factory.calls.emplace_back(path, ctx);
             if (factory.fail) return std::unexpected(*factory.fail);
             return factory.model;
           },
           [this]() -> Status {
             ++shared_loads;
             auto w = writer.lock_even_poisoned().take();
             if (!w) return Err("The Vazode assistant's model (Qwen3-4B) is not downloaded yet");
             slot.lock_even_poisoned().put(w);
             return Ok();
           }};
  }
  void TearDown() override { SHARES_WRITER = false; }
  void touch(const std::string& name) { std::ofstream(dir.path / name) << "x"; }
  inference::LlamaInference* in(const ModelSlot& s) { return s.lock_even_poisoned().get(); }
};

}  // namespace

TEST_F(BuddyModel, StateTransitions) {
  EXPECT_EQ(load(env, "e2b").error(), "The Vazode assistant's model is not downloaded yet");
  EXPECT_TRUE(factory.calls.empty());
  touch("e2b.gguf");
  factory.fail = "load_from_file: bad";
  EXPECT_EQ(load(env, "e2b").error(), "load_from_file: bad");
  EXPECT_FALSE(loaded(slot));
  factory.fail.reset();
  ASSERT_TRUE(load(env, "e2b"));
  EXPECT_EQ(factory.calls.back(), std::make_pair((dir.path / "e2b.gguf").string(), 4096u));
  EXPECT_TRUE(loaded(slot));
  ASSERT_TRUE(load(env, std::nullopt));  // any own model there is accepted
  EXPECT_EQ(factory.calls.size(), 2u);

  // To the shared model: the flag, and the own model dropped.
  ASSERT_TRUE(set_model(env, "qwen"));
  EXPECT_TRUE(SHARES_WRITER);
  EXPECT_FALSE(loaded(slot));
  writer.lock_even_poisoned().put(writer_model);
  ASSERT_TRUE(set_model(env, "qwen"));  // no change, the writer stays put
  EXPECT_EQ(in(writer), writer_model.get());
  ASSERT_TRUE(load(env, "e2b"));        // the shared path moves the writer's model
  EXPECT_EQ(shared_loads, 1);
  EXPECT_EQ(in(slot), writer_model.get());
  EXPECT_FALSE(loaded(writer));

  // Back to the own model: "Qwen" is not "qwen".
  ASSERT_TRUE(set_model(env, "Qwen"));
  EXPECT_FALSE(SHARES_WRITER);
  EXPECT_FALSE(loaded(slot));
  ASSERT_TRUE(unload(slot));
  EXPECT_FALSE(loaded(slot));
}

TEST_F(BuddyModel, OnlyTheWritersModelGoesBackToTheWriter) {
  touch("e2b.gguf");
  // The real shared load, with the writer's model already in its slot.
  setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
  // Kept to the end of the process, as the application keeps it.
  static state::AppState& st = *new state::AppState();
  host::AppHandle app;
  env.slot = st.model;
  env.writer = st.writer;
  env.load_shared = [&] { return llm::load_shared(app, st); };
  st.writer.lock_even_poisoned().put(writer_model);
  ASSERT_TRUE(set_model(env, "qwen"));
  // An unrelated model in the slot (a translation load) is not the writer's.
  st.model.lock_even_poisoned().put(factory.model);
  ASSERT_TRUE(load(env, std::nullopt));
  EXPECT_EQ(in(st.model), writer_model.get());
  EXPECT_TRUE(llm::is_shared_writer(in(st.model)));
  ASSERT_TRUE(set_model(env, "gemma"));
  EXPECT_EQ(in(st.writer), writer_model.get());  // handed back, no reload
  EXPECT_FALSE(loaded(st.model));
  // Shared again with the writer's file missing and nothing to move.
  ASSERT_TRUE(set_model(env, "qwen"));
  st.writer.lock_even_poisoned().take();
  EXPECT_EQ(load(env, std::nullopt).error(), "The Vazode assistant's model (Qwen3-4B) is not downloaded yet");
  ASSERT_TRUE(set_model(env, "gemma"));
  // The own model again: the slot holds nothing, so the own file is loaded.
  ASSERT_TRUE(load(env, std::nullopt));
  EXPECT_EQ(in(st.model), factory.model.get());
  unsetenv("XDG_DATA_HOME");
}

TEST_F(BuddyModel, PrewarmFillsTheChatsSequence) {
  auto cfg = config();
  EXPECT_TRUE(prewarm_slot(slot, cfg));  // empty: nothing to warm
  slot.lock_even_poisoned().put(factory.model);
  cfg.backend = "server";
  ASSERT_TRUE(prewarm_slot(slot, cfg));
  EXPECT_TRUE(factory.model->session_on(0).cached(0).empty());
  cfg.backend = "local";
  auto n = prewarm(*factory.model, cfg);
  ASSERT_TRUE(n) << n.error();
  std::string system = system_prompt_with(cfg, std::nullopt, "Vietnamese");
  EXPECT_GT(*n, system.size());  // one token per byte, plus the template's frame
  EXPECT_EQ(factory.model->session_on(0).cached(0).size(), *n);
  // Again: the same prefix is kept, nothing more.
  EXPECT_EQ(prewarm(*factory.model, cfg), n);
}
