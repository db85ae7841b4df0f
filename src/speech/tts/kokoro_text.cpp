/*
 * Takes text to model ids in three stages: `split_sentences` cuts it, `sentence_phonemes` turns
 * one sentence into symbols, and `phoneme_ids` maps those to numbers. In the middle stage words
 * pass through the G2P engine and then `fix_phonemes` along with their spelling, while other
 * tokens get only the general replacements. The patterns and the symbol table are built on first
 * use and only read afterwards.
 */
#include "speech/tts/kokoro_text.h"

#include <unordered_map>
#include <utility>

#include "speech/tts/vi_g2p.h"
#include "util/regex.h"
#include "util/text.h"

namespace kokoro_tts {

namespace {

struct Patterns {
  // `token` tries a word, then a run of white space, then any single character. `word` has the
  // same word form with anchors, to tell afterwards which kind of token was matched.
  util::Regex whitespace, sentence_end, token, word, gi_vowel;
};

const Patterns& patterns() {
  static const Patterns p{
      util::Regex::compile(R"(\s+)").value(),
      util::Regex::compile(R"([.!?…]+(?:["”’)]*))").value(),
      util::Regex::compile(R"([A-Za-zÀ-ỹĐđ]+(?:[-'][A-Za-zÀ-ỹĐđ]+)*|\s+|.)").value(),
      util::Regex::compile(R"(^[A-Za-zÀ-ỹĐđ]+(?:[-'][A-Za-zÀ-ỹĐđ]+)*$)").value(),
      util::Regex::compile(R"(^g[iìíỉĩị])").value(),
  };
  return p;
}

// The model's symbol table. Id 0 is the pad that frames every chunk, so no
// character has it.
const std::unordered_map<char32_t, int64_t>& vocab() {
  // A function-local static is initialised once even when several threads arrive together.
  static const std::unordered_map<char32_t, int64_t> v = [] {
    static constexpr std::pair<char32_t, int64_t> kTable[] = {
        {U';', 1}, {U':', 2}, {U',', 3}, {U'.', 4}, {U'!', 5}, {U'?', 6},
        {U'\u2014', 9}, {U'\u2026', 10}, {U'"', 11}, {U'(', 12}, {U')', 13}, {U'\u201C', 14}, {U'\u201D', 15},
        {U' ', 16},
        {U'\u0303', 17}, {U'\u02A3', 18}, {U'\u02A5', 19}, {U'\u02A6', 20}, {U'\u02A8', 21}, {U'\u1D5D', 22},
        {U'\uAB67', 23},
        {U'A', 24}, {U'I', 25}, {U'O', 31}, {U'Q', 33}, {U'S', 35}, {U'T', 36}, {U'W', 39}, {U'Y', 41},
        {U'\u1D4A', 42},
        {U'a', 43}, {U'b', 44}, {U'c', 45}, {U'd', 46}, {U'e', 47}, {U'f', 48}, {U'h', 50}, {U'i', 51},
        {U'j', 52}, {U'k', 53}, {U'l', 54}, {U'm', 55}, {U'n', 56}, {U'o', 57}, {U'p', 58}, {U'q', 59},
        {U'r', 60}, {U's', 61}, {U't', 62}, {U'u', 63}, {U'v', 64}, {U'w', 65}, {U'x', 66}, {U'y', 67},
        {U'z', 68},
        {U'\u0251', 69}, {U'\u0250', 70}, {U'\u0252', 71}, {U'\u00E6', 72}, {U'\u03B2', 75}, {U'\u0254', 76},
        {U'\u0255', 77}, {U'\u00E7', 78}, {U'\u0256', 80}, {U'\u00F0', 81}, {U'\u02A4', 82}, {U'\u0259', 83},
        {U'\u025A', 85}, {U'\u025B', 86}, {U'\u025C', 87}, {U'\u025F', 90},
        {U'\u0261', 92}, {U'\u0265', 99}, {U'\u0268', 101}, {U'\u026A', 102}, {U'\u029D', 103},
        {U'\u026F', 110}, {U'\u0270', 111}, {U'\u014B', 112}, {U'\u0273', 113}, {U'\u0272', 114},
        {U'\u0274', 115}, {U'\u00F8', 116}, {U'\u0278', 118}, {U'\u03B8', 119}, {U'\u0153', 120},
        {U'\u0279', 123}, {U'\u027E', 125}, {U'\u027B', 126}, {U'\u0281', 128}, {U'\u027D', 129},
        {U'\u0282', 130}, {U'\u0283', 131}, {U'\u0288', 132}, {U'\u02A7', 133}, {U'\u028A', 135},
        {U'\u028B', 136}, {U'\u028C', 138}, {U'\u0263', 139}, {U'\u0264', 140}, {U'\u03C7', 142},
        {U'\u028E', 143}, {U'\u0292', 147}, {U'\u0294', 148},
        {U'\u02C8', 156}, {U'\u02CC', 157}, {U'\u02D0', 158}, {U'\u02B0', 162}, {U'\u02B2', 164},
        {U'\u2193', 169}, {U'\u2192', 171}, {U'\u2197', 172}, {U'\u2198', 173}, {U'\u1D7B', 177},
    };
    return std::unordered_map<char32_t, int64_t>(std::begin(kTable), std::end(kTable));
  }();
  return v;
}

// Only the first match changes, because the callers mean the onset; the same symbol later in the
// word must stay.
void replace_first(std::string& s, std::string_view from, std::string_view to) {
  if (size_t at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
}

}  // namespace

std::string fix_phonemes(std::string_view phonemes, std::optional<std::string_view> word) {
  // The rules run one after another over the whole string, so order matters. "e-" must become its
  // own symbol before "-" is dropped, or a plain "e" would remain. Tone digits turn into arrows:
  // "5" gives a glottal stop and a rising arrow.
  static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
      {"t\u0283", "\u02A7"},   {"t\u032A", "\uE100"}, {"\uE100", "t"},        {"e-", "\u00E6"},
      {"1", "\u2192"},         {"7", "\u2192"},       {"2", "\u2198"},        {"\u025C", "\u2197"},
      {"3", "\u2197"},         {"4", "\u2193"},       {"5", "\u0294\u2197"}, {"6", "\u0294\u2193"},
      {"\u0257", "d"},         {"\u0290", "\u0292"},  {"\u032A", ""},         {"-", ""},
      {"\u2013", "\u2014"},    {"*", ""},             {"/", " "},             {"&", " "},
      {"'", ""},               {"\u2019", ""},        {"\u2018", ""},         {"\u0111", "d"},
      {"\u0329", ""},
  };
  std::string s(phonemes);
  for (auto [from, to] : kRules) s = util::replace_all(s, from, to);
  if (!word) return s;

  // Onsets the dictionary writes alike but the model tells apart by spelling.
  const std::string lw = util::to_lower(*word);
  // A lone "s" needs its own case, as the later test reads a second byte.
  if (lw == "s") {
    replace_first(s, "s", "\u0282");
  } else if (lw.size() >= 2 && lw.starts_with("th")) {
    replace_first(s, "t", "\u03B8");
  } else if (lw.size() >= 2 && lw.starts_with("tr")) {
    replace_first(s, "\u02A7", "\u0288\u0282");
  } else if (lw.size() >= 2 && lw[0] == 's' && std::string_view("chklmnptw").find(lw[1]) == std::string_view::npos) {
    // "sa" changes its onset, while "sk" or "sh" keeps the plain s. An accented vowel qualifies as
    // well, since the first byte of its UTF-8 form is not in the list.
    replace_first(s, "s", "\u0282");
  } else if (lw.size() >= 2 && lw.starts_with("gi")) {
    replace_first(s, "z", "\u029D");
  } else if (patterns().gi_vowel.search(lw)) {
    // Catches accented spellings such as "gì", whose second letter is not the plain "i" tested
    // above.
    replace_first(s, "z", "\u029D");
  }
  return s;
}

std::optional<int64_t> vocab_id(char32_t c) {
  const auto& v = vocab();
  if (auto it = v.find(c); it != v.end()) return it->second;
  return std::nullopt;
}

size_t vocab_size() { return vocab().size(); }

std::vector<std::string> split_sentences(std::string_view text) {
  const auto& re = patterns();
  const std::string t = re.whitespace.replace_all(util::trim(text), " ");
  std::vector<std::string> out;
  auto push = [&](std::string_view s) {
    if (auto x = util::trim(s); !x.empty()) out.emplace_back(x);
  };
  size_t start = 0;
  for (const auto& m : re.sentence_end.find_all(t)) {
    // The match takes in closing quotes and brackets after the mark, so they stay with the
    // sentence they end.
    size_t end = size_t(m.end());
    // "3.5" or "v.v" keep their dot: only a mark before a space or the end
    // closes a sentence.
    if (end < t.size()) {
      // Four bytes hold any one UTF-8 character, and only the first decoded one is used. In "3.5"
      // it is "5", so the loop goes on with `start` unmoved and the text stays in one sentence.
      auto rest = util::decode_utf8(std::string_view(t).substr(end, 4));
      if (rest.empty() || !util::is_space(rest[0])) continue;
    }
    push(std::string_view(t).substr(start, end - start));
    start = end;
  }
  // Text after the last closing mark is a sentence too; if nothing is left, `push` drops it.
  push(std::string_view(t).substr(start));
  return out;
}

std::string sentence_phonemes(const vi_g2p::g2p::G2PEngine& g2p, std::string_view sentence) {
  const auto& re = patterns();
  std::string s(sentence);
  // Curly apostrophes are made straight because the word pattern accepts only that form. Otherwise
  // a word like "don’t" would be cut in three and its parts looked up separately.
  s = util::replace_all(s, "\u2019", "'");
  s = util::replace_all(s, "\u2018", "'");
  std::string out;
  for (const auto& m : re.token.find_all(s)) {
    std::string_view tok = m.group(s, 0);
    auto first = util::decode_utf8(tok.substr(0, 4));
    // A run of white space becomes one space, which has an id of its own in the symbol table.
    if (!first.empty() && util::is_space(first[0])) out += ' ';
    else if (re.word.full_match(tok)) out += fix_phonemes(g2p.phonemize(tok), tok);
    else out += fix_phonemes(tok, std::nullopt);
  }
  return std::string(util::trim(out));
}

// Order is kept, so "a b" gives 43, 16, 44. The framing zeros are not added here but in
// `Model::run`, so the result can be empty.
std::vector<int64_t> phoneme_ids(std::string_view phonemes) {
  std::vector<int64_t> ids;
  for (char32_t c : util::decode_utf8(phonemes))
    if (auto id = vocab_id(c)) ids.push_back(*id);
  return ids;
}

}  // namespace kokoro_tts
