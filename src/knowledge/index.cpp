#include "knowledge/index.h"

#include <algorithm>
#include <cstring>

#include <unicode/utf8.h>

#include "knowledge/internal.h"
#include "knowledge/lookup.h"
#include "util/text.h"

namespace knowledge::detail {

namespace {

constexpr uint32_t kNone = ~0u;

uint64_t pack(const char* p, size_t n) {
  uint64_t k = 0;
  std::memcpy(&k, p, n);
  return k;
}

uint64_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

size_t char_length(std::string_view s) {
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return static_cast<size_t>(i);
}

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
    if (c < 0 || !is_word_char(static_cast<char32_t>(c))) break;
    i = static_cast<size_t>(j);
  }
  return s.substr(0, i);
}

// Takes the entry for `key` from the old memo, or computes it.
template <class V, class Make>
const V* memo_get(std::unordered_map<std::string, V>& fresh, std::unordered_map<std::string, V>& old,
                  const std::string& key, Make make) {
  if (auto it = fresh.find(key); it != fresh.end()) return &it->second;
  if (auto node = old.extract(key)) return &fresh.insert(std::move(node)).position->second;
  return &fresh.emplace(key, make(key)).first->second;
}

}  // namespace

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
    std::string l = util::to_lower(k);
    bool latin = has_latin_letter(l);
    return LowerText{std::move(l), latin};
  };
  term_source_.assign(s.terms.size(), nullptr);
  term_target_.assign(s.terms.size(), nullptr);
  by_first_word_.clear();
  by_first_bytes_.clear();
  byte_lengths_ = 0;
  for (uint32_t i = 0; i < s.terms.size(); ++i) {
    term_source_[i] = memo_get(lower, lower_memo_, s.terms[i].source, lower_text);
    term_target_[i] = memo_get(lower, lower_memo_, s.terms[i].target, lower_text);
    for (uint32_t side = 0; side < 2; ++side) {
      const LowerText* t = side ? term_target_[i] : term_source_[i];
      if (t->lower.empty()) continue;  // an empty needle never matches
      std::string_view first = first_word(t->lower);
      if (t->latin && !first.empty()) {
        by_first_word_.push_back({hash(first), 0, i * 2 + side});
      } else {
        size_t n = std::min<size_t>(t->lower.size(), 8);
        by_first_bytes_.push_back({pack(t->lower.data(), n), static_cast<uint32_t>(n), i * 2 + side});
        byte_lengths_ |= 1u << n;
      }
    }
  }
  std::sort(by_first_word_.begin(), by_first_word_.end());
  std::sort(by_first_bytes_.begin(), by_first_bytes_.end());

  auto tm_text = [](const std::string& k) {
    TmText t{normalize(k), {}};
    auto w = key_words(k);
    t.words.assign(w.begin(), w.end());
    return t;
  };
  tm_text_.assign(s.tm.size(), nullptr);
  tm_last_by_norm_.clear();
  tm_last_by_norm_.reserve(s.tm.size());
  tm_prev_same_norm_.assign(s.tm.size(), kNone);
  word_ids_.clear();
  std::vector<uint32_t> counts;
  size_t total = 0;
  tm_lang_pair_.assign(s.tm.size(), 0);
  lang_pairs_.clear();
  std::unordered_map<std::string, uint32_t> pair_ids;
  for (uint32_t i = 0; i < s.tm.size(); ++i) {
    const TmText* t = memo_get(tm, tm_memo_, s.tm[i].source, tm_text);
    tm_text_[i] = t;
    std::string pair_key = s.tm[i].source_lang + '\0' + s.tm[i].target_lang;
    auto [pit, new_pair] = pair_ids.try_emplace(pair_key, static_cast<uint32_t>(lang_pairs_.size()));
    if (new_pair) lang_pairs_.emplace_back(s.tm[i].source_lang, s.tm[i].target_lang);
    tm_lang_pair_[i] = pit->second;
    auto [it, fresh] = tm_last_by_norm_.try_emplace(t->norm, i);
    if (!fresh) {
      tm_prev_same_norm_[i] = it->second;
      it->second = i;
    }
    for (const auto& w : t->words) {
      auto [wit, added] = word_ids_.try_emplace(w, static_cast<uint32_t>(counts.size()));
      if (added) counts.push_back(0);
      ++counts[wit->second];
      ++total;
    }
  }
  tm_by_word_.start.assign(counts.size() + 1, 0);
  for (size_t k = 0; k < counts.size(); ++k) tm_by_word_.start[k + 1] = tm_by_word_.start[k] + counts[k];
  tm_by_word_.items.assign(total, 0);
  std::vector<uint32_t> fill(tm_by_word_.start.begin(), tm_by_word_.start.end() - 1);
  for (uint32_t i = 0; i < s.tm.size(); ++i)
    for (const auto& w : tm_text_[i]->words) tm_by_word_.items[fill[word_ids_.find(w)->second]++] = i;

  // Only the strings still in use stay remembered.
  lower_memo_ = std::move(lower);
  tm_memo_ = std::move(tm);

  build_ids(term_ids_, s.terms);
  build_ids(tm_ids_, s.tm);
  build_ids(memory_ids_, s.memories);
}

void Index::add_matches(const std::vector<Key>& table, Key probe, std::string_view at, std::vector<uint32_t>& out) const {
  for (auto it = std::lower_bound(table.begin(), table.end(), probe);
       it != table.end() && it->key == probe.key && it->length == probe.length; ++it) {
    uint32_t term = it->term / 2;
    const std::string& side = (it->term & 1 ? term_target_ : term_source_)[term]->lower;
    if (at.starts_with(side)) out.push_back(term);  // the whole side occurs here
  }
}

std::vector<uint32_t> Index::term_candidates(std::string_view text) const {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < text.size();) {
    std::string_view at = text.substr(i);
    bool word_start = i == 0 || !is_word_char(char_before(text, i));
    std::string_view word = word_start ? first_word(at) : std::string_view();
    if (!word.empty()) add_matches(by_first_word_, {hash(word), 0, 0}, at, out);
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
  for (uint32_t i = it->second; i != kNone; i = tm_prev_same_norm_[i]) out.push_back(i);
  return out;
}

std::span<const uint32_t> Index::tm_with_word(std::string_view word) const {
  auto it = word_ids_.find(word);
  if (it == word_ids_.end()) return {};
  return tm_by_word_.list(it->second);
}

std::vector<uint32_t> Index::terms_with_id(const Store& s, std::string_view id) const {
  return with_id(term_ids_, s.terms, id);
}
std::vector<uint32_t> Index::tm_with_id(const Store& s, std::string_view id) const { return with_id(tm_ids_, s.tm, id); }
std::vector<uint32_t> Index::memories_with_id(const Store& s, std::string_view id) const {
  return with_id(memory_ids_, s.memories, id);
}

}  // namespace knowledge::detail
