// The blog writer's text rules: cutting, sentences, section cleaning,
// language shares, title case, whole words and paragraph kinds.
#include <gtest/gtest.h>

#include "projects/blog.h"

namespace {

// The functions tested here work on plain strings and need no pool, file or model. Where a table
// is used, a loop passes each row through one function and prints the row's name or input when the
// result differs. Many rows sit in pairs on either side of a rule, such as four and five
// sentences, so a changed limit shows up as a flipped row.
TEST(BlogText, Cut) {
  struct Case {
    std::string text;
    // Counted in characters. For "ê ê ê ê ê" and 5 the first five are "ê ê ê"; their last space is
    // at byte 5, past 5 / 2, so the cut falls there and two letters remain.
    size_t max;
    std::string want;
  } cases[] = {
      {"abc def", 7, "abc def"},
      {"abc def", 5, "abc…"},            // the space at byte 3 lies past 5 / 2
      {"abcdefghij", 5, "abcde…"},       // no space: the characters as they come
      {"a bcdefgh", 6, "a bcde…"},       // a space at byte 1 is too early to cut at
      {"ê ê ê ê ê", 5, "ê ê…"},          // characters, not bytes, are kept
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(blog::cut(c.text, c.max), c.want) << c.text << " " << c.max;
}

TEST(BlogText, Sentences) {
  auto join = [](std::string_view t) {
    std::string out;
    // The pieces put together give the input again: the space or line feed after a sentence opens
    // the next one.
    for (auto s : blog::sentences(t)) out += "[" + std::string(s) + "]";
    return out;
  };
  EXPECT_EQ(join("It runs. Fast! Why? Yes"), "[It runs.][ Fast!][ Why?][ Yes]");
  // A dot before a digit ends nothing, and a run of marks stays with its sentence.
  EXPECT_EQ(join("Version 3.5 is out. Wow!! Done."), "[Version 3.5 is out.][ Wow!!][ Done.]");
  EXPECT_EQ(join("Wow!!"), "[Wow!!]");
  EXPECT_EQ(join("Hết.\nTiếp"), "[Hết.][\nTiếp]");
}

TEST(BlogText, CleanSection) {
  // Line breaks in prose become spaces, and more than four sentences are regrouped in threes,
  // whereas list and quote lines keep their breaks. A praising sentence survives when it brings
  // figures, as "120 ms" does.
  struct Case {
    const char* name;
    std::string heading, text, want;
  } cases[] = {
      {"heading, blank and bold repeat go", "Setup", "## Setup\n\n**setup**\nIt works.", "It works."},
      {"a longer first line stays", "Setup", "Setup notes\nMore.", "Setup notes More."},
      {"a line of stars stops the dropping", "Setup", "***\nSetup\nText.", "*** Setup Text."},
      {"a closing sources block goes", "X", "Body here.\n\n**Sources:**\n- a\n- b", "Body here."},
      {"sources in the middle drop the rest", "X", "One.\nReferences\nTwo.", "One."},
      {"Vietnamese sources line", "X", "Một.\nTài liệu tham khảo:\nHai.", "Một."},
      {"invented citations vanish", "X", "Latency fell [S2]. Then [S1, S3] it [commit 1a2b3c4 fix] rose [docs/setup.md › Install].",
       "Latency fell. Then it rose."},
      {"a plain bracket stays", "X", "See [note] here.", "See [note] here."},
      {"praise without facts goes", "X", "Our new pipeline is significantly faster. It is significantly faster: 120 ms instead of 480 ms.",
       "It is significantly faster: 120 ms instead of 480 ms."},
      {"praise in a table stays", "X", "| a seamless row |", "| a seamless row |"},
      {"five sentences become 3 + 2", "X", "A. B. C. D. E.", "A. B. C.\n\nD. E."},
      {"seven become 3 + 3 + 1", "X", "A. B. C. D. E. F. G.", "A. B. C.\n\nD. E. F.\n\nG."},
      {"four stay one paragraph", "X", "A. B.\nC. D.", "A. B. C. D."},
      {"list lines keep their breaks", "X", "Steps:\n- item\n1. First step\n> quote", "Steps:\n- item\n1. First step\n> quote"},
      {"3.5 is no list item", "X", "3.5 times faster. Then\nmore", "3.5 times faster. Then more"},
      {"only headings clean to nothing", "X", "# A\n## B\n", ""},
      {"empty", "X", "", ""},
  };
  // The function takes the text first and the heading second, the reverse of the row's order.
  for (const auto& c : cases) EXPECT_EQ(blog::clean_section(c.text, c.heading), c.want) << c.name;
}

TEST(BlogText, VietnameseShareAndDropEnglish) {
  // Four of the five words carry Vietnamese letters and "nhanh" has none: 4 / 5 = 0.8.
  EXPECT_FLOAT_EQ(blog::vietnamese_share("Hệ thống chạy nhanh hơn"), 0.8f);
  // With no word left to count the share is 1, so figures and code alone do not pass for English.
  EXPECT_FLOAT_EQ(blog::vietnamese_share("123 `x` 4.5"), 1.0f);
  // Words inside one code span are not counted.
  EXPECT_FLOAT_EQ(blog::vietnamese_share("Gọi `foo bar baz` rồi"), 1.0f);
  EXPECT_FLOAT_EQ(blog::vietnamese_share("plain english words"), 0.0f);

  std::string vi = "Chúng tôi đã sửa lỗi bộ nhớ trong tuần này.";
  std::string en10 = "We fixed the memory leak in the decoder this week.";
  std::string en7 = "We fixed the leak this week today.";
  // The English paragraph of ten words goes together with the blank line before it; the seven
  // words in the next check are too few to be dropped.
  EXPECT_EQ(blog::drop_english(vi + "\n\n" + en10), vi);
  EXPECT_EQ(blog::drop_english(vi + "\n\n" + en7), vi + "\n\n" + en7);
  EXPECT_EQ(blog::drop_english(en10 + "\n\n" + en10), en10 + "\n\n" + en10);  // never emptied
  EXPECT_EQ(blog::drop_english(vi + "\n\n| " + en10 + " |"), vi + "\n\n| " + en10 + " |");
}

TEST(BlogText, SentenceCase) {
  // Words found in the topic lose their capital, apart from the first word and those with capitals
  // further in, such as API and GitHub.
  struct Case {
    std::string title, topic, want;
  } cases[] = {
      {"Tối ưu Bộ nhớ với Redis", "tối ưu bộ nhớ redis", "Tối ưu bộ nhớ với redis"},
      {"Kết quả: Giảm độ trễ", "x", "Kết quả: giảm độ trễ"},
      {"Kết quả: Giảm Độ trễ", "x", "Kết quả: Giảm Độ trễ"},  // the next word is capitalised too
      {"Results: Faster builds", "x", "Results: Faster builds"},  // ASCII only: a name, perhaps
      {"Dùng API mới", "api", "Dùng API mới"},
      {"Redis  Cache", "redis cache", "Redis  cache"},  // the first word never changes; spacing kept
      {"Moving to GitHub Actions", "github actions", "Moving to GitHub actions"},
  };
  for (const auto& c : cases) EXPECT_EQ(blog::sentence_case(c.title, c.topic), c.want) << c.title;
}

TEST(BlogText, WholeWords) {
  // An underscore ends a word here, although topic_words keeps node_modules whole.
  EXPECT_TRUE(blog::has_word("the cache_size option", "cache"));
  EXPECT_TRUE(blog::has_word("(cache)", "cache"));
  // The first hit, inside "caches", fails on the letter behind it, so the search has to go on to
  // the next.
  EXPECT_TRUE(blog::has_word("caches and the cache", "cache"));
  EXPECT_FALSE(blog::has_word("caches", "cache"));
  EXPECT_FALSE(blog::has_word("precache", "cache"));
  EXPECT_FALSE(blog::has_word("cache2", "cache"));
  // The last UTF-8 byte of é is above 127 and has to count as part of a word, or "cache" would
  // match.
  EXPECT_FALSE(blog::has_word("écache", "cache"));
}

TEST(BlogText, BlockKinds) {
  struct Case {
    std::string text;
    // 0 is plain text, 1 a list item, 2 a table row and 3 a heading, quote or code fence. A list
    // mark needs a space behind it, so "-item" and "1.5 GB" are plain.
    unsigned kind;
  } cases[] = {
      {"12. Done", 1}, {"1.5 GB. Then", 0}, {"-item", 0}, {"- item", 1}, {"* item", 1}, {"> note", 3},
      {"| a | b |", 2}, {"## Head", 3},     {"```\ncode\n```", 3}, {"", 0},    {"  | x", 2}, {"Plain text.", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(blog::block_kind(c.text), c.kind) << c.text;
}

TEST(BlogText, Labels) {
  blog::Source s;
  s.title = "Sprint review";
  s.date = "2024-05-01";
  s.ref = "1a2b3c4";
  struct Case {
    const char* kind;
    bool english;
    std::string want;
  } cases[] = {
      {"meeting", true, "meeting \"Sprint review\" · 2024-05-01"},
      {"meeting", false, "họp \"Sprint review\" · 2024-05-01"},
      {"commit", false, "commit 1a2b3c4 · 2024-05-01"},
      {"note", true, "note · 2024-05-01"},
      {"note", false, "ghi chú · 2024-05-01"},
      {"doc", true, "Sprint review"},
  };
  for (const auto& c : cases) {
    // Changing just the kind shows which fields it uses: a meeting its title and date, a commit
    // its ref and date, a note the date, a document its title alone.
    s.kind = c.kind;
    EXPECT_EQ(s.label(c.english), c.want) << c.kind;
  }
}

}  // namespace
