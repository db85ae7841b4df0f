// The language of a document from the characters of its beginning: scripts
// by count, Vietnamese by its letters, the big Latin-script languages by
// their commonest short words.
#include <unicode/uchar.h>

#include <array>

#include "library/text_measures.h"
#include "util/text.h"

namespace library {

namespace {

// In code points, cut after decoding, so no character is split.
constexpr size_t kLook = 30000;

// Setting bit 0x20 folds ASCII capitals onto small letters. Above ASCII, only alphabetic
// characters in the accented Latin ranges count, which leaves out signs such as "×".
bool is_latin_letter(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  if (c < 0xAA || !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return false;
  return (c >= 0xC0 && c <= 0x24F) || (c >= 0x1E00 && c <= 0x1EFF);
}

// Some of these letters, such as "ê" and "ô", are French too, so guess_language asks for a share
// of them, not a single one.
bool is_vietnamese(char32_t c) {
  static constexpr std::u32string_view kLetters = U"ăâđêôơưĂÂĐÊÔƠƯ";
  return (c >= 0x1EA0 && c <= 0x1EF9) || kLetters.find(c) != std::u32string_view::npos;
}

// Counts whole words, lower-cased to match the lists.
std::string vote(std::u32string_view head) {
  static const std::array<std::array<std::string_view, 10>, 4> kWords = {{
      {"of", "to", "is", "the", "and", "for", "are", "that", "with", "this"},
      {"le", "et", "les", "des", "est", "une", "qui", "pas", "pour", "dans"},
      {"zu", "der", "die", "und", "das", "ist", "mit", "ein", "auf", "nicht"},
      {"y", "el", "es", "los", "que", "una", "por", "las", "con", "para"},
  }};
  static const std::array<const char*, 4> kNames = {"English", "French", "German", "Spanish"};
  std::string lower = util::to_lower(util::encode_utf8(head));
  std::u32string s = util::decode_utf8(lower);
  std::array<size_t, 4> counts{};
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && !u_hasBinaryProperty(static_cast<UChar32>(s[i]), UCHAR_ALPHABETIC)) ++i;
    size_t b = i;
    while (i < s.size() && u_hasBinaryProperty(static_cast<UChar32>(s[i]), UCHAR_ALPHABETIC)) ++i;
    if (i == b) continue;
    std::string w = util::encode_utf8(std::u32string_view(s).substr(b, i - b));
    for (size_t l = 0; l < 4; ++l)
      for (auto word : kWords[l])
        if (w == word) ++counts[l];
  }
  size_t best = 0;
  // A tie goes to the later language: counts of 2, 0, 2, 0 give German. With no hit at all the
  // answer is English.
  for (size_t l = 1; l < 4; ++l)
    if (counts[l] >= counts[best]) best = l;
  return counts[best] == 0 ? "English" : kNames[best];
}

}  // namespace

// Returns "" when the text has too few letters to tell.
std::string guess_language(std::string_view text) {
  std::u32string all = util::decode_utf8(text);
  std::u32string_view head = std::u32string_view(all).substr(0, kLook);
  size_t kana = 0, han = 0, hangul = 0, cyr = 0, thai = 0, arabic = 0, latin = 0, viet = 0;
  for (char32_t c : head) {
    if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0xFF66 && c <= 0xFF9F)) ++kana;
    else if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF)) ++han;
    else if ((c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF)) ++hangul;
    else if (c >= 0x0400 && c <= 0x04FF) ++cyr;
    else if (c >= 0x0E00 && c <= 0x0E7F) ++thai;
    else if (c >= 0x0600 && c <= 0x06FF) ++arabic;
    else if (is_latin_letter(c)) {
      ++latin;
      viet += is_vietnamese(c);
    }
  }
  enum { Cjk, Hangul, Cyr, Thai, Arabic, Latin };
  // In the order of the enum, which the switch relies on. The weights make up for scripts that say
  // more per character: 7 Han characters score 21, as much as 21 Latin letters.
  const size_t scores[] = {3 * (kana + han), 3 * hangul, cyr, 2 * thai, arabic, latin};
  size_t win = 0;
  for (size_t i = 1; i < 6; ++i)
    if (scores[i] >= scores[win]) win = i;
  // 6 Han characters score 18 and are too few; 7 are enough.
  if (scores[win] < 20) return "";
  switch (win) {
    case Hangul: return "Korean";
    case Arabic: return "Arabic";
    case Thai: return "Thai";
    case Cyr: return "Russian";
    // Japanese mixes kana with Han, so an eighth is enough: 10 kana among 80 characters.
    case Cjk: return 8 * kana >= kana + han ? "Japanese" : "Chinese";
    default: break;
  }
  // Four in a hundred Latin letters suffice.
  if (25 * viet >= latin) return "Vietnamese";
  return vote(head);
}

}  // namespace library
