#include "util/text.h"

#include <gtest/gtest.h>

TEST(Text, CaseAndNormalForms) {
  EXPECT_EQ(util::to_lower("ĐÂY Là TIẾNG Việt"), "đây là tiếng việt");
  EXPECT_EQ(util::to_upper("straße"), "STRASSE");
  std::string nfd = util::normalize("ệ", util::NormalForm::NFD);
  EXPECT_EQ(util::char_count(nfd), 3u);
  EXPECT_EQ(util::normalize(nfd, util::NormalForm::NFC), "ệ");
  EXPECT_EQ(util::normalize("ﬁ①", util::NormalForm::NFKD), "fi1");
}

TEST(Text, Utf8Streams) {
  std::string s = "Xin ch\xC3\xA0o\xC3\xA0";  // "à" (U+00E0) is two bytes
  EXPECT_EQ(util::utf8_complete_prefix(s.substr(0, s.size() - 1)), s.size() - 2);
  EXPECT_EQ(util::utf8_complete_prefix(s), s.size());
  std::string emoji = "a😀";
  for (size_t cut = 2; cut < emoji.size(); ++cut) EXPECT_EQ(util::utf8_complete_prefix(emoji.substr(0, cut)), 1u);
  EXPECT_FALSE(util::valid_utf8("a\xff"));
  EXPECT_EQ(util::decode_utf8("a\xff"), std::u32string(U"a\uFFFD"));
  EXPECT_EQ(util::encode_utf8(U"đ😀"), "đ😀");
}

TEST(Text, ClassesAndTrim) {
  EXPECT_TRUE(util::is_letter(U'ư'));
  EXPECT_TRUE(util::is_mark(U'\u0301'));
  EXPECT_TRUE(util::is_number(U'٣'));
  EXPECT_TRUE(util::is_emoji(U'😀'));
  EXPECT_FALSE(util::is_emoji(U'1'));
  EXPECT_TRUE(util::is_space(U'\u3000'));
  EXPECT_EQ(util::trim("\u3000 hi there\n\t"), "hi there");
  EXPECT_EQ(util::trim("   "), "");
}
