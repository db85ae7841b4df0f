/*
 * Compares romanize_word with fixed expectations, first for single syllables composed
 * arithmetically from their parts, then for whole words under various language codes. The syllable
 * helper turns three indices into one UTF-8 character, so the tables are checked by position. The
 * word cases separate two outcomes: an empty string when nothing in the word survives, and no
 * value when the language has no rule.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "speech/asr/korean_romanize.h"
#include "util/text.h"

using korean_romanize::romanize_word;

namespace {

// The syllable built from initial i, vowel v and final f (Unicode's formula).
std::string syllable(int i, int v, int f) { return util::encode_utf8(char32_t(0xAC00 + (i * 21 + v) * 28 + f)); }

}  // namespace

// Each loop varies one index and holds the other two. Vowels use initial 11, whose own entry in
// the first list is a bare "a", so the expected strings show the vowel alone.
TEST(KoreanRomanize, EveryInitialVowelAndFinal) {
  const auto initials = util::split("ga kka na da tta ra ma ba ppa sa ssa a ja jja cha ka ta pa ha", " ");
  const auto vowels = util::split("a ae ya yae eo e yeo ye o wa wae oe yo u wo we wi yu eu ui i", " ");
  const auto finals = util::split("ga gak gak gak gan gan gan gat gal gak gam gal gal gal gap gal gam gap gap gat gat gang gat gat gak gat gap gat", " ");
  // The sizes are asserted first because the loops below index these vectors up to 18, 20 and 27.
  ASSERT_EQ(initials.size(), 19u);
  ASSERT_EQ(vowels.size(), 21u);
  ASSERT_EQ(finals.size(), 28u);
  for (int i = 0; i < 19; ++i) EXPECT_EQ(romanize_word(syllable(i, 0, 0), "ko"), initials[i]) << "initial " << i;
  for (int v = 0; v < 21; ++v) EXPECT_EQ(romanize_word(syllable(11, v, 0), "ko"), vowels[v]) << "vowel " << v;
  for (int f = 0; f < 28; ++f) EXPECT_EQ(romanize_word(syllable(0, 0, f), "ko"), finals[f]) << "final " << f;
  // Both ends of the block.
  EXPECT_EQ(romanize_word("\uAC00\uD7A3", "ko"), "gahit");
}

TEST(KoreanRomanize, Words) {
  struct Case {
    const char* word;
    const char* lang;
    std::optional<std::string> want;
  };
  // A wanted "" and a wanted nullopt are not interchangeable: "?!" in Korean gives an empty
  // string, while "EN" gives no value because codes are matched in lower case.
  const Case cases[] = {
      {"서울", "ko", "seoul"},
      {"안녕하세요", "ko", "annyeonghaseyo"},
      {"값", "ko", "gap"},
      {"한국어", "ko", "hangukeo"},    // no liaison across syllables
      {"KBS뉴스", "ko", "kbsnyuseu"},
      {"2024년", "ko", "nyeon"},
      {"?!", "ko", ""},
      {"ㄱㅏ", "ko", ""},             // loose jamo are not syllables
      {"it's", "ko", "it's"},
      {"Nẵng", "vi", "nang"},
      {"Đà", "vi", "a"},               // the stroked d has no decomposition
      {"l'été", "fr", "l'ete"},
      {"Straße", "de", "strae"},
      {"İstanbul", "en", "istanbul"},
      {"Ça", "pt", "ca"},
      {"ÁRBOL", "es", "arbol"},
      {"서울", "en", ""},              // the Latin rule drops other scripts
      {"naïve", "ja", std::nullopt},
      {"naïve", "EN", std::nullopt},
      {"naïve", "yue", std::nullopt},
      {"naïve", "English", std::nullopt},
      {"naïve", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(romanize_word(c.word, c.lang), c.want) << c.word << " / " << c.lang;
  for (const char* lang : {"en", "vi", "es", "fr", "de", "it", "pt", "nl", "id"})
    EXPECT_EQ(romanize_word("Ünïcödé-42", lang), "unicode") << lang;
}
