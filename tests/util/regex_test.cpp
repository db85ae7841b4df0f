/*
 * Exercises the regex wrapper on UTF-8 text: compiling yields a pattern or an error message, and a
 * match's groups are taken from the text that was searched.
 */
#include "util/regex.h"

#include <gtest/gtest.h>

TEST(Regex, UnicodeClassesAndCase) {
  auto words = util::Regex::compile(R"(\w+)");
  ASSERT_TRUE(words);
  std::string text = "Tiếng Việt, 2024!";
  std::vector<std::string> got;
  for (auto& m : words->find_all(text)) got.emplace_back(m.group(text, 0));
  EXPECT_EQ(got, (std::vector<std::string>{"Tiếng", "Việt", "2024"}));

  auto ci = util::Regex::compile("việt", {.ignore_case = true});
  EXPECT_TRUE(ci->search("TIẾNG VIỆT"));
  auto lazy = util::Regex::compile(R"(<(.+?)>)");
  EXPECT_EQ(lazy->replace_all("<a><b>", "[$1]"), "[a][b]");
  // On two spaces, \s+(?!\S) backs off to one, leaving the second to join "ok".
  auto pre = util::Regex::compile(R"('s|'t| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
  ASSERT_TRUE(pre);
  std::string t = "it's  ok";
  got.clear();
  for (auto& m : pre->find_all(t)) got.emplace_back(m.group(t, 0));
  EXPECT_EQ(got, (std::vector<std::string>{"it", "'s", " ", " ok"}));
}

TEST(Regex, ErrorsAndEmptyMatches) {
  auto bad = util::Regex::compile("(unclosed");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
  auto empty = util::Regex::compile("x*");
  // x* matches empty before each character and at the end; stepping by bytes would split é.
  EXPECT_EQ(empty->replace_all("aé", "-"), "-a-é-");
  EXPECT_TRUE(util::Regex::compile(R"(\d{2}:\d{2})")->full_match("12:30"));
}
