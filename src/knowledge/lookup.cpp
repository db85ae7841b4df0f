/*
 * Answers one text in stages: an exact translation by normalised source, else glossary terms found
 * in the text, else also similar corrections. Index reads happen inside one with_indexed call,
 * which copies out what the later stages need. Embedding the query and reading vectors wait until
 * that call has returned, because the vectors lock must not be taken under the store lock. The ids
 * gathered on the way are counted as uses at the end. The text helpers here define what a word and
 * a match are, so the stages and other callers agree.
 */
#include "knowledge/lookup.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "knowledge/internal.h"
#include "knowledge/vectors.h"
#include "util/text.h"

namespace knowledge {

namespace {

// Compared with lower-cased words, so entries must be lower case. key_words drops words under
// three characters before it looks here, so the shorter entries matter only to a caller without
// that length test.
constexpr std::array<std::string_view, 63> kStopWords{
    "the", "a", "an", "and", "or", "but", "to", "of", "in", "on", "at", "for", "with", "is", "are", "was",
    "were", "be", "it", "this", "that", "i", "you", "we", "they", "he", "she", "my", "your", "our", "so", "do",
    "not", "và", "là", "của", "có", "cho", "với", "những", "các", "một", "thì", "mà", "này", "đó", "tôi",
    "bạn", "chúng", "ta", "được", "không", "đã", "sẽ", "đang", "rất", "cũng", "như", "khi", "để", "trong",
    "ra", "vào"};

bool is_stop_word(std::string_view w) {
  return std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end();
}

// The four ASCII ranges leave out digits, letters and the space; 0x2026 is the one-character
// ellipsis. Other non-ASCII punctuation stays in a normalised text.
bool is_edge_punct(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E) || c == 0x2026;
}

// The last range holds the Vietnamese letters with stacked marks, such as U+1EA1. Scripts such as
// Chinese or Thai fall outside every range, so their terms match anywhere in a text.
bool is_latin_letter(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0x24F) ||
         (c >= 0x1E00 && c <= 0x1EFF);
}

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The code point ending at byte `end`, or none at the start.
std::optional<char32_t> prev_char(std::string_view s, size_t end) {
  // U8_PREV moves a signed index backwards and gives a negative value for ill-formed bytes. Those
  // become U+FFFD, which is no word character, so broken input next to a match acts as a word
  // boundary.
  if (end == 0) return std::nullopt;
  int32_t i = static_cast<int32_t>(end);
  UChar32 c;
  U8_PREV(bytes(s), 0, i, c);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// The mirror of prev_char: none at the end of the text, U+FFFD for ill-formed bytes.
std::optional<char32_t> char_at(std::string_view s, size_t start) {
  if (start >= s.size()) return std::nullopt;
  int32_t i = static_cast<int32_t>(start);
  UChar32 c;
  U8_NEXT(bytes(s), i, static_cast<int32_t>(s.size()), c);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool lang_eq(std::string_view a, std::string_view b) { return detail::eq_ascii_ci(a, b); }

// The side-of-language rule the exact hit and the corrections share.
bool tm_langs_match(const TmEntry& e, std::string_view sl, std::string_view tl) {
  // An empty source language on either side matches anything, but the target language must always
  // be equal, since a translation into another language is of no use.
  return (e.source_lang.empty() || sl.empty() || lang_eq(e.source_lang, sl)) && lang_eq(e.target_lang, tl);
}

// One glossary hit, held by position; it is valid only inside the with_indexed call that made it.
struct TermMatch {
  uint32_t index;   // position in store.terms
  bool reversed;    // the target was found in the text
  int priority;     // 0: the lookup's domain, 1: no domain
  size_t length;    // bytes of the side found
};

// A copy of the entry's fields, because candidates are scored after the store lock is released and
// the entry may change by then.
struct Cand {
  std::string id, source, translation;
  uint64_t created = 0;
  uint64_t overlap = 0;
};

// The score is a dot product when by_vector is set and a count of shared words otherwise, so
// scores compare only within one kind. cand points into the candidate list, which must not grow
// while these exist.
struct Scored {
  bool by_vector;
  float score;
  const Cand* cand;
};

}  // namespace

float detail::dot(const std::vector<float>& a, const std::vector<float>& b) {
  // Sixteen running sums, so the loop vectorises.
  size_t n = std::min(a.size(), b.size()), i = 0;
  // With 20 values the first loop takes 16, one per sum, and the tail loop adds the last 4. Empty
  // vectors give 0, so callers check for a zero length themselves.
  float acc[16] = {};
  for (; i + 16 <= n; i += 16)
    for (size_t j = 0; j < 16; ++j) acc[j] += a[i + j] * b[i + j];
  float d = 0;
  for (float x : acc) d += x;
  for (; i < n; ++i) d += a[i] * b[i];
  return d;
}

bool detail::is_alnum(char32_t c) { return util::is_alphanumeric(c); }

util::Json to_json(const Lookup& l) {
  util::Json j = util::Json::object();
  // The key is written even without a hit, as null, so a reader can count on its presence.
  j["exact"] = l.exact ? util::Json(*l.exact) : util::Json(nullptr);
  util::Json pairs = util::Json::array();
  for (const auto& [a, b] : l.pairs) pairs.push_back(util::Json::array({a, b}));
  j["pairs"] = std::move(pairs);
  j["termsUsed"] = l.terms_used;
  j["correctionsUsed"] = l.corrections_used;
  return j;
}

// For example "  Hello,   World! " becomes "hello, world": the edge spaces and the final mark go,
// the inner comma stays. Exact hits and the duplicate check of memories compare this form, so a
// change here changes what counts as the same text.
std::string normalize(std::string_view text) {
  std::u32string in = util::decode_utf8(util::to_lower(text));
  std::u32string out;
  out.reserve(in.size());
  bool pending_space = false;
  for (char32_t c : in) {
    if (util::is_space(c)) {
      // A space is only noted here and written before the next visible character, so leading and
      // trailing runs never reach the output.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(U' ');
    pending_space = false;
    out.push_back(c);
  }
  size_t b = 0, e = out.size();
  while (b < e && is_edge_punct(out[b])) ++b;
  while (e > b && is_edge_punct(out[e - 1])) --e;
  return util::encode_utf8(std::u32string_view(out).substr(b, e - b));
}

// "The red-brown fox, it's" gives "red-brown", "fox" and "it's": hyphens and apostrophes belong to
// words, and "the" is a stop word.
std::unordered_set<std::string> key_words(std::string_view text) {
  std::unordered_set<std::string> out;
  std::u32string lower = util::decode_utf8(util::to_lower(text));
  size_t start = 0;
  auto piece = [&](size_t end) {
    // The length is in code points, not bytes, so "cà" counts as two characters and is dropped
    // although it takes three bytes.
    if (end - start >= 3) {
      std::string w = util::encode_utf8(std::u32string_view(lower).substr(start, end - start));
      if (!is_stop_word(w)) out.insert(std::move(w));
    }
  };
  for (size_t i = 0; i < lower.size(); ++i) {
    if (detail::is_word_char(lower[i])) continue;
    piece(i);
    start = i + 1;
  }
  // The loop closes a word only at a separator, so a word that runs to the end of the text is
  // closed here.
  piece(lower.size());
  return out;
}

bool detail::is_word_char(char32_t c) { return c == U'\'' || c == U'-' || is_alnum(c); }

bool detail::has_latin_letter(std::string_view s) {
  for (char32_t c : util::decode_utf8(s))
    if (is_latin_letter(c)) return true;
  return false;
}

bool detail::contains_lower(std::string_view hay, std::string_view needle, bool latin) {
  // find would report an empty needle at position 0, so without this test an empty term side would
  // match every text.
  if (needle.empty()) return false;
  if (!latin) return hay.find(needle) != std::string_view::npos;
  size_t pos = 0;
  while (true) {
    size_t at = hay.find(needle, pos);
    if (at == std::string_view::npos) return false;
    size_t end = at + needle.size();
    auto before = prev_char(hay, at);
    auto after = char_at(hay, end);
    // Looking for "cat" in "concatenate cat", the hit at byte 3 fails because "n" precedes it; the
    // one at byte 12 has a space before and the end after, so it counts. A missing neighbour is a
    // boundary.
    if ((!before || !detail::is_word_char(*before)) && (!after || !detail::is_word_char(*after))) return true;
    pos = end;
  }
}

bool contains_term(std::string_view hay, std::string_view needle) {
  return detail::contains_lower(hay, needle, detail::has_latin_letter(needle));
}

Lookup lookup(std::string_view text, std::string_view sl, std::string_view tl, std::string_view domain) {
  Lookup out;
  std::string norm = normalize(text);
  std::string lower = util::to_lower(text);
  auto words = key_words(text);
  size_t K = words.size();
  size_t W = util::count_words(text);

  // Every entry of the language pair is a candidate; when no vector can take
  // part (no embedder, no cached query), only entries sharing at least two
  // key words can be kept, and the word index finds exactly those.
  bool full = embedder_loaded() || (W >= 3 && detail::recent_has(text));

  std::vector<std::string> term_ids, tm_ids;
  std::vector<Cand> cands;
  bool any_cand = false;

  detail::with_indexed([&](const Store& s, const detail::Index& ix) {
    // 1. Exact hit: the newest entry with the same normalised source.
    for (uint32_t i : ix.tm_with_norm(norm)) {
      const TmEntry& e = s.tm[i];
      if (!tm_langs_match(e, sl, tl)) continue;
      out.exact = e.translation;
      tm_ids.push_back(e.id);
      // Leaves only the lambda. The candidates stay empty, so the correction stage is skipped, but
      // the use of this entry is still counted.
      return;
    }

    // 2. Glossary terms found in the text.
    std::vector<TermMatch> matches;
    // Terms sharing a side share its containment answer.
    std::unordered_map<const detail::LowerText*, bool> found;
    // The memo is keyed by address, which works because the index keeps one LowerText per distinct
    // string.
    auto contains = [&](const detail::LowerText& side) {
      auto [it, fresh] = found.try_emplace(&side, false);
      if (fresh) it->second = detail::contains_lower(lower, side.lower, side.latin);
      return it->second;
    };
    // Per language pair: may a term of it match directly, or reversed?
    std::vector<char> direct_ok, reversed_ok;
    // The language rule is worked out once per pair, so each term costs one table read. A term
    // stored en to vi also serves a vi to en lookup: it fails the direct test, and its target side
    // is then sought in the text.
    for (const auto& [tsl, ttl] : ix.lang_pairs()) {
      direct_ok.push_back((tsl.empty() || sl.empty() || lang_eq(tsl, sl)) && lang_eq(ttl, tl));
      reversed_ok.push_back((ttl.empty() || sl.empty() || lang_eq(ttl, sl)) && lang_eq(tsl, tl));
    }
    // Stays at UINT32_MAX when the domain is empty or no term has it, which equals no real index,
    // so only terms without a domain pass.
    uint32_t own_domain = UINT32_MAX;
    for (uint32_t d = 1; d < ix.domains().size(); ++d)
      if (ix.domains()[d] == domain) own_domain = d;
    for (uint32_t i : ix.term_candidates(lower)) {
      uint32_t d = ix.term_domain(i), pair = ix.term_lang_pair(i);
      int priority;
      if (d == 0) priority = 1;
      else if (d == own_domain) priority = 0;
      else continue;
      if (direct_ok[pair] && contains(ix.term_source(i))) {
        matches.push_back({i, false, priority, s.terms[i].source.size()});
      } else if (reversed_ok[pair] && contains(ix.term_target(i))) {
        matches.push_back({i, true, priority, s.terms[i].target.size()});
      }
    }
    // Terms of the lookup's own domain come first, then longer sides, which are more specific.
    // Ties keep store order, and the cut to eight below relies on this sorting.
    std::stable_sort(matches.begin(), matches.end(), [](const TermMatch& a, const TermMatch& b) {
      if (a.priority != b.priority) return a.priority < b.priority;
      return a.length > b.length;
    });
    if (matches.size() > 8) matches.resize(8);
    for (const auto& m : matches) {
      const Term& t = s.terms[m.index];
      out.pairs.emplace_back(m.reversed ? t.target : t.source, m.reversed ? t.source : t.target);
      term_ids.push_back(t.id);
    }
    out.terms_used = matches.size();

    // 3. Correction candidates with their key-word overlap.
    auto make = [&](uint32_t i, uint64_t overlap) {
      const TmEntry& e = s.tm[i];
      cands.push_back({e.id, e.source, e.translation, e.created, overlap});
    };
    std::vector<char> pair_ok;  // per language pair: do its entries qualify?
    for (const auto& [esl, etl] : ix.lang_pairs())
      pair_ok.push_back((esl.empty() || sl.empty() || lang_eq(esl, sl)) && lang_eq(etl, tl));
    // One counter per entry, indexed by store position. The query words are distinct, so a count
    // is the number of different key words shared.
    std::vector<uint32_t> overlap(s.tm.size(), 0);
    if (full) {
      for (const auto& w : words)
        for (uint32_t i : ix.tm_with_word(w)) ++overlap[i];
      for (uint32_t i = 0; i < s.tm.size(); ++i)
        if (pair_ok[ix.tm_lang_pair(i)]) make(i, overlap[i]);
      any_cand = !cands.empty();
    } else if (K >= 2) {
      // Only entries sharing two key words can be kept, and only the best
      // two are taken, so only they are copied. The ranking is the stable
      // sort's: more shared words, then newer, then earlier in the store.
      std::vector<uint32_t> seen;
      for (const auto& w : words)
        for (uint32_t i : ix.tm_with_word(w))
          if (overlap[i]++ == 0) seen.push_back(i);
      auto better = [&](uint32_t a, uint32_t b) {
        if (overlap[a] != overlap[b]) return overlap[a] > overlap[b];
        if (s.tm[a].created != s.tm[b].created) return s.tm[a].created > s.tm[b].created;
        return a < b;
      };
      uint32_t best[2] = {UINT32_MAX, UINT32_MAX};
      for (uint32_t i : seen) {
        // The language test comes before the ranking, so an entry of another pair cannot take one
        // of the two places.
        if (overlap[i] < 2 || !pair_ok[ix.tm_lang_pair(i)]) continue;
        if (best[0] == UINT32_MAX || better(i, best[0])) {
          best[1] = best[0];
          best[0] = i;
        } else if (best[1] == UINT32_MAX || better(i, best[1])) {
          best[1] = i;
        }
      }
      for (uint32_t b : best)
        if (b != UINT32_MAX) make(b, overlap[b]);
      any_cand = best[0] != UINT32_MAX;
    }
  });

  // 4. Similar corrections, outside the store lock.
  if (!out.exact && any_cand) {
    std::vector<Scored> kept;
    if (full) {
      std::optional<std::vector<float>> q;
      // Short texts get no query vector, so q stays empty and their candidates are judged by
      // shared words even when they have vectors.
      if (W >= 3) q = embed_now(text);
      bool all_have = true;
      detail::with_vectors([&](const detail::VectorMap& vm) {
        for (const auto& c : cands) {
          auto it = vm.find(c.id);
          if (it == vm.end()) all_have = false;
          if (it != vm.end() && q) {
            if (std::min(it->second.size(), q->size()) == 0) continue;
            float d = detail::dot(it->second, *q);
            // An entry with a vector is judged by it alone when the query has one too: below 0.72
            // it is dropped, however many words it shares.
            if (d >= 0.72f) kept.push_back({true, d, &c});
          } else if (K >= 2 && c.overlap >= 2) {
            kept.push_back({false, static_cast<float>(c.overlap), &c});
          }
        }
      });
      if (!all_have && embedder_loaded()) index_in_background();
    } else {
      for (const auto& c : cands) kept.push_back({false, static_cast<float>(c.overlap), &c});
    }
    // Vector hits go before word hits whatever the numbers, since 0.8 and 3 shared words are on
    // different scales. Newer entries win ties.
    std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
      if (a.by_vector != b.by_vector) return a.by_vector;
      if (a.score != b.score) return a.score > b.score;
      return a.cand->created > b.cand->created;
    });
    if (kept.size() > 2) kept.resize(2);
    for (const auto& k : kept) {
      out.pairs.emplace_back(k.cand->source, k.cand->translation);
      tm_ids.push_back(k.cand->id);
    }
    out.corrections_used = kept.size();
  }

  // 5. Count the uses; the flusher writes them later.
  if (!term_ids.empty() || !tm_ids.empty()) detail::count_uses(term_ids, tm_ids);
  return out;
}

}  // namespace knowledge
