// The intent bank: learning limits and its file, keyword and vector mode,
// the margin the chat's vote needs, with a scripted embedder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "assistant/agent_router.h"
#include "assistant/intent_bank.h"
#include "runtimes/embedder.h"
#include "test_support.h"
#include "util/files.h"

namespace {

std::string read(const std::filesystem::path& p) { return util::read_file(p).value_or(""); }

// Vectors of chosen texts; every other text points along the last axis.
util::Slot<embedder::Embedder> scripted(std::map<std::string, std::vector<float>> vectors) {
  util::Slot<embedder::Embedder> slot;
  slot.lock_even_poisoned().put(std::make_shared<embedder::Embedder>(
      [vectors = std::move(vectors)](std::string_view text) -> Result<std::vector<float>> {
        if (auto it = vectors.find(std::string(text)); it != vectors.end()) return it->second;
        return std::vector<float>{0, 0, 0, 1};
      }));
  return slot;
}

void wait_indexed() {
  ASSERT_TRUE(wait_until("the intent indexer to finish", [] { return !intent::indexing(); }));
}

std::vector<float> at_cos(float c, int axis) {
  std::vector<float> v{c, 0, 0, 0};
  v[size_t(axis)] = std::sqrt(1 - c * c);
  return v;
}

}  // namespace

TEST(IntentBank, LearningLimitsAndFile) {
  TempDir dir;
  auto file = dir.path / "intent_bank.json";
  intent::set_embedder(util::Slot<embedder::Embedder>{});  // empty slot: nothing embeds
  intent::init(file);
  std::string s300;
  for (int i = 0; i < 300; ++i) s300 += "ă";  // characters, not bytes
  ASSERT_TRUE(intent::learn("  " + s300 + " ", "reply"));
  ASSERT_TRUE(intent::learn(s300 + "x", "reply"));
  ASSERT_TRUE(intent::learn(" \n ", "reply"));
  ASSERT_EQ(intent::learned().size(), 1u);
  EXPECT_EQ(intent::learned()[0].text, s300);

  ASSERT_TRUE(intent::learn("same text", "reply"));
  ASSERT_TRUE(intent::learn("same text", "translate"));
  auto l = intent::learned();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l.back().intent, "translate");
  EXPECT_EQ(read(file), R"([{"text":")" + s300 +
                            R"(","intent":"reply","origin":"user"},{"text":"same text","intent":"translate","origin":"user"}])");

  for (int i = 0; i < 499; ++i) ASSERT_TRUE(intent::learn(fmt::format("example {}", i), "reply"));
  l = intent::learned();
  ASSERT_EQ(l.size(), 500u);
  EXPECT_EQ(l.front().text, "same text");  // the oldest went
  EXPECT_EQ(util::parse_json(read(file))->size(), 500u);

  // Read back, with the array form of an element.
  util::write_atomic(file, R"([["a b","reply","user"],{"text":"c d","intent":"x"}])");
  intent::init(file);
  l = intent::learned();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1].origin, "");

  // An unreadable file is set aside, not overwritten by the next learn.
  util::write_atomic(file, R"([{"text":"no intent"}])");
  intent::init(file);
  EXPECT_TRUE(intent::learned().empty());
  ASSERT_TRUE(intent::learn("new one", "reply"));
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path))
    if (e.path().filename().string().starts_with("intent_bank.json.bad-")) {
      ++aside;
      EXPECT_EQ(read(e.path()), R"([{"text":"no intent"}])");
    }
  EXPECT_EQ(aside, 1);
}

// A program that ends while the indexer embeds leaves no indexer running
// over the bank as its statics go. The check is registered before the bank
// starts its indexer, so it runs after the bank's own teardown.
std::atomic<int> EMBEDS{0};
void no_indexer_left() {
  for (const auto& name : other_thread_names())
    if (name == "intent-index") {
      std::fputs("the intent indexer was still running as the program ended\n", stderr);
      std::_Exit(3);
    }
}

TEST(IntentBank, EndingTheProgramStopsTheIndexer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(no_indexer_left);
        TempDir dir;
        // std::exit skips the folder's destructor: it goes once the bank has stopped.
        static std::filesystem::path made;
        made = dir.path;
        std::atexit([] {
          std::error_code ec;
          std::filesystem::remove_all(made, ec);
        });
        util::Slot<embedder::Embedder> slow;
        slow.lock_even_poisoned().put(std::make_shared<embedder::Embedder>([](std::string_view) -> Result<std::vector<float>> {
          ++EMBEDS;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a model's pace
          return std::vector<float>{1, 0, 0, 0};
        }));
        intent::set_embedder(slow);
        intent::init(dir.path / "intent_bank.json");
        (void)intent::learn("a learned line", "reply");
        if (!wait_until("the indexer's first embedding", [] { return EMBEDS.load() > 0; })) std::_Exit(4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), any_output());
}

TEST(IntentBank, KeywordMode) {
  TempDir dir;
  intent::set_embedder(util::Slot<embedder::Embedder>{});
  intent::init(dir.path / "intent_bank.json");
  ASSERT_TRUE(intent::learn("Chào bạn, khỏe không?", "ask_time"));  // hides no seed in keyword mode
  auto n = intent::nearest("chào bạn khỏe", 8, nullptr);
  EXPECT_FALSE(n.by_vector);
  EXPECT_FALSE(n.top);
  EXPECT_EQ(n.margin, 0);
  ASSERT_GE(n.hits.size(), 2u);
  EXPECT_EQ(n.hits[0].intent, "ask_time");  // learned first among equals
  EXPECT_EQ(n.hits[1].text, "Chào bạn, khỏe không?");
  EXPECT_EQ(n.hits[1].intent, "reply");
  EXPECT_NEAR(n.hits[0].score, 3 / std::sqrt(4.0 * 3.0), 1e-6);
  std::set<std::string> intents;
  for (const auto& h : n.hits) EXPECT_TRUE(intents.insert(h.intent).second) << "one hit per intent";

  // No shared word: the first example of each allowed intent, in candidate order.
  auto z = intent::nearest("zzz qqq", 3, [](std::string_view i) { return i != "reply"; });
  ASSERT_EQ(z.hits.size(), 3u);
  EXPECT_EQ(z.hits[0].intent, "ask_time");
  EXPECT_EQ(z.hits[0].text, "Chào bạn, khỏe không?");
  EXPECT_EQ(z.hits[1].text, "Dịch sang tiếng Anh: Chúng tôi sẽ gửi hàng vào thứ Hai.");
  EXPECT_EQ(z.hits[2].intent, "rewrite");
  for (const auto& h : z.hits) EXPECT_EQ(h.score, 0);

  // Single letters and punctuation never count; apostrophes stay inside words.
  auto w = intent::nearest("what's I a ?", 1, [](std::string_view i) { return i == "ask_time"; });
  ASSERT_EQ(w.hits.size(), 1u);
  EXPECT_EQ(w.hits[0].text, "What's today's date?");
}

TEST(IntentBank, VectorModeMarginAndTheChatVote) {
  TempDir dir;
  const std::vector<float> q{1, 0, 0, 0};
  struct Case {
    float cos_top, cos_other;
    bool accepted;
  };
  for (const auto& c : std::vector<Case>{{0.559f, 0.5f, false}, {0.56f, 0.5f, true}}) {
    std::string query = fmt::format("query {}", c.cos_top);
    std::string top = fmt::format("explain {}", c.cos_top), other = fmt::format("other {}", c.cos_top);
    intent::set_embedder(scripted({{query, q}, {top, at_cos(c.cos_top, 1)}, {other, at_cos(c.cos_other, 2)}}));
    std::filesystem::remove(dir.path / "intent_bank.json");
    intent::init(dir.path / "intent_bank.json");
    ASSERT_TRUE(intent::learn(top, "explain_term"));
    ASSERT_TRUE(intent::learn(other, "summarize"));
    wait_indexed();
    auto n = intent::nearest(query, 8, nullptr);
    ASSERT_TRUE(n.by_vector);
    ASSERT_EQ(n.top, "explain_term");
    EXPECT_NEAR(n.hits[0].score, c.cos_top + 0.02f, 1e-6);  // learned examples score 0.02 above
    EXPECT_NEAR(n.margin, c.cos_top - c.cos_other, 1e-6);

    auto r = agent::chat_intent(nullptr, query, {}, {}, {}, std::atomic<bool>{false});
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->via, "knn");
      EXPECT_EQ(r->mode, "explain");
      EXPECT_EQ(r->intent, "explain_term");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "model-not-loaded");
    }
  }

  // One intent only: the margin is the top score; none allowed: empty.
  auto only = intent::nearest("query 0.56", 8, [](std::string_view i) { return i == "explain_term"; });
  EXPECT_NEAR(only.margin, only.hits[0].score, 1e-6);
  auto none = intent::nearest("query 0.56", 8, [](std::string_view) { return false; });
  EXPECT_TRUE(none.by_vector);
  EXPECT_TRUE(none.hits.empty());
  EXPECT_FALSE(none.top);
  EXPECT_EQ(none.margin, 0);

  // A learned copy of a seed hides the seed in vector mode.
  ASSERT_TRUE(intent::learn("Mấy giờ rồi?", "reply"));
  wait_indexed();
  auto hidden = intent::nearest("query 0.56", 200, nullptr);
  int copies = 0;
  for (const auto& h : hidden.hits) copies += h.text == "Mấy giờ rồi?";
  EXPECT_EQ(copies, 1);
  intent::set_embedder(util::Slot<embedder::Embedder>{});
}

TEST(IntentBank, BlocksAndStateLines) {
  intent::Near none;
  EXPECT_EQ(intent::examples_block(none), "Similar messages and their tool:\n");
  intent::Near two;
  two.hits = {{"best\nline", "reply", 0.9f}, {"second", "translate", 0.5f}};
  EXPECT_EQ(intent::examples_block(two),
            "Similar messages and their tool:\n\"second\" → translate\n\"best line\" → reply\n");

  intent::State s;
  EXPECT_EQ(s.line(), "");
  s.teaching = true;
  EXPECT_EQ(s.line(), "Now: you are giving the user a language lesson (their practice sentences and questions belong to it).");
  s.target = "English";
  s.offered = "create_note";
  EXPECT_EQ(s.line(),
            "Now: you are giving the user a English lesson (their practice sentences and questions belong to it); you "
            "just offered to do create_note for them.");
  EXPECT_TRUE(intent::is_side("set_reminder"));
  EXPECT_FALSE(intent::is_side("translate"));
  EXPECT_FALSE(intent::is_side("unknown"));
  EXPECT_EQ(intent::seeds().size(), 108u);
}
