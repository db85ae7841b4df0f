/*
 * Builds lookup tables over the store's records and answers searches with positions in its
 * vectors, which hold only for the store given to the last rebuild(). Term sides are found through
 * sorted keys made of their first words or first bytes, and each hit is then checked in full.
 * Translation memory entries are found by normalised source or by single word. Lower-cased and
 * normalised texts are carried from one rebuild to the next, so only new strings are worked out.
 */
#include "knowledge/index.h"

#include <algorithm>
#include <cstring>

#include <unicode/utf8.h>

#include "knowledge/internal.h"
#include "knowledge/lookup.h"
#include "util/text.h"

namespace knowledge::detail {

namespace {

// Ends a chain in tm_prev_same_norm_.
constexpr uint32_t kNone = ~0u;

// `n` must be at most 8. Unused bytes stay zero, so a short text packs like one padded with zero
// bytes; the length kept beside the key tells them apart.
uint64_t pack(const char* p, size_t n) {
  uint64_t k = 0;
  std::memcpy(&k, p, n);
  return k;
}

uint64_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

// Counts the bytes of the first character. `s` must not be empty, because U8_NEXT reads a byte
// before it checks the end.
size_t char_length(std::string_view s) {
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return static_cast<size_t>(i);
}

// `end` must be above 0, because U8_PREV steps back before it looks.
char32_t char_before(std::string_view s, size_t end) {
  int32_t i = static_cast<int32_t>(end);
  UChar32 c;
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, i, c);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// The leading run of word characters.
std::string_view first_word(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    int32_t j = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), j, static_cast<int32_t>(s.size()), c);
    // Malformed UTF-8 ends the word just as a separator does.
    if (c < 0 || !is_word_char(static_cast<char32_t>(c))) break;
    i = static_cast<size_t>(j);
  }
  return s.substr(0, i);
}
UTIL_NO_VIEW_OF_TEMPORARY(first_word);

// The key of the first word, or of the first two when a second one follows.
Index::Key word_key(std::string_view s) {
  std::string_view w1 = first_word(s);
  // Length 0 tells the caller that the text does not start with a word.
  if (w1.empty()) return {0, 0, 0};
  size_t i = w1.size();
  while (i < s.size()) {  // the separator: non-word characters
    size_t n = char_length(s.substr(i));
    int32_t j = 0;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data() + i), j, static_cast<int32_t>(n), c);
    if (c >= 0 && is_word_char(static_cast<char32_t>(c))) break;
    i += n;
  }
  std::string_view w2 = first_word(s.substr(i));
  if (w2.empty()) return {hash(w1), 1, 0};
  // The multiplication makes the order count: with a plain XOR, "a b" and "b a" would share a key.
  return {hash(w1) * 0x9E3779B97F4A7C15ull ^ hash(w2), 2, 0};
}

// Takes the entry for `key` from the old memo, or computes it.
template <class V, class Make>
const V* memo_get(std::unordered_map<std::string, V>& fresh, std::unordered_map<std::string, V>& old,
                  const std::string& key, Make make) {
  if (auto it = fresh.find(key); it != fresh.end()) return &it->second;
  // Moves the map node itself, so neither the string nor its result is copied. The pointer stays
  // good, since later inserts into an unordered_map do not move its elements.
  if (auto node = old.extract(key)) return &fresh.insert(std::move(node)).position->second;
  return &fresh.emplace(key, make(key)).first->second;
}

}  // namespace

// Keeps the first position of each id; a repeated id clears `unique`, which makes with_id scan for
// the others.
template <class R>
void Index::build_ids(IdMap& m, const std::vector<R>& v) {
  m.first.clear();
  m.first.reserve(v.size());
  m.unique = true;
  for (uint32_t i = 0; i < v.size(); ++i)
    if (!m.first.emplace(v[i].id, i).second) m.unique = false;
}

template <class R>
std::vector<uint32_t> Index::with_id(const IdMap& m, const std::vector<R>& v, std::string_view id) {
  std::vector<uint32_t> out;
  auto it = m.first.find(id);
  if (it == m.first.end()) return out;
  if (m.unique) {
    out.push_back(it->second);
    return out;
  }
  // No earlier record has this id, so the scan can start at the first one.
  for (uint32_t i = it->second; i < v.size(); ++i)
    if (v[i].id == id) out.push_back(i);
  return out;
}

void Index::rebuild(const Store& s) {
  std::unordered_map<std::string, LowerText> lower;
  std::unordered_map<std::string, TmText> tm;
  lower.reserve(s.terms.size() * 2);
  tm.reserve(s.tm.size());

  auto lower_text = [](const std::string& k) {
    LowerText t{util::to_lower(k), false, 0, 0, false};
    t.latin = has_latin_letter(t.lower);
    // Text with a Latin letter that starts with a word is keyed by words. The rest is keyed by its
    // leading bytes: a text of 3 bytes gets length 3, one of 20 bytes gets 8.
    if (auto w = word_key(t.lower); t.latin && w.length) {
      t.key = w.key;
      t.key_length = w.length;
      t.by_words = true;
    } else {
      size_t n = std::min<size_t>(t.lower.size(), 8);
      t.key = pack(t.lower.data(), n);
      t.key_length = static_cast<uint32_t>(n);
    }
    return t;
  };
  lang_pairs_.clear();
  std::unordered_map<std::string, uint32_t> pair_ids;
  auto pair_of = [&](const std::string& sl, const std::string& tl) {
    std::string key = sl + '\0' + tl;
    auto [it, added] = pair_ids.try_emplace(key, static_cast<uint32_t>(lang_pairs_.size()));
    if (added) lang_pairs_.emplace_back(sl, tl);
    return it->second;
  };
  domains_.assign(1, "");
  // Position 0 stands for no domain. The views point into the store's terms and not into domains_,
  // whose strings may move as it grows.
  std::unordered_map<std::string_view, uint32_t> domain_ids{{"", 0}};

  term_source_.assign(s.terms.size(), nullptr);
  term_target_.assign(s.terms.size(), nullptr);
  term_lang_pair_.assign(s.terms.size(), 0);
  term_domain_.assign(s.terms.size(), 0);
  by_first_words_.clear();
  by_first_bytes_.clear();
  byte_lengths_ = 0;
  for (uint32_t i = 0; i < s.terms.size(); ++i) {
    term_lang_pair_[i] = pair_of(s.terms[i].source_lang, s.terms[i].target_lang);
    auto [dit, new_domain] = domain_ids.try_emplace(s.terms[i].domain, static_cast<uint32_t>(domains_.size()));
    if (new_domain) domains_.push_back(s.terms[i].domain);
    term_domain_[i] = dit->second;
    term_source_[i] = memo_get(lower, lower_memo_, s.terms[i].source, lower_text);
    term_target_[i] = memo_get(lower, lower_memo_, s.terms[i].target, lower_text);
    // The low bit of the stored number tells the side: the target of term 5 is stored as 11, and
    // 11 / 2 gives 5 back.
    for (uint32_t side = 0; side < 2; ++side) {
      const LowerText* t = side ? term_target_[i] : term_source_[i];
      if (t->lower.empty()) continue;  // an empty needle never matches
      if (t->by_words) {
        by_first_words_.push_back({t->key, t->key_length, i * 2 + side});
      } else {
        by_first_bytes_.push_back({t->key, t->key_length, i * 2 + side});
        // Bit n says that some key is n bytes long, so term_candidates can skip lengths that do
        // not occur.
        byte_lengths_ |= 1u << t->key_length;
      }
    }
  }
  std::sort(by_first_words_.begin(), by_first_words_.end());
  std::sort(by_first_bytes_.begin(), by_first_bytes_.end());

  auto tm_text = [&](const std::string& k) {
    TmText t{normalize(k), {}};
    for (const auto& w : key_words(k)) {
      // A rebuild does not clear word_ids_, because remembered entries carry these numbers; a new
      // word takes the next free one.
      auto [it, added] = word_ids_.try_emplace(w, static_cast<uint32_t>(word_ids_.size()));
      t.word_ids.push_back(it->second);
    }
    return t;
  };
  tm_text_.assign(s.tm.size(), nullptr);
  tm_last_by_norm_.clear();
  tm_last_by_norm_.reserve(s.tm.size());
  tm_prev_same_norm_.assign(s.tm.size(), kNone);
  tm_lang_pair_.assign(s.tm.size(), 0);
  for (uint32_t i = 0; i < s.tm.size(); ++i) {
    const TmText* t = memo_get(tm, tm_memo_, s.tm[i].source, tm_text);
    tm_text_[i] = t;
    tm_lang_pair_[i] = pair_of(s.tm[i].source_lang, s.tm[i].target_lang);
    auto [it, fresh] = tm_last_by_norm_.try_emplace(t->norm, i);
    if (!fresh) {
      // Links entries with the same norm backwards. For entries 2, 5 and 9 the map ends at 9, and
      // the chain leads from 9 to 5, to 2, to kNone.
      tm_prev_same_norm_[i] = it->second;
      it->second = i;
    }
  }
  // Posting lists: count, then fill.
  tm_by_word_.start.assign(word_ids_.size() + 1, 0);
  for (const TmText* t : tm_text_)
    for (uint32_t w : t->word_ids) ++tm_by_word_.start[w + 1];
  // Each count was stored one place to the right, so the running sum turns them into start
  // positions: counts of 2 and 3 give 0, 2, 5.
  for (size_t k = 0; k < word_ids_.size(); ++k) tm_by_word_.start[k + 1] += tm_by_word_.start[k];
  tm_by_word_.items.assign(tm_by_word_.start.back(), 0);
  // The next free place for each word; a copy, since `start` must stay as it is for lookups.
  std::vector<uint32_t> fill(tm_by_word_.start.begin(), tm_by_word_.start.end() - 1);
  for (uint32_t i = 0; i < s.tm.size(); ++i)
    for (uint32_t w : tm_text_[i]->word_ids) tm_by_word_.items[fill[w]++] = i;

  // Only the strings still in use stay remembered.
  lower_memo_ = std::move(lower);
  // Moving the map keeps its nodes in place, so the pointers in tm_text_ stay valid; a copy would
  // leave them pointing into the local map.
  tm_memo_ = std::move(tm);

  build_ids(term_ids_, s.terms);
  build_ids(tm_ids_, s.tm);
  build_ids(memory_ids_, s.memories);
}

void Index::add_matches(const std::vector<Key>& table, Key probe, std::string_view at, std::vector<uint32_t>& out) const {
  // A key covers only the first words or bytes, and hashes can collide, so each entry with an
  // equal key is still compared in full.
  for (auto it = std::lower_bound(table.begin(), table.end(), probe);
       it != table.end() && it->key == probe.key && it->length == probe.length; ++it) {
    uint32_t term = it->term / 2;
    const std::string& side = (it->term & 1 ? term_target_ : term_source_)[term]->lower;
    if (at.starts_with(side)) out.push_back(term);  // the whole side occurs here
  }
}

// `text` must already be lower-cased, as the stored sides are. A term is answered once, in order
// of position, even if both its sides occur.
std::vector<uint32_t> Index::term_candidates(std::string_view text) const {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < text.size();) {
    std::string_view at = text.substr(i);
    // Word keys are tried only at the start of a word, so a term "cat" is not proposed inside
    // "concat".
    if (i == 0 || !is_word_char(char_before(text, i))) {
      if (auto two = word_key(at); two.length) {
        add_matches(by_first_words_, two, at, out);
        // In "cat food" the two-word key misses the one-word term "cat", so the first word is
        // tried alone as well.
        if (two.length == 2) add_matches(by_first_words_, {hash(first_word(at)), 1, 0}, at, out);
      }
    }
    for (size_t n = 1; n <= std::min<size_t>(8, at.size()); ++n)
      if (byte_lengths_ & (1u << n)) add_matches(by_first_bytes_, {pack(at.data(), n), static_cast<uint32_t>(n), 0}, at, out);
    i += std::max<size_t>(1, char_length(at));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<uint32_t> Index::tm_with_norm(std::string_view norm) const {
  std::vector<uint32_t> out;
  auto it = tm_last_by_norm_.find(norm);
  if (it == tm_last_by_norm_.end()) return out;
  // Starts at the last entry and goes back, so the positions come out in descending order.
  for (uint32_t i = it->second; i != kNone; i = tm_prev_same_norm_[i]) out.push_back(i);
  return out;
}

std::span<const uint32_t> Index::tm_with_word(std::string_view word) const {
  auto it = word_ids_.find(std::string(word));
  // A word whose entries are all gone may still have a number, so an empty list can also come from
  // the line below.
  if (it == word_ids_.end()) return {};
  return tm_by_word_.list(it->second);
}

// `s` must be the store given to the last rebuild(), because the remembered positions are applied
// to its vectors as they are.
std::vector<uint32_t> Index::terms_with_id(const Store& s, std::string_view id) const {
  return with_id(term_ids_, s.terms, id);
}
std::vector<uint32_t> Index::tm_with_id(const Store& s, std::string_view id) const { return with_id(tm_ids_, s.tm, id); }
std::vector<uint32_t> Index::memories_with_id(const Store& s, std::string_view id) const {
  return with_id(memory_ids_, s.memories, id);
}

}  // namespace knowledge::detail
