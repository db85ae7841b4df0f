#include "translate/mt_context.h"

#include <gtest/gtest.h>

namespace {

using mt_context::Pair;

std::vector<Pair> history(std::initializer_list<const char*> sources) {
  std::vector<Pair> h;
  for (const char* s : sources) h.emplace_back(s, std::string("T:") + s);
  return h;
}

std::vector<std::string> sources(const std::vector<Pair>& pairs) {
  std::vector<std::string> out;
  for (const auto& p : pairs) out.push_back(p.first);
  return out;
}

}  // namespace

TEST(MtContext, KeyWords) {
  using Set = std::unordered_set<std::string>;
  EXPECT_EQ(mt_context::key_words("The cat and GPU sat"), Set{});
  EXPECT_EQ(mt_context::key_words("Tables, table; TABLES!"), Set{"table"});
  EXPECT_EQ(mt_context::key_words("because không những Classes boss"), (Set{"classe", "bo"}));
  // Letters and numbers of any script are word characters; punctuation splits.
  EXPECT_EQ(mt_context::key_words("Đường-phố 2024x Привет"), (Set{"đường", "2024x", "привет"}));
  // A combining accent is no letter: decomposed "cafés" (e + U+0301) splits
  // into "cafe" and "s", and "résumé" into "re", "sume" and nothing.
  EXPECT_EQ(mt_context::key_words("cafe\u0301s"), Set{"cafe"});
  EXPECT_EQ(mt_context::key_words("re\u0301sume\u0301 là"), Set{"sume"});
  // Composed, the same words stay whole.
  EXPECT_EQ(mt_context::key_words("cafés résumé"), (Set{"café", "résumé"}));
}

TEST(MtContext, SelectContext) {
  // One or two pairs are used whole, in order.
  EXPECT_EQ(sources(mt_context::select_context("anything at all", history({"a"}))), (std::vector<std::string>{"a"}));
  EXPECT_EQ(sources(mt_context::select_context("x", history({"a", "b"}))), (std::vector<std::string>{"a", "b"}));

  // The two most recent, then the two best older ones in file order; pairs
  // without a shared key word are never chosen.
  auto h = history({"dragon castle", "nothing here", "dragon knight castle", "castle gate", "unrelated words",
                    "recent one", "recent two"});
  EXPECT_EQ(sources(mt_context::select_context("The dragon reached the castle", h)),
            (std::vector<std::string>{"recent one", "recent two", "dragon castle", "dragon knight castle"}));

  // Equal scores: the later pair wins the last place.
  auto tie = history({"castle first", "castle second", "castle third", "r1", "r2"});
  EXPECT_EQ(sources(mt_context::select_context("castle", tie)),
            (std::vector<std::string>{"r1", "r2", "castle second", "castle third"}));
  auto one_place = history({"castle first", "castle second", "dragon knight", "r1", "r2"});
  EXPECT_EQ(sources(mt_context::select_context("dragon knight castle", one_place)),
            (std::vector<std::string>{"r1", "r2", "castle second", "dragon knight"}));

  // Only stop words and short words in common: nothing older is taken.
  auto stop = history({"because really the cat", "r1", "r2"});
  EXPECT_EQ(sources(mt_context::select_context("because really the cat", stop)), (std::vector<std::string>{"r1", "r2"}));
}

TEST(MtContext, ContextPairs) {
  const auto base = history({"glossary term", "correction"});
  const auto h = history({"older castle line", "r1", "r2"});

  // Short texts leave the history out.
  EXPECT_EQ(mt_context::context_pairs("Wolf", base, h), base);
  EXPECT_EQ(mt_context::context_pairs("Wolf", {}, h), std::nullopt);
  EXPECT_EQ(mt_context::context_pairs("Wolfhound11", {}, h), std::nullopt);  // one word, 11 characters
  EXPECT_EQ(sources(*mt_context::context_pairs("Wolfhounds14c", {}, h)), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(sources(*mt_context::context_pairs("a b c dd", {}, h)), (std::vector<std::string>{"r1", "r2"}));  // 4 words
  EXPECT_EQ(sources(*mt_context::context_pairs("chào thế giới à", {}, h)), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(mt_context::context_pairs("any text at all here", {}, {}), std::nullopt);

  // Knowledge pairs first; a history pair with the same source is dropped,
  // and a repeated history line is used once.
  auto clash = history({"the castle wall", "glossary term", "glossary term"});
  auto got = mt_context::context_pairs("the castle wall is high", base, clash);
  ASSERT_TRUE(got);
  EXPECT_EQ(sources(*got), (std::vector<std::string>{"glossary term", "correction", "the castle wall"}));
  EXPECT_EQ((*got)[0].second, "T:glossary term");
}
