/*
 * Checks the library's text functions against fixed expectations: word and token measures,
 * sentence splitting, chunking, language guessing, query terms and whole-word matching. The
 * chunker tests build paragraphs of a known length with words(), wrap them with body() and head(),
 * and pass them through chunk(). That helper fixes the token counter and the unit limit, so chunk
 * borders do not depend on tokenizer files. The other tests are mostly tables of input and
 * expected answer, often with neighbouring rows on either side of a border. The tests share no
 * changing state and can run in any order.
 */
#include <gtest/gtest.h>

#include "library/text_measures.h"
#include "library/fixtures.h"
#include "test_support.h"

using docs::TextBlock;
using library::Chunk;

namespace {

// The estimate stands in for a real tokenizer, so the expected chunk borders below are tied to its
// figures and move if it changes.
const library::TokenCounter kEstimate = [](std::string_view t) { return library::estimate_tokens(t); };

// 120 is the number of units below which a new heading joins the running chunk instead of starting
// another.
std::vector<Chunk> chunk(const std::vector<TextBlock>& b) { return library::chunk_blocks_with(b, kEstimate, 120.0f); }

// n words, each sentence of `per` words ending in a full stop.
std::string words(size_t n, const std::string& w = "word", size_t per = 10) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += w;
    // The last word gets a full stop even when the sentence is short: 25 words end sentences after
    // words 10, 20 and 25. No space follows the final stop, so the result can be compared with
    // chunk text directly.
    if ((i + 1) % per == 0 || i + 1 == n) s += '.';
  }
  return s;
}

}  // namespace

TEST(Measures, Table) {
  EXPECT_FLOAT_EQ(library::word_units("two words"), 2);
  // Four Han characters at 0.6 each.
  EXPECT_FLOAT_EQ(library::word_units("中文文字"), 2.4f);
  // Four Thai code points, vowel signs included, at a quarter unit each; the next row has three.
  EXPECT_FLOAT_EQ(library::word_units("ภาษา"), 1.0f);
  EXPECT_FLOAT_EQ(library::word_units("ภาษ"), 0.75f);
  // Mixed text adds up: 1.2 for the two Han characters and 1 for the number.
  EXPECT_FLOAT_EQ(library::word_units("中文2024"), 2.2f);
  EXPECT_FLOAT_EQ(library::word_units("  "), 0);
  EXPECT_EQ(library::estimate_tokens(""), 2u);
  EXPECT_EQ(library::estimate_tokens("hello"), 4u);
  // Written as a sum: the 2 that empty text already has, then one group for each of the two words.
  EXPECT_EQ(library::estimate_tokens("a,b 中文"), 2u + (1 + 1 + 0) + (1 + 2));
  EXPECT_EQ(library::approx_tokens("abcdefg"), 3u);
  EXPECT_EQ(library::approx_tokens(""), 1u);
  EXPECT_FLOAT_EQ(library::code_ratio("x = f(y);"), 4.0f / 4.0f);
}

TEST(Measures, Sentences) {
  // The point in 3.14 has no space after it and does not split, while "Dr." does, as abbreviations
  // are not recognised. The Chinese full stop splits without a space, and a tail with no end mark
  // is kept.
  EXPECT_EQ(library::split_sentences("Pi is 3.14 today. Dr. Who! 你好。再见 end"),
            (std::vector<std::string>{"Pi is 3.14 today.", "Dr.", "Who!", "你好。", "再见 end"}));
  EXPECT_EQ(library::split_sentences("  "), std::vector<std::string>{});
}

TEST(Measures, TokenCounterFallsBackToTheEstimate) {
  TempDir tmp;
  // The folder is empty, so there is no tokenizer to load; 4 is the estimate for "hello" in the
  // table above.
  auto c = library::token_counter(tmp.path);
  EXPECT_EQ(c("hello"), 4u);
}

TEST(Chunker, SmallCases) {
  EXPECT_TRUE(chunk({}).empty());
  // "****" is nothing but markup, so once that is stripped the block is as blank as the one of
  // spaces.
  EXPECT_TRUE(chunk({body("   "), body("****")}).empty());
  auto one = chunk({body("**Bold** and __name__ here.", 4)});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (Chunk{"", 0, "Bold and name here.", 4, std::nullopt, std::nullopt}));
  // Two headings at the start: one chunk with the full path, both headings as text.
  auto two = chunk({head("A", 1), head("B", 2), body("Text.")});
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].heading, "A › B");
  EXPECT_EQ(two[0].text, "A\n\nB\n\nText.");
}

TEST(Chunker, HeadingPathsAndSplits) {
  // 130 words are 130 units, just over the limit of 120, so each later heading starts a chunk. C
  // is on the same level as B and replaces it in the path.
  std::string big = words(130);
  auto c = chunk({head("A", 1), body(big), head("B", 2), body(big), head("C", 2), body(big)});
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].heading, "A");
  EXPECT_EQ(c[1].heading, "A › B");
  EXPECT_EQ(c[2].heading, "A › C");
  // The chunk opens with its heading, so a break at a heading carries no sentence over from the
  // chunk before.
  EXPECT_TRUE(c[2].text.starts_with("C\n\n"));
  // Under 120 units the heading joins the chunk and its heading stays.
  auto small = chunk({head("A", 1), body(words(30)), head("B", 2), body(words(30))});
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(small[0].heading, "A");
  EXPECT_NE(small[0].text.find("\n\nB\n\n"), std::string::npos);
}

TEST(Chunker, OverlapTailMergeAndPages) {
  // 200 + 200 words: the second piece does not fit; the next chunk starts with the last sentence.
  auto c = chunk({body(words(200, "alpha"), 3), body(words(200, "beta"), 5)});
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].page, 3u);
  EXPECT_EQ(c[0].pageEnd, std::nullopt);
  EXPECT_TRUE(c[1].text.starts_with(words(10, "alpha") + "\n\n")) << c[1].text.substr(0, 80);
  // The carried sentence comes from page 3, so the chunk's range starts there although its own
  // paragraph is on page 5. A chunk within one page has no pageEnd, as c[0] shows.
  EXPECT_EQ(c[1].page, 3u);
  EXPECT_EQ(c[1].pageEnd, 5u);
  // A short last paragraph is merged into the chunk before.
  auto m = chunk({body(words(200), 1), body(words(140), 1), body(words(20, "tail"), 2)});
  ASSERT_EQ(m.size(), 1u) << ::testing::PrintToString(m);
  EXPECT_EQ(m[0].text, words(200) + "\n\n" + words(140) + "\n\n" + words(20, "tail"));  // the carried sentence is not repeated
  EXPECT_EQ(m[0].pageEnd, 2u);
}

TEST(Chunker, LongWordIsCut) {
  // With no space or sentence end to break at, the word itself has to be cut. The sizes must add
  // up to 3000, which rules out lost text, overlap and added separators; the number of pieces is
  // left open.
  std::string url(3000, 'x');
  auto c = chunk({body(url)});
  ASSERT_GE(c.size(), 2u);
  size_t total = 0;
  for (auto& ch : c) total += ch.text.size();
  EXPECT_EQ(total, url.size());
}

TEST(Chunker, HeadingAfterCarriedSentenceKeepsTheText) {
  // The first chunk is emitted with overlap; the carried sentence is
  // followed by text of its own, then a heading arrives below 120 units.
  auto c = chunk({body(words(340)), body(words(20, "beta")), head("Next", 1), body(words(60, "gamma"))});
  // The middle chunk holds 10 carried and 20 new words. It stays a chunk of its own despite being
  // below 120 units, and the heading opens the third without a carried sentence.
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[1].text, words(10) + "\n\n" + words(20, "beta"));
  EXPECT_EQ(c[2].heading, "Next");
  EXPECT_EQ(c[2].text, "Next\n\n" + words(60, "gamma"));
}

// Several rows sit at a border. Ten Hangul syllables beside 29 Latin letters are just over a
// quarter and give Korean; beside 30 they are exactly a quarter and give English. Four kana with
// 20 kanji give Japanese, two give Chinese. One English and one French word tie, and French wins.
TEST(Language, Table) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"", ""},
      {"1234567890 12345", ""},
      {"short text only", ""},
      {std::string("中文字符中文字符中文字符中文字"), "Chinese"},
      {"ひらがな" + std::string("漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字"), "Japanese"},
      {"ひら" + std::string("漢字漢字漢字漢字漢字漢字漢字漢字漢字漢字"), "Chinese"},
      {"한국어문장입니다한국" + std::string(" abcdefghijklmnopqrstuvwxyzabc"), "Korean"},
      {"한국어문장입니다한국" + std::string(" abcdefghijklmnopqrstuvwxyzabcd"), "English"},
      {"Tôi đang học tiếng Việt ở trường đại học", "Vietnamese"},
      {"The cat and the dog are with this owner for that day", "English"},
      {"le chat et le chien dans une maison pour les enfants", "French"},
      {"der Hund und die Katze ist mit dem Mann auf der Straße", "German"},
      {"el perro y el gato con los niños para una casa", "Spanish"},
      {"the le zzzzzzzzzzzzzzzzzzzzzzzz", "French"},
      {"Lorem ipsum dolor sit amet consectetur", "English"},
      {"Привет как дела у тебя сегодня друг", "Russian"},
  };
  for (auto& c : cases) EXPECT_EQ(library::guess_language(c.text), c.want) << c.text;
  std::string padded(30000, 'a');
  // Sixteen Chinese characters behind 35,000 bytes of Latin letters and spaces do not change the
  // answer.
  EXPECT_EQ(library::guess_language(padded + std::string(5000, ' ') + "中文字符中文字符中文字符中文字符"), "English");
}

TEST(QueryTerms, Table) {
  using T = library::QueryTerm;
  using V = std::vector<T>;
  // Comparing whole vectors checks the order of the terms as well as their weights.
  EXPECT_EQ(library::query_terms("GPU"), (V{{"gpu", 1.0f}}));
  // "the" is dropped, and no pair is made of "gpu" and "memory". In this table pairs come from two
  // neighbouring words of weight 0.3.
  EXPECT_EQ(library::query_terms("the GPU memory"), (V{{"gpu", 1.0f}, {"memory", 0.3f}}));
  EXPECT_EQ(library::query_terms("iPhone x86 Paris"), (V{{"iphone", 1.0f}, {"x86", 1.0f}, {"paris", 0.3f}}));
  EXPECT_EQ(library::query_terms("battery life estimation"),
            (V{{"battery", 0.3f}, {"life", 0.3f}, {"estimation", 0.3f}, {"battery life", 0.6f}, {"life estimation", 0.6f}}));
  // A comma followed by a space keeps the words from pairing; in the next row the comma stands
  // alone and they do pair.
  EXPECT_EQ(library::query_terms("battery, life"), (V{{"battery", 0.3f}, {"life", 0.3f}}));
  EXPECT_EQ(library::query_terms("battery,life"), (V{{"battery", 0.3f}, {"life", 0.3f}, {"battery life", 0.6f}}));
  EXPECT_EQ(library::query_terms("how does caching work"), (V{{"caching", 0.3f}, {"work", 0.3f}, {"caching work", 0.6f}}));
  EXPECT_EQ(library::query_terms("e-mail rev2.0 A+"), (V{{"e-mail", 1.0f}, {"rev2.0", 1.0f}}));
  // The particle between the katakana word and the Latin term is dropped, and the hyphenated term
  // stays whole.
  EXPECT_EQ(library::query_terms("メモリのGPU-4"), (V{{"メモリ", 0.6f}, {"gpu-4", 1.0f}}));
  EXPECT_EQ(library::query_terms("机器学习"), V{});
  EXPECT_EQ(library::query_terms("?!"), V{});
  // Duplicates are found after lowercasing, so both spellings make one term.
  EXPECT_EQ(library::query_terms("gpu GPU"), (V{{"gpu", 1.0f}}));
}

TEST(TermIn, WholeWords) {
  EXPECT_TRUE(library::term_in("dot net framework", "net"));
  EXPECT_FALSE(library::term_in("internet", "net"));
  // The underscore counts as part of a word. The next row shows that a rejected match does not end
  // the search.
  EXPECT_FALSE(library::term_in("net_id", "net"));
  EXPECT_TRUE(library::term_in("net_id and net", "net"));
  EXPECT_TRUE(library::term_in("gpu at start and end gpu", "gpu"));
  // The é after "caf" is a letter although it is not ASCII, so the word has not ended there.
  EXPECT_FALSE(library::term_in("café", "caf"));
  // Chinese is written without spaces, so a term inside a run of Han characters matches.
  EXPECT_TRUE(library::term_in("我们的机器学习模型", "机器"));
  EXPECT_FALSE(library::term_in("anything", ""));
}
