#include "speech/asr/korean_romanize.h"

#include <array>

#include "util/text.h"

namespace korean_romanize {

namespace {

constexpr char32_t kFirstSyllable = 0xAC00;
constexpr char32_t kLastSyllable = 0xD7A3;

constexpr std::array<std::string_view, 19> kInitials{
    "g", "kk", "n", "d", "tt", "r", "m", "b", "pp", "s", "ss", "", "j", "jj", "ch", "k", "t", "p", "h"};

constexpr std::array<std::string_view, 21> kVowels{
    "a", "ae", "ya", "yae", "eo", "e", "yeo", "ye", "o", "wa", "wae",
    "oe", "yo", "u", "wo", "we", "wi", "yu", "eu", "ui", "i"};

// Index 0 is "no final"; each final is said as its plain stop or nasal.
constexpr std::array<std::string_view, 28> kFinals{
    "", "k", "k", "k", "n", "n", "n", "t", "l", "k", "m", "l", "l", "l",
    "p", "l", "m", "p", "p", "t", "t", "ng", "t", "t", "k", "t", "p", "t"};

constexpr std::array<std::string_view, 9> kLatinLangs{"en", "vi", "es", "fr", "de", "it", "pt", "nl", "id"};

bool is_kept(char32_t c) { return (c >= U'a' && c <= U'z') || c == U'\''; }

// Syllable by syllable, with no sound changes across syllables: the aligner
// only needs letters close to what is heard, one run per syllable.
std::string korean(std::string_view word) {
  std::string out;
  for (char32_t c : util::decode_utf8(word)) {
    if (c >= kFirstSyllable && c <= kLastSyllable) {
      const uint32_t h = c - kFirstSyllable;
      out += kInitials[h / 588];
      out += kVowels[(h % 588) / 28];
      out += kFinals[h % 28];
    } else if (c >= U'A' && c <= U'Z') {
      out.push_back(static_cast<char>(c - U'A' + U'a'));
    } else if (is_kept(c)) {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string latin(std::string_view word) {
  std::string out;
  for (char32_t c : util::decode_utf8(util::normalize(word, util::NormalForm::NFD))) {
    if (util::is_mark(c)) continue;
    // The full lower-case mapping may be several characters (İ gives i and a dot).
    for (char32_t l : util::decode_utf8(util::to_lower(util::encode_utf8(c))))
      if (is_kept(l)) out.push_back(static_cast<char>(l));
  }
  return out;
}

}  // namespace

std::optional<std::string> romanize_word(std::string_view word, std::string_view lang) {
  if (lang == "ko") return korean(word);
  for (auto l : kLatinLangs)
    if (lang == l) return latin(word);
  return std::nullopt;
}

}  // namespace korean_romanize
