// Query terms for the keyword bonus of the library search, and the
// whole-word test it and the term suggestions share.
#include <unicode/uchar.h>

#include <algorithm>

#include "library/text_measures.h"
#include "util/text.h"

namespace library {

namespace {

// Hyphen, dot, slash and underscore are left out of the set, so "utf-8" or "a/b" stays one piece
// and query_terms can weigh it as a whole.
bool is_separator(char32_t c) {
  static constexpr std::u32string_view kSeps = U"?!,;:()[]{}\"'“”‘’«»。、？！：；（）「」『』";
  return util::is_space(c) || kSeps.find(c) != std::u32string_view::npos;
}

bool alpha(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool numeric(char32_t c) { return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE; }
bool letter_or_digit(char32_t c) { return alpha(c) || numeric(c); }
bool word_char(char32_t c) { return c == '_' || letter_or_digit(c); }
// Kana and ideographs only. Hangul is outside these ranges, so a Korean word goes the way of
// space-separated words.
bool query_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF66 && c <= 0xFF9F) || (c >= 0x31F0 && c <= 0x31FF);
}

// Exact comparison, so the word must already be lower case.
bool stop_word(std::string_view w) {
  static constexpr std::string_view kStop[] = {
      "the", "and", "for", "with", "that", "this", "what", "which", "when", "where", "does", "how", "why",
      "who", "are", "was", "were", "from", "into", "about", "have", "has", "can", "could", "would", "should",
      "will", "there", "their", "they", "them", "than", "then", "your", "you", "our", "its", "use", "used",
      "uses", "using", "between", "much", "many", "more", "most", "some", "any", "all", "also", "only", "just",
      "like", "make", "made", "need", "needs", "của", "những", "các", "một", "được", "không", "trong", "cho",
      "với", "như", "thế", "nào", "bao", "nhiêu", "là", "gì", "có", "và", "này", "đó", "khi", "để", "sao",
      "tại", "vì", "thì", "mà", "nên", "người", "dùng", "giúp"};
  return std::find(std::begin(kStop), std::end(kStop), w) != std::end(kStop);
}

}  // namespace

// Weights rank how telling a term is: 1.0 for names, codes and Latin runs inside CJK text, 0.6 for
// katakana runs and word pairs, 0.3 for plain words. "config FTS5 search engine" gives config 0.3,
// fts5 1.0, search 0.3, engine 0.3 and "search engine" 0.6.
std::vector<QueryTerm> query_terms(std::string_view query) {
  std::vector<QueryTerm> terms;
  auto add = [&](std::string text, float weight) {
    // A repeated term keeps the weight of its first appearance.
    for (auto& t : terms)
      if (t.text == text) return;
    terms.push_back({std::move(text), weight});
  };
  struct Entry {
    std::string text;
    bool plain;
  };
  // Every piece leaves an entry, even one that yields no term, so neighbours here are neighbours
  // in the query. The empty piece between the comma and the space of "search, engine" keeps those
  // two from pairing.
  std::vector<Entry> seq;

  std::u32string q = util::decode_utf8(query);
  std::vector<std::u32string> pieces(1);
  for (char32_t c : q) {
    if (is_separator(c)) pieces.emplace_back();
    else pieces.back() += c;
  }
  for (std::u32string& piece : pieces) {
    // Trims marks at both ends only: "--dry-run" becomes "dry-run".
    size_t b = 0, e = piece.size();
    while (b < e && !letter_or_digit(piece[b])) ++b;
    while (e > b && !letter_or_digit(piece[e - 1])) --e;
    std::u32string_view p(piece.data() + b, e - b);
    if (p.empty()) {
      seq.push_back({"", false});
      continue;
    }
    // CJK text has no spaces between words, so the piece is not a term itself; only its katakana
    // and ASCII runs are taken. "SQLiteのデータベース" gives sqlite and データベース.
    if (std::any_of(p.begin(), p.end(), query_cjk)) {
      std::u32string run;
      int kind = 0;  // 1 katakana, 2 Latin
      auto end_run = [&] {
        if (kind == 1 && run.size() >= 3) add(util::to_lower(util::encode_utf8(run)), 0.6f);
        if (kind == 2 && run.size() >= 2) add(util::to_lower(util::encode_utf8(run)), 1.0f);
        run.clear();
        kind = 0;
      };
      for (char32_t c : p) {
        int k = (c >= 0x30A0 && c <= 0x30FF) ? 1
                : (c < 0x80 && (std::isalnum(static_cast<int>(c)) || c == '-' || c == '.')) ? 2
                                                                                            : 0;
        if (k != kind) end_run();
        if (k) {
          kind = k;
          run += c;
        }
      }
      // No change of kind follows the last character, so its run is closed here.
      end_run();
      seq.push_back({"", false});
      continue;
    }
    std::string lower = util::to_lower(util::encode_utf8(p));
    bool digit = false, inner_upper = false, any_lower = false, marks = false;
    size_t letters = 0;
    for (size_t i = 0; i < p.size(); ++i) {
      char32_t c = p[i];
      if (c >= '0' && c <= '9') digit = true;
      if (alpha(c)) ++letters;
      // A capital at the start is ordinary sentence case and does not count; "iPhone" does.
      if (u_isUUppercase(static_cast<UChar32>(c)) && i > 0) inner_upper = true;
      if (u_isULowercase(static_cast<UChar32>(c))) any_lower = true;
      if (c == '-' || c == '.' || c == '/' || c == '_') marks = true;
    }
    // Two letters without a lower-case one mean an acronym such as "API", but also any word in a
    // script without case, such as Hangul. This test comes before the stop words, so "THE" passes
    // as a term.
    if (digit || inner_upper || (letters >= 2 && !any_lower) || marks) {
      add(lower, 1.0f);
      seq.push_back({lower, false});
    } else if (util::char_count(lower) >= 4 && !stop_word(lower)) {
      add(lower, 0.3f);
      seq.push_back({lower, true});
    } else {
      seq.push_back({lower, false});
    }
  }
  for (size_t i = 0; i + 1 < seq.size(); ++i)
    if (seq[i].plain && seq[i + 1].plain) add(seq[i].text + " " + seq[i + 1].text, 0.6f);
  return terms;
}

bool has_cjk_term(std::string_view term) {
  for (char32_t c : util::decode_utf8(term))
    if (query_cjk(c)) return true;
  return false;
}

// The views point into `text`, which must outlive them.
std::vector<std::string_view> word_runs(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    bool w;
    if (b < 0x80) {
      w = std::isalnum(b) || b == '_';
    } else {
      // At least one byte is stepped over, so the loop always ends.
      len = std::max<size_t>(util::first_char_bytes(text.substr(i)), 1);
      std::u32string c = util::decode_utf8(text.substr(i, len));
      w = !c.empty() && word_char(c[0]);
    }
    if (w && start == std::string_view::npos) start = i;
    if (!w && start != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// Compares bytes, so both arguments need the same case. A term with CJK characters matches
// anywhere; others need a non-word character or the text's edge on both sides. For "art" in "start
// art", the hit at 2 fails on the "t" before it and the one at 6 passes.
bool term_in(std::string_view text, std::string_view term) {
  if (term.empty()) return false;
  std::u32string t32 = util::decode_utf8(term);
  if (std::any_of(t32.begin(), t32.end(), query_cjk)) return text.find(term) != std::string_view::npos;
  size_t from = 0;
  while (true) {
    size_t at = text.find(term, from);
    if (at == std::string_view::npos) return false;
    bool before_ok = true, after_ok = true;
    if (at > 0) {
      // The character that ends right before the occurrence.
      size_t b = at - 1;
      while (b > 0 && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) --b;
      std::u32string c = util::decode_utf8(text.substr(b, at - b));
      before_ok = c.empty() || !word_char(c.back());
    }
    size_t end = at + term.size();
    if (end < text.size()) {
      std::u32string c = util::decode_utf8(text.substr(end, util::first_char_bytes(text.substr(end))));
      after_ok = c.empty() || !word_char(c[0]);
    }
    if (before_ok && after_ok) return true;
    // The term is not empty, so each round moves forward.
    from = end;
  }
}

}  // namespace library
