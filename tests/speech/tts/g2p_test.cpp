#include <gtest/gtest.h>

#include <thread>

#include "speech/tts/vi_g2p.h"
#include "test_support.h"
#include "tts_fixtures.h"

using util::Json;
using vi_g2p::g2p::G2PEngine;

namespace {

struct Case {
  const char* text;
  const char* phonemes;
};

std::unique_ptr<G2PEngine> engine(const std::filesystem::path& dir, const Json& spec, const char* name) {
  auto p = tts_test::make_dict(dir, spec, name);
  auto g = G2PEngine::open(p.string());
  EXPECT_TRUE(g) << g.error();
  return g ? std::move(*g) : nullptr;
}

// Vietnamese words, English words (marked "<en>"), two-reading words.
Json mixed_dict() {
  return {
      {"merged", Json::array({Json::array({"xin", "sin1"}), Json::array({"chào", "ʧaːw2"}),
                              Json::array({"bạn", "ɓaːn6"}), Json::array({"việt", " viət6 "}),
                              Json::array({"hello", "<en>həlˈoʊ"}), Json::array({"world", "<en> wˈɜːld"}),
                              Json::array({"a", "<en>ˈeɪ"}), Json::array({"2", "hai1"})})},
      {"common", Json::array({Json::array({"pin", "pin1", "<en>pˈɪn"}), Json::array({"game", "ɣeːm1", "<en>ɡˈeɪm"}),
                              Json::array({"x", " <en>ɛks", ""}), Json::array({"ko", "<en>koʊ ", ""})})},
  };
}

}  // namespace

TEST(G2P, PhonemizesMixedText) {
  TempDir dir;
  auto g = engine(dir.path, mixed_dict(), "mixed.bin");
  ASSERT_TRUE(g);
  const Case cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"Xin chào.", "sin1 ʧaːw2."},
      {"Hello, world!", "həlˈoʊ, wˈɜːld!"},
      {"xin? chào; bạn: Việt", "sin1? ʧaːw2, ɓaːn6, viət6"},
      // Two-reading words take the nearer neighbour's language, the right
      // one on a tie, and stop at boundaries.
      {"xin pin hello", "sin1 pˈɪn həlˈoʊ"},
      {"xin pin - hello", "sin1 pin1 həlˈoʊ"},
      {"hello pin - - xin", "həlˈoʊ pˈɪn sin1"},
      {"pin game hello", "pˈɪn ɡˈeɪm həlˈoʊ"},
      {"hello. pin", "həlˈoʊ. pin1"},
      {"hello (pin) hello", "həlˈoʊ pin1 həlˈoʊ"},
      {"pin", "pin1"},
      // The article.
      {"a hello", "ɐ həlˈoʊ"},
      {"A hello", "ɐ həlˈoʊ"},
      {"<en>a hello</en>", "ˈeɪ həlˈoʊ"},
      {"<EN>A</En> xin", "ˈeɪ sin1"},
      {"<en>pin</en> xin", "pˈɪn sin1"},
      // A span broken by a line break is text: brackets are silent, the tag
      // letters a word spelled out.
      {"<en>hello\nworld</en>", "en həlˈoʊ wˈɜːld en"},
      // Words the dictionary lacks: pieces with the word's language, else
      // spelled out.
      {"xinchào", "sin1 ʧaːw2"},
      {"Helloworld", "həlˈoʊ wˈɜːld"},
      {"pinbạn", "pin1 ɓaːn6"},
      {"pingame", "pˈɪn ɡˈeɪm"},
      {"123", "1hai13"},
      // A marked first reading: spelling out drops the marker, segmentation keeps it.
      {"x7", "ɛks7"},
      {"koko", "<en>koʊ <en>koʊ"},
      // Punctuation tidying.
      {"xin - chào \"bạn\"", "sin1 ʧaːw2 ɓaːn6"},
      {"xin… chào..", "sin1. ʧaːw2."},
      {"xin , - , chào", "sin1, ʧaːw2"},
  };
  for (const auto& c : cases) EXPECT_EQ(g->phonemize(c.text), c.phonemes) << c.text;
}

TEST(G2P, ArticleRuleFollowsTheResolvedLanguage) {
  TempDir dir;
  auto g = engine(dir.path,
                  {{"merged", Json::array({Json::array({"hello", "<en>həlˈoʊ"}), Json::array({"xin", "sin1"})})},
                   {"common", Json::array({Json::array({"a", "a1", "<en>ˈeɪ"})})}},
                  "article.bin");
  auto empty = engine(dir.path, Json::object(), "empty.bin");
  ASSERT_TRUE(g && empty);
  const Case cases[] = {
      {"a hello", "ɐ həlˈoʊ"},
      {"xin a", "sin1 a1"},
      {"<en>a</en>", "ˈeɪ"},
  };
  for (const auto& c : cases) EXPECT_EQ(g->phonemize(c.text), c.phonemes) << c.text;
  // Absent from the dictionary, a is spelled out as itself.
  EXPECT_EQ(empty->phonemize("A hello, 42"), "a hello, 42");
}

TEST(G2P, TokensCarryTheirLanguage) {
  TempDir dir;
  auto g = engine(dir.path, mixed_dict(), "mixed.bin");
  ASSERT_TRUE(g);
  auto t = g->tokenize("Xin pin, <en>chào</en> đt it’s ok");
  std::vector<std::tuple<std::string, std::string, bool>> got;
  for (const auto& k : t) got.emplace_back(k.lang, k.surface, k.explicit_en);
  const std::vector<std::tuple<std::string, std::string, bool>> want = {
      {"vi", "Xin", false}, {"vi", "pin", false}, {"punc", ",", false}, {"en", "chào", true},
      {"vi", "đt", false},  {"en", "it’s", false}, {"en", "ok", false},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(t[3].phonemes, "ʧaːw2");  // inside a span, a Vietnamese entry keeps its reading
  EXPECT_EQ(t[1].phonemes, "\x1fpin1\x1fpˈɪn\x1f");
}

TEST(G2P, SegmentationsAndFailuresAreCached) {
  TempDir dir;
  auto g = engine(dir.path, mixed_dict(), "mixed.bin");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->phonemize("xinchào 777"), "sin1 ʧaːw2 777");
  auto searches = g->file_searches();
  EXPECT_EQ(g->phonemize("xinchào 777"), "sin1 ʧaːw2 777");
  EXPECT_EQ(g->file_searches(), searches);
  EXPECT_EQ(g->cache_sizes().segment, 2u);  // "xinchào_vi" and the failed "777_en"
}

TEST(G2P, ConcurrentPhonemizeAgrees) {
  TempDir dir;
  auto warm = engine(dir.path, mixed_dict(), "mixed.bin");
  auto g = engine(dir.path, mixed_dict(), "mixed.bin");  // cold: the threads fill its caches
  ASSERT_TRUE(warm && g);
  const std::string text = "Xin chào pin hello, xinchào pingame 123 <en>a world</en>!";
  const std::string want = warm->phonemize(text);
  std::vector<std::thread> th;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i)
    th.emplace_back([&] {
      for (int k = 0; k < 100; ++k)
        if (g->phonemize(text) != want) ++wrong;
    });
  for (auto& t : th) t.join();
  EXPECT_EQ(wrong, 0);
}
