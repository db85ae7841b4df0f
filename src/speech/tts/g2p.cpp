// phonemize(): tokens with their dictionary readings, the language of
// two-reading words decided from their neighbours, words the dictionary
// lacks split into dictionary pieces or spelled out, then joined with the
// punctuation tidied.
#include <unicode/uchar.h>

#include <mutex>

#include "speech/tts/vi_g2p.h"
#include "util/regex.h"
#include "util/text.h"

namespace vi_g2p::g2p {

namespace {

// When the cache reaches this many words it is emptied as a whole, which bounds memory without
// tracking use.
constexpr size_t kSegmentCacheMax = 5000;
constexpr char kSep = '\x1f';  // separates the two readings of a "common" token

struct Patterns {
  // In `en_span` the tagged span is tried first, so that a complete span is taken whole. A tag
  // without its partner falls through to the other groups and yields "<", "en" and ">" as separate
  // tokens.
  util::Regex en_span, word_punct, en_tag;
};

const Patterns& patterns() {
  static const Patterns p{
      util::Regex::compile(R"((?i)(<en>.*?</en>)|(\w+(?:['’]\w+)*)|([^\w\s]))").value(),
      util::Regex::compile(R"((\w+(?:['’]\w+)*)|([^\w\s]))").value(),
      util::Regex::compile(R"((?i)</?en>)").value(),
  };
  return p;
}

// Lower case only, so a word must be lowered before its letters are looked up here.
const std::u32string& vi_letters() {
  static const std::u32string s = util::decode_utf8(
      "àáảãạăằắẳẵặâầấẩẫậèéẻẽẹêềếểễệìíỉĩịòóỏõọôồốổỗộơờớởỡợùúủũụưừứửữựỳýỷỹỵđ");
  return s;
}

// Unlike `vi_letters`, this has the plain vowels and leaves out đ, which has to count as a
// consonant in `has_syllable`.
const std::u32string& vowels() {
  static const std::u32string s = util::decode_utf8(
      "aeiouyàáảãạăằắẳẵặâầấẩẫậèéẻẽẹêềếểễệìíỉĩịòóỏõọôồốổỗộơờớởỡợùúủũụưừứửữựỳýỷỹỵ");
  return s;
}

// Marks that stop the search for a neighbour's language. A comma is not one of them, so context
// carries across it.
bool is_boundary(std::string_view s) {
  static constexpr std::string_view kBoundary = ".!?;:()[]{}";
  return s.size() == 1 && kBoundary.find(s[0]) != std::string_view::npos;
}

using util::trimmed;

// A reading with its English marker removed, trimmed.
std::string unmarked(std::string_view p) { return trimmed(util::replace_all(p, "<en>", "")); }

// The first character of the lower-case form of one character.
char32_t lower_first(char32_t c) {
  // ASCII skips the costly conversion. Elsewhere lowering can give several characters, of which
  // the first is enough to classify the letter.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  auto l = util::decode_utf8(util::to_lower(util::encode_utf8(c)));
  return l.empty() ? c : l[0];
}

// A piece is worth looking up when a vowel and a consonant meet in it.
bool has_syllable(std::u32string_view piece) {
  // "đi" passes, since a consonant is followed by a vowel, while "ng" or a single letter does not.
  // Digits and marks are skipped without resetting `prev`, so letters on either side of them still
  // count as meeting.
  enum { None, Vowel, Consonant } prev = None;
  for (char32_t raw : piece) {
    char32_t c = lower_first(raw);
    int cls;
    if (vowels().find(c) != std::u32string::npos) cls = Vowel;
    else if ((c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) ||
             (c >= 0xAA && u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC)))
      cls = Consonant;
    else continue;
    if (prev != None && prev != cls) return true;
    prev = static_cast<decltype(prev)>(cls);
  }
  return false;
}

// The reading of a common entry for a language when no context decided it.
const std::string& chosen_reading(const std::pair<std::string, std::string>& r, std::string_view lang) {
  // The first reading is the Vietnamese one, the second the English one. If the wanted one is
  // empty the other is used.
  if (lang == "en" && !r.second.empty()) return r.second;
  return r.first.empty() ? r.second : r.first;
}

// Segmentation keeps a first reading's markers; only second readings lose them.
std::string pick_reading(const std::pair<std::string, std::string>& r, std::string_view lang) {
  const std::string& p = chosen_reading(r, lang);
  // Addresses are compared, not text, because the two readings may be equal strings and only the
  // address tells which was chosen.
  return &p == &r.first ? trimmed(p) : unmarked(p);
}

// The single-reading dictionary wins over the two-reading one, the same order as in `tokenize`.
std::optional<std::string> lookup_piece(const G2PEngine& g, const std::string& w, std::string_view lang) {
  if (auto p = g.cached_lookup_merged(w)) return unmarked(*p);
  if (auto c = g.cached_lookup_common(w)) return pick_reading(*c, lang);
  return std::nullopt;
}

// The punctuation that reaches the model; other marks are silent.
std::optional<std::string_view> punct_piece(std::string_view s) {
  if (s == "!") return "!";
  if (s == "," || s == ":" || s == ";") return ",";
  if (s == "." || s == "\u2024" || s == "\u2025" || s == "\u2026") return ".";
  if (s == "?") return "?";
  return std::nullopt;
}

// The article "a" read in English is the reduced vowel, not the letter.
std::string article_rule(const Token& t, std::string piece) {
  // Only an untagged "a" is changed; inside <en> tags it keeps its dictionary reading.
  if (!t.explicit_en && util::to_lower(t.surface) == "a") return "\u0250";
  return piece;
}

}  // namespace

// Words get their language and reading here as far as the dictionary settles them. Two-reading
// words stay "common" until the last step, which needs the whole token list to see both
// neighbours.
std::vector<Token> G2PEngine::tokenize(std::string_view text) const {
  const auto& re = patterns();
  std::vector<Token> out;
  for (const auto& m : re.en_span.find_all(text)) {
    if (m.groups[1].first >= 0) {
      std::string inner = re.en_tag.replace_all(m.group(text, 1), "");
      std::string_view body = util::trim(inner);
      for (const auto& im : re.word_punct.find_all(body)) {
        if (im.groups[1].first >= 0) {
          std::string word(im.group(body, 1));
          std::string w = util::to_lower(word);
          // A tagged word takes an English reading or none: if the two-reading entry has no
          // English side, this stays unset and `phonemize` segments or spells the word.
          std::optional<std::string> ph;
          if (auto p = cached_lookup_merged(w)) ph = unmarked(*p);
          else if (auto c = cached_lookup_common(w); c && !c->second.empty()) ph = unmarked(c->second);
          out.push_back({"en", std::move(word), std::move(ph), true});
        } else {
          std::string ch(im.group(body, 2));
          out.push_back({"punc", ch, ch, true});
        }
      }
    } else if (m.groups[2].first >= 0) {
      std::string word(m.group(text, 2));
      std::string w = util::to_lower(word);
      Token t{"", word, std::nullopt, false};
      if (auto p = cached_lookup_merged(w)) {
        // The marker is the only sign of an English entry, so it is tested before `unmarked`
        // removes it.
        t.lang = p->find("<en>") != std::string::npos ? "en" : "vi";
        t.phonemes = unmarked(*p);
      } else if (auto c = cached_lookup_common(w)) {
        t.lang = "common";
        // The language is still open, so both readings are packed between separators, first then
        // second. `phonemize` unpacks the one that fits.
        t.phonemes = std::string(1, kSep) + trimmed(c->first) + kSep + unmarked(c->second) + kSep;
      } else {
        // For an unknown word, one Vietnamese letter is enough to make it "vi"; otherwise it is
        // "en". Its reading stays unset.
        bool vi = false;
        for (char32_t ch : util::decode_utf8(w))
          if (vi_letters().find(ch) != std::u32string::npos) vi = true;
        t.lang = vi ? "vi" : "en";
      }
      out.push_back(std::move(t));
    } else {
      std::string ch(m.group(text, 3));
      out.push_back({"punc", ch, ch, false});
    }
  }
  propagate_language(out);
  return out;
}

// Takes each run of "common" tokens as a block and gives it the language of the nearest decided
// token on either side. With "vi" two tokens to the left and "en" one to the right, the run
// becomes "en". Runs are settled from left to right, so an earlier run can serve as left context
// for a later one.
void G2PEngine::propagate_language(std::vector<Token>& tokens) {
  const size_t n = tokens.size();
  size_t i = 0;
  while (i < n) {
    if (tokens[i].lang != "common") {
      ++i;
      continue;
    }
    size_t w = i, j = i;
    while (j < n && tokens[j].lang == "common") ++j;

    std::optional<std::pair<std::string, size_t>> left, right;
    // The index is tested before it is lowered, so the scan covers w - 1 down to 0 and does
    // nothing for a run at the very start.
    for (size_t k = w, dist = 1; k-- > 0; ++dist) {
      if (is_boundary(tokens[k].surface)) break;
      if (tokens[k].lang == "vi" || tokens[k].lang == "en") {
        left = {tokens[k].lang, dist};
        break;
      }
    }
    // Punctuation that is no boundary and runs still "common" are passed over but add to the
    // distance.
    for (size_t k = j, dist = 1; k < n; ++k, ++dist) {
      if (is_boundary(tokens[k].surface)) break;
      if (tokens[k].lang == "vi" || tokens[k].lang == "en") {
        right = {tokens[k].lang, dist};
        break;
      }
    }
    // Vietnamese is the default when neither side decides. At equal distance the right neighbour
    // wins, because the comparison is strict.
    std::string lang = "vi";
    if (left && right) lang = left->second < right->second ? left->first : right->first;
    else if (left) lang = left->first;
    else if (right) lang = right->first;
    for (size_t k = w; k < j; ++k) tokens[k].lang = lang;
    i = j;
  }
}

// `best[i]` holds a reading for the first i characters, or nothing if no chain of pieces ends
// there. Positions are extended from left to right and a filled one is never replaced, so a
// whole-word entry, found from position 0, beats any split. An uncoverable word gives nothing, an
// empty one an empty reading.
std::optional<std::string> G2PEngine::segment_word(const std::string& word, std::string_view lang) const {
  const std::u32string c = util::decode_utf8(word);
  const size_t n = c.size();
  std::vector<std::optional<std::string>> best(n + 1);
  best[0] = "";
  for (size_t i = 0; i < n; ++i) {
    if (!best[i]) continue;
    for (size_t e = n; e > i; --e) {
      std::u32string_view piece(c.data() + i, e - i);
      // This keeps a word from being covered letter by letter; such words are left to `spell_out`.
      if (!has_syllable(piece)) continue;
      auto r = lookup_piece(*this, util::to_lower(util::encode_utf8(piece)), lang);
      if (!r) continue;
      if (!best[e]) best[e] = best[i]->empty() ? *r : *best[i] + " " + *r;
    }
  }
  return best[n];
}

// Letter readings are joined without spaces, unlike the pieces of `segment_word`. A character
// found in neither dictionary stands for itself in lower case.
std::string G2PEngine::spell_out(std::string_view surface, std::string_view lang) const {
  std::string out;
  for (char32_t ch : util::decode_utf8(surface)) {
    std::string s = util::to_lower(util::encode_utf8(ch));
    // Unlike segmentation, spelling drops the marker from either reading.
    if (auto p = cached_lookup_merged(s)) out += unmarked(*p);
    else if (auto c = cached_lookup_common(s)) out += unmarked(chosen_reading(*c, lang));
    else out += s;
  }
  return out;
}

std::string G2PEngine::phonemize(std::string_view text) const {
  std::vector<Token> tokens = tokenize(text);
  std::vector<std::string> pieces;
  pieces.reserve(tokens.size());
  for (const Token& t : tokens) {
    if (t.lang == "punc") {
      // A silent mark adds no piece at all, so it leaves no extra space when the pieces are
      // joined.
      if (auto p = punct_piece(t.surface)) pieces.emplace_back(*p);
      continue;
    }
    std::string piece;
    if (!t.phonemes) {
      std::string w = util::to_lower(t.surface);
      // The language is part of the key because a two-reading piece can sound different in each.
      std::string key = w + "_" + t.lang;
      // The outer level tells whether the cache knows the word, the inner one whether it could be
      // segmented. Failures are cached too, which saves repeating the search.
      std::optional<std::optional<std::string>> hit;
      {
        std::shared_lock lk(segment_cache_.m);
        if (auto it = segment_cache_.v.find(key); it != segment_cache_.v.end()) hit = it->second;
      }
      if (!hit) {
        // Segmentation runs without the lock so other threads are not held up. Two threads may
        // work on the same word, and the later one just stores the same result again.
        hit = segment_word(w, t.lang);
        std::unique_lock lk(segment_cache_.m);
        if (segment_cache_.v.size() >= kSegmentCacheMax) segment_cache_.v.clear();
        segment_cache_.v.insert_or_assign(key, *hit);
      }
      piece = *hit ? **hit : spell_out(t.surface, t.lang);
    } else {
      const std::string& p = *t.phonemes;
      // A leading and trailing separator mark a packed pair from `tokenize`. With those two
      // stripped, the one left in the middle divides the first reading from the second.
      if (p.size() >= 2 && p.front() == kSep && p.back() == kSep) {
        std::string_view inner(p.data() + 1, p.size() - 2);
        size_t at = inner.find(kSep);
        std::string_view a = inner.substr(0, at);
        std::string_view b = at == std::string_view::npos ? std::string_view{} : inner.substr(at + 1);
        piece = t.lang == "en" ? article_rule(t, std::string(b)) : std::string(a);
      } else {
        piece = t.lang == "en" ? article_rule(t, p) : p;
      }
    }
    pieces.push_back(trimmed(piece));
  }

  std::string s;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) s += ' ';
    s += pieces[i];
  }
  // Spaces before marks go first, so that ". ." becomes ".." and can then be collapsed. The
  // collapsing repeats because one pass over "...." still leaves "..".
  for (auto [from, to] : {std::pair{" .", "."}, {" ,", ","}, {" !", "!"}, {" ?", "?"}, {" ;", ";"}, {" :", ":"}})
    s = util::replace_all(s, from, to);
  while (s.find("..") != std::string::npos) s = util::replace_all(s, "..", ".");
  while (s.find(",,") != std::string::npos) s = util::replace_all(s, ",,", ",");
  return s;
}

}  // namespace vi_g2p::g2p
