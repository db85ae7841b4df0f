// The commands that translate on local models, score translations and
// prepare a run: real tiny GGUF, Hy-MT2, TranslateGemma and validation
// models behind a real dispatcher.
#include "translate/local.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/dispatcher.h"
#include "core/state.h"
#include "dispatch_support.h"
#include "knowledge/store.h"
#include "translate/mlx_pending.h"
#include "mlx_fixtures.h"
#include "runtimes/inference.h"
#include "runtimes/validation.h"
#include "test_support.h"
#include "translate/commands.h"
#include "translate/gemma_mlx.h"
#include "translate/hunyuan_mlx.h"
#include "translate/prompts.h"
#include "util/tasks.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
using util::Json;

std::shared_ptr<state::AppState> app_state() {
  static auto st = std::make_shared<state::AppState>();  // the llama backend is once per process
  return st;
}

// Each test gets its own handle and dispatcher, but st is the one state of the process. Models put
// into its slots and a raised cancel flag therefore outlive the test unless it clears them.
struct Commands {
  host::AppHandle app;
  dispatch::Dispatcher d;
  state::AppState& st = *app_state();

  Commands() {
    app.manage(app_state());
    translate::register_commands(d);
  }

  // The answer as JSON, or the error text prefixed with "error: ".
  Json call(const std::string& name, const Json& args = Json::object()) {
    return json_or_error(dispatch_answer(d, app, name, args));
  }
};

// Stores a model in a slot the way a load would, under the slot's lock. The guard goes at the end
// of the function, so a command called next can take the lock.
template <class E>
void put(const util::Slot<E>& slot, std::shared_ptr<E> e) {
  auto g = slot.lock();
  ASSERT_TRUE(g) << g.error();
  g->put(std::move(e));
}

// Waits (bounded) until `pred` holds.
template <class P>
bool eventually(P pred) {
  // 500 rounds of 10 ms give about five seconds.
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return pred();
}

Json translate_args(const std::string& text) {
  return {{"text", text},     {"theme", "General"}, {"sourceLang", "English"}, {"targetLang", "Vietnamese"},
          {"customPrompt", ""}, {"context", ""}};
}

// ---- the GGUF prompt, budgets and line cut ----

TEST(GgufPrompt, FrameThemeCustomPromptAndContext) {
  // The model's turn is opened with the target language tag, so the answer continues right after
  // "[Vietnamese]: " and the tag is not part of it.
  EXPECT_EQ(commands::build_prompt("Hi there", "", "English", "Vietnamese", "", ""),
            "<bos><|turn>user\nTranslate from English to Vietnamese. Output ONLY the Vietnamese translation on one "
            "line, nothing else.\n\n[English]: Hi there<turn|>\n<|turn>model\n[Vietnamese]: ");
  // The theme "General" is left out of the prompt as if none were given. The match is exact: the
  // lower-case "general" in the next check is treated as a real theme.
  EXPECT_EQ(commands::build_prompt("x", "General", "English", "German", "", ""),
            commands::build_prompt("x", "", "English", "German", "", ""));
  EXPECT_NE(commands::build_prompt("x", "general", "English", "German", "", "").find("to German (general). Output"),
            std::string::npos);
  // A custom prompt replaces the instruction and the model turn starts empty;
  // the context is trimmed and goes first.
  EXPECT_EQ(commands::build_prompt("Hi", "Film", "English", "German", "  Say it in German.\n", "\n Scene: a bar \n"),
            "<bos><|turn>user\nContext: Scene: a bar\n\nSay it in German.\n\nText: Hi<turn|>\n<|turn>model\n");
  // A custom prompt or context of white space alone counts as none, so the standard instruction
  // comes back.
  EXPECT_EQ(commands::build_prompt("Hi", "", "English", "German", " \t", " \n"),
            commands::build_prompt("Hi", "", "English", "German", "", ""));
}

TEST(GgufPrompt, BudgetAndLineLimit) {
  struct Budget { std::string text; uint32_t tokens; };
  auto words = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "w ";
    return s;
  };
  // The budget is four tokens per word, held between 40 and 120: 10 words give 40, 11 give 44, 29
  // give 116, and from 30 on it stays at 120. The trailing space that words() leaves does not
  // count as a further word.
  for (const auto& [text, tokens] : std::vector<Budget>{
           {"", 40}, {"one", 40}, {words(10), 40}, {words(11), 44}, {"a\u00a0b\u3000c", 40}, {words(29), 116},
           {words(30), 120}, {words(50), 120}})
    EXPECT_EQ(commands::gguf_token_budget(text), tokens) << text;

  // A newline at the end opens no further line, so "a\nb\n" is 2, while a blank line in the middle
  // counts and makes "a\n\nb" 3. The limit is at least 1, even for empty text.
  struct Lines { std::string text; size_t lines; };
  for (const auto& [text, lines] : std::vector<Lines>{
           {"", 1}, {"one", 1}, {"a\nb", 2}, {"a\nb\n", 2}, {"a\r\nb\r\n", 2}, {"a\n\nb", 3}, {"\n", 1}})
    EXPECT_EQ(commands::gguf_line_limit(text), lines) << text;

  // Outer white space goes before the lines are counted, so the blank first line of "\n a \n" uses
  // up none of the limit. Lines that ended in \r\n come out joined by \n.
  struct Cut { std::string answer; size_t limit; std::string out; };
  for (const auto& [answer, limit, out] : std::vector<Cut>{
           {"  Xin chào\nthêm\n", 1, "Xin chào"},
           {"một\r\nhai\r\nba\r\nbốn", 3, "một\nhai\nba"},
           {"\n a \n", 2, "a"},
           {"", 1, ""}})
    EXPECT_EQ(commands::first_lines(answer, limit), out) << answer;
}

// ---- context analysis ----

TEST(ContextNote, OpeningAndKeyTerms) {
  struct Case { std::vector<std::string> texts; std::string note; };
  // A word needs two uses to become a key term: "blenders" is listed with two, while the single
  // "blender" beside it is not. When no word qualifies, the key terms line is left out, and with
  // no text at all the note is empty.
  std::vector<Case> cases = {
      {{"Blender basics.", "Open Blender now.", "The brush tool, brush size."},
       "Opening: Blender basics. Open Blender now. The brush tool, brush size.\nKey terms (English): blender, brush"},
      // The apostrophe falls away: "Blender’s" is "blenders", not "blender".
      {{"Blender\u2019s menu", "Blender\u2019s panel", "blender"},
       "Opening: Blender\u2019s menu Blender\u2019s panel blender\nKey terms (English): blenders"},
      // Numbers, short words and stop words count for nothing.
      {{"  1 2 3 ", "it is 42", "which which there there"}, "Opening: 1 2 3 it is 42 which which there there"},
      // Only the first four non-empty texts open the note.
      {{"a", "", "b", "  ", "c", "d", "e"}, "Opening: a b c d"},
      {{}, ""},
      {{" ", "\n"}, ""},
  };
  for (const auto& [texts, note] : cases) EXPECT_EQ(commands::context_note(texts, "English"), note);

  // Most frequent first, at most eight.
  std::vector<std::string> many;
  // Word n appears n + 1 times, from wordb twice up to wordk eleven times. The eight most frequent
  // run from wordk down to wordd, so wordc and wordb must drop out.
  for (int n = 1; n <= 10; ++n)
    for (int k = 0; k < n + 1; ++k) many.push_back(std::string("word") + char('a' + n));
  auto note = commands::context_note(many, "German");
  EXPECT_NE(note.find("\nKey terms (German): wordk, wordj, wordi, wordh, wordg, wordf, worde, wordd"),
            std::string::npos)
      << note;
}

TEST(ContextNote, LongOpeningIsCutAtACharacterBoundary) {
  // One round of the text is 15 bytes, as ế and ệ take three each, so the loop stops at 18 rounds
  // or 270 bytes, well past the cut.
  std::string vi;
  while (vi.size() < 260) vi += "Tiếng Việt ";
  auto note = commands::context_note({vi}, "Vietnamese");
  // Keeps the first line of the note, since key terms may follow on a second, and then drops the
  // "Opening: " label so that only the quoted text is measured.
  std::string opening = note.substr(0, note.find('\n')).substr(std::string("Opening: ").size());
  // The limit is 200 bytes, not characters. Moving back to the start of a UTF-8 character costs at
  // most three bytes, which gives the lower bound of 197.
  EXPECT_LE(opening.size(), 200u);
  EXPECT_GE(opening.size(), 197u);
  EXPECT_TRUE(util::valid_utf8(opening));
  EXPECT_EQ(vi.rfind(opening, 0), 0u);
}

// ---- cancelling ----

TEST(Cancel, RaisesTheFlagAndLogs) {
  Commands c;
  // The flag belongs to the shared state, so it is lowered first; otherwise the later check could
  // pass on a value another test left.
  c.st.cancel_flag->store(false);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(c.call("cancel_translation"), Json());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[cancel] cancel_flag set\n"), std::string::npos);
  EXPECT_TRUE(c.st.cancel_flag->load());
  // Starting an analysis lowers the flag again. "Hello" occurs once, which is too few for a key
  // term, so the note is the opening alone.
  EXPECT_EQ(c.call("analyze_context", {{"texts", {"Hello"}}, {"sourceLang", "English"}, {"targetLang", "German"}}),
            "Opening: Hello");
  EXPECT_FALSE(c.st.cancel_flag->load());
  EXPECT_EQ(c.call("hy_engine"), "mlx");
}

// Loads the tiny GGUF model once per suite. Tests put a share of it into the state's slot and
// TearDown takes it out again, so each test starts with an empty slot while model_ keeps the model
// loaded.
class Gguf : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The last argument 0 leaves a value already set in the environment alone. Both variables are
    // set before the load so that it can pick them up.
    setenv("PARLAVO_LLAMA_THREADS", "1", 0);
    setenv("PARLAVO_LLAMA_THREADS_BATCH", "1", 0);
    auto r = inference::LlamaInference::load_with_ctx(PARLAVO_TINY_GGUF_DIR "/tiny.gguf", app_state()->llama_backend,
                                                      2048);
    ASSERT_TRUE(r) << r.error();
    // A pointer to a shared_ptr, so that TearDownTestSuite decides when the suite's share ends; a
    // plain static would hold the model until the process exits.
    model_ = new std::shared_ptr<inference::LlamaInference>(*r);
  }
  static void TearDownTestSuite() { delete model_; }
  void TearDown() override {
    if (auto g = app_state()->model.lock()) g->take();
  }
  static std::shared_ptr<inference::LlamaInference>* model_;
};
std::shared_ptr<inference::LlamaInference>* Gguf::model_ = nullptr;

TEST_F(Gguf, TranslatesAndCutsToTheSourceLines) {
  Commands c;
  // Has to come before put(): it relies on the slot being empty at the start of the test.
  EXPECT_EQ(c.call("translate_segment", translate_args("Good morning")), "error: Model not loaded");
  put(c.st.model, *model_);
  for (const std::string text : {"Good morning", "one\ntwo\nthree\n"}) {
    auto r = c.call("translate_segment", translate_args(text));
    ASSERT_TRUE(r.is_string()) << r.dump();
    auto s = r.get<std::string>();
    ASSERT_FALSE(s.starts_with("error: ")) << s;
    // The number of newlines plus one is the number of lines. The second text has three lines and
    // a final newline, so its limit is 3.
    EXPECT_LE(std::count(s.begin(), s.end(), '\n') + 1, static_cast<long>(commands::gguf_line_limit(text)));
    EXPECT_EQ(commands::first_lines(s, 100), s);  // trimmed
  }
}

// The mended fault: a cancel stops the translation in flight ("Cancelled")
// but does not refuse every later translation until a context analysis.
TEST_F(Gguf, CancelStopsTheRunningTranslationOnly) {
  Commands c;
  put(c.st.model, *model_);
  auto& tokens = commands::gguf_cancel_tokens();
  {
    // The run is registered before the step starts, so the cancel below finds it even though the
    // step is still waiting for the model.
    commands::CancelTokens::Run run(tokens);
    // Holding the slot's lock stops the step at a known point. The guard is later moved into a
    // short-lived variable, and the end of that inner block frees the lock.
    auto held = c.st.model.lock();  // the step waits for the model
    ASSERT_TRUE(held);
    auto slot = c.st.model;
    // The lambda refers to slot and run by reference. fut is declared after both and is therefore
    // destroyed first, and the destructor of a std::async future waits for the thread.
    auto fut = std::async(std::launch::async, [&] {
      return commands::translate_gguf_step("Good morning", "", "English", "German", "", "", slot, run);
    });
    EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(c.call("cancel_translation"), Json());
    { auto release = std::move(*held); }
    // Must come after the lock is freed; asking for the result earlier would leave both threads
    // waiting for each other.
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cancelled");
  }
  // The flag is still up when the next translation runs, and that one must succeed: a GGUF step
  // goes by its own run and not by this flag. It is lowered at the end for the tests that follow.
  EXPECT_TRUE(c.st.cancel_flag->load());
  auto r = c.call("translate_segment", translate_args("Good morning"));
  ASSERT_TRUE(r.is_string());
  EXPECT_FALSE(r.get<std::string>().starts_with("error: ")) << r.get<std::string>();
  c.st.cancel_flag->store(false);
}

TEST_F(Gguf, PoisonedSlotEndsTheStepAbnormally) {
  // A slot of its own, because poisoning the one in the shared state would fail the other tests as
  // well.
  util::Slot<inference::LlamaInference> slot;
  slot.lock()->poison();
  commands::CancelTokens::Run run(commands::gguf_cancel_tokens());
  auto r = commands::translate_gguf_step("Hi", "", "English", "German", "", "", slot, run);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string("Task: ") + util::kPoisonedLock);
}

// ---- validation ----

TEST(Validate, MismatchEmptySlotAndScores) {
  Commands c;
  auto args = [](Json s, Json t) { return Json{{"sources", s}, {"translations", t}}; };
  if (auto g = c.st.validation.lock()) g->take();
  // The lengths are compared before the slot is looked at: the slot is empty here, yet the
  // mismatch is what gets reported. Two empty lists match, so the next call gets as far as the
  // model error.
  EXPECT_EQ(c.call("validate_translations", args({"a", "b", "c"}, {"a", "b"})),
            "error: sources/translations length mismatch");
  EXPECT_EQ(c.call("validate_translations", args(Json::array(), Json::array())), "error: Validation model not loaded");

  auto enc = validation::SentenceEncoder::load(fs::path(PARLAVO_ENCODER_FIXTURES) / "val_mean");
  ASSERT_TRUE(enc) << enc.error();
  put(c.st.validation, *enc);
  EXPECT_EQ(c.call("validate_translations", args(Json::array(), Json::array())), Json::array());
  // Whole percents as the encoder rounds them, in order.
  uint32_t between = *(*enc)->match_pct("hello up", "xin chào bạn");
  // Equal texts give 100 and "up" against "down" gives 0. The third value was taken from the
  // encoder itself, so the check is that the command passes it on, in its place.
  EXPECT_EQ(c.call("validate_translations", args({"hello world", "up", "hello up"}, {"hello world", "down", "xin chào bạn"})),
            Json({100, 0, between}));
  EXPECT_EQ(c.call("validate_translations", args({"a"}, {"b", "c"})), "error: sources/translations length mismatch");
  if (auto g = c.st.validation.lock()) g->take();

  // A poisoned slot: the bare failure text.
  util::Slot<validation::SentenceEncoder> poisoned;
  poisoned.lock()->poison();
  auto r = commands::validate_step({{"a", "b"}}, poisoned);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), util::kPoisonedLock);
}

// ---- MLX translations ----

gemma_mlx::Constants tiny_gemma() {
  auto c = mlx_fixtures::tiny_gemma();
  // Short answers keep the runs quick. The command and the direct call it is compared with both
  // load with this limit, so they stop at the same length.
  c.max_new = 8;
  return c;
}

// The model folders are made once per suite, the knowledge store anew for each test. TearDown
// empties both model slots and points the global store away from the test's data.
class Mlx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tensor::Device::shared().set_threads(1);
    dir_ = new TempDir;
    mlx_fixtures::make(dir_->path / "hy", "hunyuan --bits 8 --group 64 --shards 1 --seed 3");
    mlx_fixtures::make(dir_->path / "gm", "gemma --seed 5");
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path at(const char* n) { return dir_->path / n; }
  static TempDir* dir_;

  TempDir store;
  void SetUp() override {
    knowledge::init(store.path / "knowledge.json");
    auto s = knowledge::with_mut([](knowledge::Store& st) {
      // Row tm1 carries two different translations of "Hello world". The tests expect the second,
      // "Xin chào thế giới", as the answer to an exact hit.
      st.tm.push_back({"tm1", "Hello world", "Chào thế giới", "Xin chào thế giới", "English", "Vietnamese", "", 0, 1});
    });
    ASSERT_TRUE(s) << s.error();
  }
  void TearDown() override {
    if (auto g = app_state()->hunyuan.lock()) g->take();
    if (auto g = app_state()->gemma.lock()) g->take();
    knowledge::init(store.path / "empty.json");
  }
};
TempDir* Mlx::dir_ = nullptr;

Json mlx_args(const std::string& text) {
  return {{"text", text}, {"sourceLang", "English"}, {"targetLang", "Vietnamese"}, {"category", "general"}};
}

TEST_F(Mlx, EmptySlotsExactHitsAndTheCounter) {
  Commands c;
  // The count is global to the process, so a translation still pending from an earlier test would
  // spoil the checks below.
  ASSERT_EQ(live::MLX_TRANSLATIONS_PENDING.load(), 0u);
  struct Case { const char* command; std::string text; Json answer; };
  std::vector<Case> cases = {
      // Hy-MT2 looks at its slot before the knowledge store.
      {"translate_segment_hunyuan_mlx", "Hello world", "error: Hy-MT2 MLX model not loaded"},
      {"translate_segment_hunyuan_mlx", "Something else", "error: Hy-MT2 MLX model not loaded"},
      // TranslateGemma answers an exact hit without a model.
      {"translate_segment_gemma_mlx", "Hello world", "Xin chào thế giới"},
      {"translate_segment_gemma_mlx", "Something else", "error: TranslateGemma MLX model not loaded"},
  };
  for (const auto& [command, text, answer] : cases) {
    EXPECT_EQ(c.call(command, mlx_args(text)), answer) << command << " " << text;
    // The count has to return to 0 after an error as well as after an exact hit.
    EXPECT_EQ(live::MLX_TRANSLATIONS_PENDING.load(), 0u) << command;
  }
}

TEST_F(Mlx, CountIsRaisedWhileWaitingForTheMlxLock) {
  Commands c;
  std::unique_lock mlx(*c.st.mlx_lock);  // another MLX user holds the GPU
  auto fut = std::async(std::launch::async, [&] { return c.call("translate_segment_hunyuan_mlx", mlx_args("Hi")); });
  // EXPECT and not ASSERT: returning here would destroy fut, which waits for its thread, while mlx
  // is still locked and keeps that thread from ending.
  EXPECT_TRUE(eventually([] { return live::MLX_TRANSLATIONS_PENDING.load() == 1; }));
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  mlx.unlock();
  // The slot is empty all along, but the error arrives only now, so the slot is looked at after
  // the MLX lock is taken.
  EXPECT_EQ(fut.get(), "error: Hy-MT2 MLX model not loaded");
  EXPECT_EQ(live::MLX_TRANSLATIONS_PENDING.load(), 0u);

  // A count whose work is dropped unrun is given back too.
  { auto dropped = std::make_shared<live::PendingMlxTranslation>(); EXPECT_EQ(live::MLX_TRANSLATIONS_PENDING.load(), 1u); }
  EXPECT_EQ(live::MLX_TRANSLATIONS_PENDING.load(), 0u);
}

TEST_F(Mlx, HunyuanTranslatesWithHistoryAndAnswersExactHits) {
  Commands c;
  auto fresh = []() -> std::shared_ptr<hunyuan_mlx::HunyuanMlxTranslator> {
    auto loaded = hunyuan_mlx::HunyuanMlxTranslator::load(at("hy"));
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? std::move(*loaded) : nullptr;
  };
  // Three separate loads of the same weights, because caches and counters belong to one
  // translator. The runs with and without history thus each start cold, which makes their token
  // counts comparable.
  auto tr = fresh(), with_history = fresh(), without = fresh();
  ASSERT_TRUE(tr && with_history && without);
  put(c.st.hunyuan, tr);

  // More than three words, so the history is consulted.
  const std::string text = "How are you doing today";
  commands::TextPairs history = {{"Good morning", "Chào buổi sáng"}};
  auto go_on = [](const std::string&) { return true; };
  auto want = with_history->translate_with_knowledge(text, "Vietnamese", "general", {}, history, go_on);
  ASSERT_TRUE(want) << want.error();
  auto plain = without->translate_with_knowledge(text, "Vietnamese", "general", {}, {}, go_on);
  ASSERT_TRUE(plain) << plain.error();
  auto args = mlx_args(text);
  // In JSON the history is a list of two-element arrays, source first, matching the TextPairs
  // above.
  args["history"] = Json::array({Json::array({"Good morning", "Chào buổi sáng"})});
  EXPECT_EQ(c.call("translate_segment_hunyuan_mlx", args), *want);
  // The history went into the prompt: the run is the one with it, not the one without.
  EXPECT_EQ(tr->stats().tokens_run, with_history->stats().tokens_run);
  EXPECT_NE(tr->stats().tokens_run, without->stats().tokens_run);

  // No history and a null or empty one alike.
  auto none = c.call("translate_segment_hunyuan_mlx", mlx_args(text));
  // tr has already translated with history, while plain came from a fresh translator, so equal
  // texts also show that the earlier run does not affect the answer.
  EXPECT_EQ(none, *plain);
  auto with_null = mlx_args(text);
  with_null["history"] = nullptr;
  EXPECT_EQ(c.call("translate_segment_hunyuan_mlx", with_null), none);
  auto with_empty = mlx_args(text);
  with_empty["history"] = Json::array();
  EXPECT_EQ(c.call("translate_segment_hunyuan_mlx", with_empty), none);

  // The approved translation, without running the model.
  uint64_t runs = tr->stats().forward_calls;
  EXPECT_EQ(c.call("translate_segment_hunyuan_mlx", mlx_args("Hello world")), "Xin chào thế giới");
  // An unchanged call count proves that the answer came from the store; the text alone would not.
  EXPECT_EQ(tr->stats().forward_calls, runs);
  EXPECT_EQ(live::MLX_TRANSLATIONS_PENDING.load(), 0u);
}

TEST_F(Mlx, GemmaTranslatesWithTheKnowledgePrompt) {
  Commands c;
  auto added = knowledge::with_mut([](knowledge::Store& st) {
    st.terms.push_back({"t1", "cue", "cơ", "English", "Vietnamese", "", "", "user", 0, 1});
  });
  ASSERT_TRUE(added) << added.error();
  // Two translators from the same folder: one goes into the slot for the command, the other
  // computes the expected text without touching the first one's caches.
  auto a = gemma_mlx::GemmaMlxTranslator::load(at("gm"), tiny_gemma());
  auto b = gemma_mlx::GemmaMlxTranslator::load(at("gm"), tiny_gemma());
  ASSERT_TRUE(a && b) << (a ? b.error() : a.error());
  std::shared_ptr<gemma_mlx::GemmaMlxTranslator> tr = std::move(*a);
  put(c.st.gemma, tr);

  const std::string text = "Take the cue now";
  auto parts = prompts::build_prompt_parts_with_knowledge("English", "Vietnamese", "general", {{"cue", "cơ"}}, 1);
  const size_t block = parts.prefix.find("Always translate these terms exactly as given:\n- cue → cơ\n");
  ASSERT_NE(block, std::string::npos) << parts.prefix;
  // The term list has to stand before the closing instruction, so its position is checked as well
  // as its presence.
  EXPECT_LT(block, parts.prefix.find("Produce only"));
  auto want = (*b)->generate(text, parts, true, [](const std::string&) { return true; });
  ASSERT_TRUE(want) << want.error();
  EXPECT_EQ(c.call("translate_segment_gemma_mlx", mlx_args(text)), *want);
  // The knowledge-guided prompt ran, in its own cache entry.
  ASSERT_TRUE(tr->knowledge_prefix());
  EXPECT_EQ(tr->knowledge_prefix()->prefix, parts.prefix);
  // The plain entry stays empty, so a prompt with terms neither fills nor replaces the prefix kept
  // for prompts without them.
  EXPECT_FALSE(tr->plain_prefix());
  EXPECT_EQ(live::MLX_TRANSLATIONS_PENDING.load(), 0u);
}

}  // namespace
