/*
 * Turns English text into comparable pieces and judges sentences by them. words splits at
 * whitespace, norm_word lower-cases a word and breaks it into tokens through norm_piece, and
 * tokens ties each token to the index of its word. key joins those tokens, while content drops
 * fillers and stop words and stems the rest; good_sentence, overlap and coverage build on content.
 * The lookup tables hold lower-case text, so search them with normalised tokens. The static tables
 * are only read after they are built.
 */
#include "practice/text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <unordered_set>

#include "util/text.h"

namespace practice::text {

namespace {

using util::decode_utf8;
using util::encode_utf8;

bool alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool alnum(char32_t c) { return alphabetic(c) || util::is_number(c); }
bool upper(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Trims from both ends up to the first character that passes keep; characters inside stay even if
// they fail. Text with no passing character becomes empty.
template <class Pred>
std::u32string strip(std::u32string s, Pred keep) {
  size_t b = 0, e = s.size();
  while (b < e && !keep(s[b])) ++b;
  while (e > b && !keep(s[e - 1])) --e;
  return s.substr(b, e - b);
}

constexpr std::array<std::string_view, 10> kFillers{"um", "uh", "er", "mm", "ah", "eh", "erm", "hmm", "mhm", "uhm"};

constexpr std::array<std::string_view, 116> kStop{
    "a", "an", "the", "and", "or", "but", "to", "of", "in", "on", "at", "for", "with", "is", "are", "was", "were",
    "be", "been", "being", "am", "i", "you", "we", "they", "he", "she", "it", "this", "that", "these", "those", "do",
    "does", "did", "not", "so", "as", "by", "from", "have", "has", "had", "will", "would", "can", "could", "should",
    "shall", "may", "might", "must", "my", "your", "our", "their", "his", "her", "its", "me", "us", "them", "him",
    "there", "here", "what", "which", "who", "whom", "if", "then", "just", "about", "up", "out", "all", "some", "any",
    "no", "yes", "ok", "oh", "well", "let", "get", "got", "also", "very", "really", "more", "much", "than", "too",
    "into", "over", "how", "when", "where", "why", "now", "go", "going", "want", "like", "know", "think", "okay",
    "yeah", "right", "one", "s", "t", "something", "thing", "things", "lot"};

constexpr std::array<std::string_view, 20> kUnits{
    "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve",
    "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// The two empty entries let the tens digit index the table directly; norm_piece reads it from 20
// up.
constexpr std::array<std::string_view, 10> kTens{"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy",
                                                 "eighty", "ninety"};

// Whole-token spellings that the suffix rules would miss or split badly: by suffix, "won't" would
// give "wo not" and "can't" would give "ca not". Keys must be lower case with a straight
// apostrophe, the form norm_word produces.
const std::map<std::string_view, std::vector<std::string>>& exact_forms() {
  static const std::map<std::string_view, std::vector<std::string>> m{
      {"im", {"i", "am"}},         {"gotta", {"got", "to"}},      {"ive", {"i", "have"}},
      {"didnt", {"did", "not"}},   {"cant", {"can", "not"}},      {"youre", {"you", "are"}},
      {"okay", {"ok"}},            {"thats", {"that", "is"}},     {"dont", {"do", "not"}},
      {"whats", {"what", "is"}},   {"isnt", {"is", "not"}},       {"cannot", {"can", "not"}},
      {"wont", {"will", "not"}},   {"shan't", {"shall", "not"}},  {"can't", {"can", "not"}},
      {"doesnt", {"does", "not"}}, {"won't", {"will", "not"}},    {"werent", {"were", "not"}},
      {"ain't", {"is", "not"}},    {"alright", {"all", "right"}}, {"let's", {"let", "us"}},
      {"were'nt", {"were", "not"}}, {"gonna", {"going", "to"}},   {"wanna", {"want", "to"}}};
  return m;
}

// After these words "'s" is read as "is"; after others it is taken as a possessive. So "it's"
// gives "it is", but "dog's" gives "dogs".
constexpr std::array<std::string_view, 17> kIsStems{"it",   "he",   "she",  "who",     "how",     "why",
                                                    "that", "what", "here", "when",    "this",    "there",
                                                    "where", "nothing", "someone", "everyone", "everything"};

template <size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

// Appends the tokens of one piece to out. The first rule that fits wins, so the order matters:
// whole forms, then digits, then contraction suffixes, then "'s", then plain text.
void norm_piece(const std::string& p, std::vector<std::string>& out) {
  if (auto it = exact_forms().find(p); it != exact_forms().end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
    return;
  }
  if (!p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // Numbers below 100 are spelled out so that digits and words compare equal: "42" gives
    // "forty", "two" and "20" gives just "twenty". Larger numbers, and those too big for 32 bits,
    // stay as digits.
    if (ec == std::errc() && ptr == p.data() + p.size() && v < 100) {
      if (v < 20) {
        out.emplace_back(kUnits[v]);
      } else {
        out.emplace_back(kTens[v / 10]);
        if (v % 10) out.emplace_back(kUnits[v % 10]);
      }
    } else {
      out.push_back(p);
    }
    return;
  }
  struct Suffix {
    std::string_view end;
    size_t longer_than;
    std::string_view word;
  };
  static constexpr std::array<Suffix, 6> kSuffixes{{{"n't", 3, "not"},
                                                    {"'re", 3, "are"},
                                                    {"'ve", 3, "have"},
                                                    {"'ll", 3, "will"},
                                                    {"'d", 2, "would"},
                                                    {"'m", 2, "am"}}};
  for (const auto& s : kSuffixes) {
    // longer_than equals the length of the suffix, so a bare suffix is not split and the stem
    // before it is not empty.
    if (p.size() > s.longer_than && p.ends_with(s.end)) {
      out.push_back(p.substr(0, p.size() - s.end.size()));
      out.emplace_back(s.word);
      return;
    }
  }
  if (p.ends_with("'s")) {
    std::string st = p.substr(0, p.size() - 2);
    if (in(kIsStems, st)) {
      out.push_back(st);
      out.emplace_back("is");
    } else {
      out.push_back(st + "s");
    }
    return;
  }
  // Splitting at a hyphen can leave apostrophes at the edges of a piece: the middle of
  // "rock-'n'-roll" becomes "n". A piece of apostrophes alone adds no token.
  size_t b = p.find_first_not_of('\'');
  if (b == std::string::npos) return;
  size_t e = p.find_last_not_of('\'');
  out.push_back(p.substr(b, e - b + 1));
}

std::set<std::string> content_set(std::string_view t) {
  auto c = content(t);
  return {c.begin(), c.end()};
}

size_t shared(const std::set<std::string>& a, const std::set<std::string>& b) {
  size_t k = 0;
  for (const auto& w : a) k += b.count(w);
  return k;
}

}  // namespace

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::u32string cur;
  for (char32_t c : decode_utf8(text)) {
    // Flushing only a non-empty word means runs of spaces yield no empty entries; sentences relies
    // on that when it takes the first character of the next word.
    if (util::is_space(c)) {
      if (!cur.empty()) out.push_back(encode_utf8(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(encode_utf8(cur));
  return out;
}

size_t word_count(std::string_view text) { return words(text).size(); }

// Gives zero, one or several tokens for one whitespace word. Typographic apostrophes are made
// straight first, because the contraction rules look for the straight one.
std::vector<std::string> norm_word(std::string_view word) {
  std::u32string w = decode_utf8(util::to_lower(word));
  for (auto& c : w)
    if (c == 0x2018 || c == 0x2019 || c == 0x60 || c == 0x2BC) c = '\'';
  // Noted before the trim below removes the sign, so "50%" still ends as "fifty", "percent".
  bool percent = w.find(U'%') != std::u32string::npos;
  w = strip(std::move(w), alnum);
  // Dots go only when the rest is letters and apostrophes: "U.S." becomes "us", while "3.5" keeps
  // its dot and is split into "three", "five".
  if (std::all_of(w.begin(), w.end(), [](char32_t c) { return alphabetic(c) || c == '\'' || c == '.'; }))
    std::erase(w, U'.');
  // Likewise commas go only between digits, before they would act as separators: "1,000" becomes
  // "1000", not "one" and "000".
  if (std::all_of(w.begin(), w.end(), [](char32_t c) { return ascii_digit(c) || c == ','; })) std::erase(w, U',');

  std::vector<std::string> out;
  auto is_split = [](char32_t c) {
    return c == ':' || c == ',' || c == '-' || c == '.' || c == '/' || c == 0x2013 || c == 0x2014;
  };
  std::u32string piece;
  auto flush = [&] {
    std::u32string p = strip(piece, [](char32_t c) { return alnum(c) || c == '\''; });
    piece.clear();
    if (!p.empty()) norm_piece(encode_utf8(p), out);
  };
  for (char32_t c : w) {
    if (is_split(c)) flush();
    else piece += c;
  }
  flush();
  if (percent) out.emplace_back("percent");
  return out;
}

// A dropped filler, or a word that gives no token, still keeps its place in words, so each token's
// index stays valid for the text as written.
Tokens tokens(std::string_view text, bool drop_fillers) {
  Tokens t;
  t.words = words(text);
  for (size_t i = 0; i < t.words.size(); ++i)
    for (auto& p : norm_word(t.words[i])) {
      if (drop_fillers && in(kFillers, p)) continue;
      t.toks.push_back({std::move(p), static_cast<uint32_t>(i)});
    }
  return t;
}

// Fillers stay in, but case, outer punctuation and contractions no longer matter: "Don't stop!"
// and "do not stop" both give "do not stop". Changing the normalisation changes the keys of
// sentences already stored.
std::string key(std::string_view text) {
  std::string out;
  for (const auto& t : tokens(text, false).toks) {
    if (!out.empty()) out += ' ';
    out += t.text;
  }
  return out;
}

// Cuts at most one ending, and only from words long enough to leave a usable stem: "walking" and
// "walked" both give "walk", but "going" stays. Length is counted in characters; cutting by bytes
// works because the endings are ASCII.
std::string stem(std::string_view token) {
  size_t n = util::char_count(token);
  std::string s(token);
  if (n > 6 && s.ends_with("ing")) s.resize(s.size() - 3);
  else if (n > 5 && (s.ends_with("ed") || s.ends_with("es"))) s.resize(s.size() - 2);
  else if (n > 4 && s.ends_with("s")) s.resize(s.size() - 1);
  return s;
}

// Spelled-out numbers count as stop words, so a number does not become content in either spelling:
// content also skips tokens without a letter.
bool is_stop(std::string_view token) {
  return token.empty() || in(kStop, token) || in(kUnits, token) || in(kTens, token) || token == "hundred" ||
         token == "thousand";
}

std::string clean(std::string_view s) { return encode_utf8(strip(decode_utf8(s), alnum)); }

std::vector<std::string> content(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& t : tokens(text, true).toks) {
    // Must come before stem, as the table holds full words: "something" would turn into "someth"
    // and slip through.
    if (is_stop(t.text)) continue;
    auto cs = decode_utf8(t.text);
    if (std::none_of(cs.begin(), cs.end(), alphabetic)) continue;
    out.push_back(stem(t.text));
  }
  return out;
}

// True at the first letter from the Vietnamese block or the list. Some listed letters are shared
// with other languages, so "café" counts as well.
bool has_vi_marks(std::string_view text) {
  static const std::u32string kMarks = U"ăâđêôơưĂÂĐÊÔƠƯàáãèéìíòóõùúýỳ";
  for (char32_t c : decode_utf8(text))
    if ((c >= 0x1EA0 && c <= 0x1EF9) || kMarks.find(c) != std::u32string::npos) return true;
  return false;
}

bool looks_english(std::string_view text) {
  auto cs = decode_utf8(text);
  size_t n = cs.size();
  if (n < 4 || has_vi_marks(text)) return false;
  size_t ascii = std::count_if(cs.begin(), cs.end(), [](char32_t c) { return c < 0x80; });
  // At least 97% must be ASCII, which leaves room for a curly quote in a longer text: of 50
  // characters one may be outside ASCII (0.98), two may not (0.96).
  if (static_cast<float>(ascii) < 0.97f * static_cast<float>(n)) return false;
  auto t = tokens(text, false).toks;
  // One or two tokens are too little to go by, so one of them must be a known stop word.
  return t.size() > 2 || std::any_of(t.begin(), t.end(), [](const Tok& k) { return is_stop(k.text); });
}

// The label may be a code, a language name or a code with a region, in any case and with outer
// spaces. Codes other than "en" and "vi" give false.
bool lang_is(std::string_view label, std::string_view code) {
  std::string l = util::to_lower(util::trim(label));
  if (code == "en") return l == "en" || l == "english" || l.starts_with("en-") || l.starts_with("en_");
  if (code == "vi") return l == "vi" || l == "vietnamese" || l == "tiếng việt" || l.starts_with("vi-");
  return false;
}

// Decides whether a sentence suits practice: length within both limits, no links or tags, plain
// characters, enough varied content and a proper start. need_end also asks for closing
// punctuation.
bool good_sentence(std::string_view text, size_t min_words, size_t max_words, bool need_end) {
  auto ws = words(text);
  if (ws.size() < min_words || ws.size() > max_words) return false;
  std::string lower = util::to_lower(text);
  if (lower.find("http") != std::string::npos || lower.find("www.") != std::string::npos) return false;
  if (text.find('@') != std::string_view::npos || text.find('#') != std::string_view::npos) return false;
  static const std::u32string kPunct = U".,?!'\u2019\"\u201C\u201D-\u2013\u2014:;%$()&";
  for (char32_t c : decode_utf8(text)) {
    // The plain space is the only whitespace allowed, so a tab or line break rejects the text, as
    // does an accented letter.
    bool ok = c == ' ' || ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              kPunct.find(c) != std::u32string::npos;
    if (!ok) return false;
  }
  size_t with_digit = 0, multi_caps = 0;
  for (const auto& w : ws) {
    auto cs = decode_utf8(w);
    if (std::any_of(cs.begin(), cs.end(), ascii_digit)) ++with_digit;
    // Two capitals in one word mark an acronym or shouting: "NASA" counts, "Hello" does not. Up to
    // two such words pass.
    if (std::count_if(cs.begin(), cs.end(), upper) > 1) ++multi_caps;
  }
  if (with_digit > 2 || multi_caps > 2) return false;
  auto c = content(text);
  if (c.size() < 2) return false;
  // Counted by stem, so "walk", "walked" and "walking" are three uses of one word and reject the
  // sentence.
  std::map<std::string, size_t> seen;
  for (const auto& w : c)
    if (++seen[w] > 2) return false;
  auto trimmed = decode_utf8(util::trim(text));
  // Closing quotes and brackets are passed over first, so a sentence ending in a full stop and
  // then a quote mark still counts as finished.
  if (need_end) {
    std::u32string t = trimmed;
    while (!t.empty() && (t.back() == '"' || t.back() == '\'' || t.back() == 0x201D || t.back() == 0x2019 ||
                          t.back() == ')'))
      t.pop_back();
    if (t.empty() || (t.back() != '.' && t.back() != '?' && t.back() != '!')) return false;
  }
  if (trimmed.empty()) return false;
  char32_t f = trimmed.front();
  return (alphabetic(f) && upper(f)) || ascii_digit(f) || f == '"' || f == 0x201C;
}

// Joins words with single spaces until one ends a sentence. Text left over at the end is returned
// as a last sentence even without a final mark.
std::vector<std::string> sentences(std::string_view text) {
  static constexpr std::array<std::string_view, 15> kAbbrev{"mr",  "ms",  "dr",  "vs",  "st",  "jr",  "sr", "no",
                                                           "mrs", "e.g", "i.e", "etc", "inc", "ltd", "prof"};
  auto ws = words(text);
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < ws.size(); ++i) {
    if (!cur.empty()) cur += ' ';
    cur += ws[i];
    auto w = decode_utf8(ws[i]);
    while (!w.empty() && (w.back() == '"' || w.back() == '\'' || w.back() == ')' || w.back() == 0x2019 ||
                          w.back() == 0x201D))
      w.pop_back();
    if (w.empty()) continue;
    char32_t last = w.back();
    if (last != '.' && last != '?' && last != '!' && last != 0x2026) continue;
    // Only trailing dots go, to match the table: "Dr." becomes "dr" and "e.g." becomes "e.g". An
    // abbreviation does not end a sentence, even before a capital.
    std::u32string a = w;
    while (!a.empty() && a.back() == '.') a.pop_back();
    if (in(kAbbrev, util::to_lower(encode_utf8(a)))) continue;
    if (i + 1 < ws.size()) {
      char32_t n = decode_utf8(ws[i + 1]).front();
      // A mark ends the sentence only if the next word looks like a start, so "at 5 p.m. today"
      // stays whole.
      bool opens = (n >= 'A' && n <= 'Z') || ascii_digit(n) || n == '"' || (n >= 0x80 && alphabetic(n) && upper(n));
      if (!opens) continue;
    }
    out.push_back(std::move(cur));
    cur.clear();
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::optional<std::string> learnable(std::string_view word, const std::set<std::string>& excluded) {
  std::string cand = util::to_lower(clean(word));
  auto cs = decode_utf8(cand);
  // The exclusion is matched on the whole lower-cased word, not its stem, so excluding "walk"
  // still lets "walked" through.
  if (cs.size() <= 2 || is_stop(cand) || excluded.count(cand)) return std::nullopt;
  if (!std::all_of(cs.begin(), cs.end(), [](char32_t c) { return alphabetic(c) || c == '\''; })) return std::nullopt;
  return cand;
}

// Harmonic mean of the shares of distinct content words found in both texts, from 0 to 1. With 4
// words in a, 2 in b and 2 shared, p is 1, r is 0.5 and the result is about 0.67.
float overlap(std::string_view a, std::string_view b) {
  auto A = content_set(a), B = content_set(b);
  if (A.empty() || B.empty()) return 0.0f;
  size_t k = shared(A, B);
  // With nothing shared, p + r would be zero and the formula would divide by it.
  if (k == 0) return 0.0f;
  float p = static_cast<float>(k) / static_cast<float>(B.size());
  float r = static_cast<float>(k) / static_cast<float>(A.size());
  return 2 * p * r / (p + r);
}

// Unlike overlap this is one-sided: extra words in b cost nothing, and swapping the arguments can
// change the result.
float coverage(std::string_view a, std::string_view b) {
  auto A = content_set(a);
  if (A.empty()) return 0.0f;
  return static_cast<float>(shared(A, content_set(b))) / static_cast<float>(A.size());
}

}  // namespace practice::text
