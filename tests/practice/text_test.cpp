/*
 * Pins how practice text is normalised, split and judged. Words are first brought to a common
 * form, which tokens and keys build on so that different spellings of the same sentence compare
 * equal. The other helpers pick usable sentences, recognise languages, measure shared vocabulary
 * and choose words worth learning. Inputs mix accents, curly quotes and abbreviations, because
 * these are where byte-wise or naive splitting would go wrong.
 */
#include "practice/text.h"

#include <gtest/gtest.h>

namespace {

namespace t = practice::text;
using V = std::vector<std::string>;

TEST(PracticeText, NormWordTable) {
  struct Case {
    const char* word;
    V out;
  };
  // One written word can give several spoken ones or none: contractions open up, "-" vanishes, and
  // numbers below 100 are spelled out while 100 and above stay as digits. A possessive such as
  // dog's just loses its apostrophe, whereas it's and what's become two words. Grouping commas are
  // dropped, but the point in 3.5 splits it into two words.
  const Case cases[] = {
      {"Don't", {"do", "not"}},       {"I'd", {"i", "would"}},        {"it\u2019s", {"it", "is"}},
      {"dog's", {"dogs"}},            {"we're", {"we", "are"}},       {"\u2019cause", {"cause"}},
      {"rock'n'roll", {"rock'n'roll"}}, {"42", {"forty", "two"}},     {"20", {"twenty"}},
      {"0", {"zero"}},                {"100", {"100"}},               {"2024", {"2024"}},
      {"1,000", {"1000"}},            {"3.5", {"three", "five"}},     {"U.S.", {"us"}},
      {"3:30", {"three", "thirty"}},  {"well-known", {"well", "known"}}, {"50%", {"fifty", "percent"}},
      {"%", {"percent"}},             {"-", {}},                      {"x-'s", {"x", "s"}},
      {"07", {"seven"}},              {"99999999999", {"99999999999"}}, {"shouldn't", {"should", "not"}},
      {"Gonna", {"going", "to"}},     {"e.g.", {"eg"}},               {"\"Okay,\"", {"ok"}},
      {"we'll", {"we", "will"}},      {"they've", {"they", "have"}},  {"I'm", {"i", "am"}},
      {"what's", {"what", "is"}},     {"ÉCOLE", {"école"}},
  };
  for (const auto& c : cases) EXPECT_EQ(t::norm_word(c.word), c.out) << c.word;
}

TEST(PracticeText, TokensKeysAndFillers) {
  auto with = t::tokens("Um, I think so", true);
  ASSERT_EQ(with.toks.size(), 3u);
  EXPECT_EQ(with.toks[0].text, "i");
  // The word index refers to the original text, so "i" keeps index 1 although the filler at index
  // 0 was dropped. Marks could not be tied back to the written words otherwise.
  EXPECT_EQ(with.toks[0].word, 1u);
  auto without = t::tokens("Um, I think so", false);
  ASSERT_EQ(without.toks.size(), 4u);
  EXPECT_EQ(without.toks[0].text, "um");
  EXPECT_EQ(without.toks[0].word, 0u);
  auto punct = t::tokens("?! ... --", false);
  // Pure punctuation still counts as words but produces no tokens, so the two lists can differ in
  // length.
  EXPECT_EQ(punct.words.size(), 3u);
  EXPECT_TRUE(punct.toks.empty());
  EXPECT_EQ(t::key("Don't   Stop!"), "do not stop");
  // A key is stable: taking the key of a key changes nothing.
  EXPECT_EQ(t::key("do not stop"), "do not stop");
  EXPECT_EQ(t::key("I have 3 cats."), t::key("i have three CATS"));
}

TEST(PracticeText, StemStopAndClean) {
  // Stems need not be real words ("runn", "boxe"); they serve for comparison. Short words such as
  // cats, goes and bring are left whole.
  const std::pair<const char*, const char*> stems[] = {{"running", "runn"}, {"played", "play"}, {"glasses", "glass"},
                                                      {"things", "thing"}, {"boxes", "boxe"},   {"cats", "cats"},
                                                      {"goes", "goes"},    {"sing", "sing"},    {"bring", "bring"}};
  for (auto [in, out] : stems) EXPECT_EQ(t::stem(in), out) << in;
  for (const char* w : {"", "seventy", "thousand", "the", "lot", "nineteen"}) EXPECT_TRUE(t::is_stop(w)) << w;
  // The lookup is case-sensitive, so "The" is not found and callers need to pass lower-case words.
  // The empty string counts as a stop word.
  for (const char* w : {"budget", "The", "cats"}) EXPECT_FALSE(t::is_stop(w)) << w;
  EXPECT_EQ(t::clean("\"(Hello, World!)\""), "Hello, World");
  // Trimming works on whole characters, so a lone multi-byte letter between dots survives.
  EXPECT_EQ(t::clean("...ự..."), "ự");
}

TEST(PracticeText, LanguageTests) {
  EXPECT_FALSE(t::looks_english("Hi!"));
  EXPECT_FALSE(t::looks_english("Xin chào bạn"));
  EXPECT_TRUE(t::looks_english("Green apples grow"));
  EXPECT_TRUE(t::looks_english("Hello there"));
  // Two plain words are too little evidence: "Hello world" fails while "Hello there" passes, and
  // three words such as "Green apples grow" are enough.
  EXPECT_FALSE(t::looks_english("Hello world"));
  EXPECT_TRUE(t::has_vi_marks("đi"));
  EXPECT_TRUE(t::has_vi_marks("\u1EA0"));
  EXPECT_FALSE(t::has_vi_marks("naive cafe"));
  EXPECT_TRUE(t::lang_is("English", "en"));
  EXPECT_TRUE(t::lang_is("  en-US ", "en"));
  EXPECT_TRUE(t::lang_is("en_GB", "en"));
  EXPECT_TRUE(t::lang_is("Tiếng Việt", "vi"));
  EXPECT_TRUE(t::lang_is("vi-VN", "vi"));
  EXPECT_FALSE(t::lang_is("vi_VN", "vi"));
  // A shared prefix is not a match; the code has to end there or be followed by a separator, as in
  // "en-US".
  EXPECT_FALSE(t::lang_is("eng", "en"));
  EXPECT_FALSE(t::lang_is("en", "fr"));
}

TEST(PracticeText, GoodSentenceTable) {
  struct Case {
    const char* text;
    bool need_end;
    bool ok;
  };
  const Case cases[] = {
      {"We need a bigger budget for travel.", true, true},
      {"We need a bigger\tbudget for travel.", true, false},
      {"We need a bigger budget for café.", true, false},
      {"Mail me at bob@example.com today please.", true, false},
      {"Visit http site about travel plans.", true, false},
      {"Room 12 has 3 beds and 4 chairs.", true, false},
      {"The NASA and NATO and UN teams met.", true, false},
      {"The NASA and NATO teams met again.", true, true},
      {"It is what it is.", true, false},
      {"Cats cats cats are here today.", true, false},
      {"She said \"we need more budget time.\"", true, true},
      {"We need more budget time (really.)", true, true},
      {"We need more budget time:", true, false},
      {"We need more budget time", false, true},
      {"we need more budget time.", true, false},
      {"\"We need more budget time.\"", true, true},
  };
  // Each rejected row breaks one rule, often next to a passing twin: three words in capitals fail
  // where two pass, and a colon fails as an ending where a full stop inside a closing quote or
  // bracket passes. A missing end mark is tolerated only when need_end is false.
  for (const auto& c : cases) EXPECT_EQ(t::good_sentence(c.text, 3, 12, c.need_end), c.ok) << c.text;
  // Two words fall below the minimum of 3.
  EXPECT_FALSE(t::good_sentence("Budget travel.", 3, 12, true));
}

TEST(PracticeText, SentencesTable) {
  // A full stop splits when a capital follows, so "vs. 7" stays together and "euros. We" does not.
  EXPECT_EQ(t::sentences("It costs 5 dollars vs. 7 euros. We pay."), (V{"It costs 5 dollars vs. 7 euros.", "We pay."}));
  EXPECT_EQ(t::sentences("Wait... what?"), (V{"Wait... what?"}));
  // The closing quote stays with its sentence, and runs of spaces or newlines shrink to one space.
  EXPECT_EQ(t::sentences("He said \"stop.\" Then   he\nleft!"), (V{"He said \"stop.\"", "Then he left!"}));
  EXPECT_EQ(t::sentences("Ask Dr. Smith. \u201CYes\u201D he said."), (V{"Ask Dr. Smith. \u201CYes\u201D he said."}));
  EXPECT_EQ(t::sentences("Done. Élan wins."), (V{"Done.", "Élan wins."}));
  EXPECT_TRUE(t::sentences(" \n ").empty());
}

TEST(PracticeText, OverlapCoverageAndLearnable) {
  // With nothing but stop words on one side there is nothing to divide by, and the result is
  // exactly 0, not NaN.
  EXPECT_EQ(t::overlap("the a of", "budget plans"), 0.0f);
  EXPECT_EQ(t::coverage("it is the", "budget"), 0.0f);
  EXPECT_EQ(t::coverage("The budget is limited", "We have a limited budget"), 1.0f);
  // Overlap is symmetric, twice the shared words over both counts: 2 * 2 / (3 + 2) = 0.8. Coverage
  // asks how much of the first text occurs in the second, here one word of three.
  EXPECT_FLOAT_EQ(t::overlap("budget travel plans", "budget travel"), 0.8f);
  EXPECT_FLOAT_EQ(t::coverage("budget travel plans", "budget"), 1.0f / 3.0f);
  std::set<std::string> missed{"budget"};
  EXPECT_EQ(t::learnable("\"Travel,\"", missed), "travel");
  // The word is trimmed and lower-cased before the lookup, so "Budget." is found among the missed
  // words. The later rejections come from a digit, a hyphen, too short a word and a stop word.
  EXPECT_EQ(t::learnable("Budget.", missed), std::nullopt);
  EXPECT_EQ(t::learnable("isn't", missed), "isn't");
  EXPECT_EQ(t::learnable("mp3s", missed), std::nullopt);
  EXPECT_EQ(t::learnable("well-known", missed), std::nullopt);
  EXPECT_EQ(t::learnable("go", missed), std::nullopt);
  EXPECT_EQ(t::learnable("there", missed), std::nullopt);
}

}  // namespace
