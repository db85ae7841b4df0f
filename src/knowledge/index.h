// Derived data that lets a lookup avoid scanning every record: lower-cased
// term sides by prefix, translation-memory entries by normalised source and
// by key word, records by id. Rebuilt after every edit; the per-string work
// (case mapping, normalising) is remembered across rebuilds, so a rebuild
// after a small edit costs hashing, not Unicode processing.
// Internal to the knowledge folder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "knowledge/records.h"

namespace knowledge::detail {

struct LowerText {
  std::string lower;  // to_lower(text)
  bool latin;         // has a Latin letter: matched as whole words
  uint64_t key;       // its key in the term tables (see Index::Key)
  uint32_t key_length;
  bool by_words;      // keyed by its first words, else by its first bytes
};

struct TmText {
  std::string norm;                // normalize(source)
  std::vector<uint32_t> word_ids;  // key_words(source), as ids of Index's word dictionary
};

// Posting lists in one flat array: list k is items[start[k] .. start[k+1]).
struct Postings {
  std::vector<uint32_t> start, items;
  std::span<const uint32_t> list(uint32_t k) const { return {items.data() + start[k], items.data() + start[k + 1]}; }
};

class Index {
 public:
  void rebuild(const Store& s);

  // The term's (sourceLang, targetLang) as an index into lang_pairs(), and
  // its domain as an index into domains() (0 is the empty domain): the
  // filters of a lookup read these instead of the records.
  uint32_t term_lang_pair(size_t i) const { return term_lang_pair_[i]; }
  uint32_t term_domain(size_t i) const { return term_domain_[i]; }
  const std::vector<std::string>& domains() const { return domains_; }

  // Lower-cased sides of store.terms[i].
  const LowerText& term_source(size_t i) const { return *term_source_[i]; }
  const LowerText& term_target(size_t i) const { return *term_target_[i]; }
  // Terms whose lower-cased source or target occurs in the lower-cased text
  // (as a substring), in store order: every term that can match, and few more.
  std::vector<uint32_t> term_candidates(std::string_view lower_text) const;

  const TmText& tm_text(size_t i) const { return *tm_text_[i]; }
  // The entry's (sourceLang, targetLang), as an index into lang_pairs().
  // Terms and entries share the one table of pairs.
  uint32_t tm_lang_pair(size_t i) const { return tm_lang_pair_[i]; }
  const std::vector<std::pair<std::string, std::string>>& lang_pairs() const { return lang_pairs_; }
  // Entries whose normalised source equals `norm`, newest first.
  std::vector<uint32_t> tm_with_norm(std::string_view norm) const;
  // Entries whose source has the key word, in store order.
  std::span<const uint32_t> tm_with_word(std::string_view word) const;

  // Positions of the records with this id (all of them), in store order.
  std::vector<uint32_t> terms_with_id(const Store& s, std::string_view id) const;
  std::vector<uint32_t> tm_with_id(const Store& s, std::string_view id) const;
  std::vector<uint32_t> memories_with_id(const Store& s, std::string_view id) const;

 private:
  struct IdMap {
    std::unordered_map<std::string_view, uint32_t> first;  // id -> first position
    bool unique = true;                                      // no id occurs twice
  };
  template <class R>
  static void build_ids(IdMap& m, const std::vector<R>& v);
  template <class R>
  static std::vector<uint32_t> with_id(const IdMap& m, const std::vector<R>& v, std::string_view id);

  // Remembered per distinct string, across rebuilds.
  std::unordered_map<std::string, LowerText> lower_memo_;
  std::unordered_map<std::string, TmText> tm_memo_;

  std::vector<const LowerText*> term_source_, term_target_;
  std::vector<uint32_t> term_lang_pair_, term_domain_;
  std::vector<std::string> domains_;
  // A side matched as whole words that starts with a word character can
  // only occur where the text's words equal its own first one or two words
  // (the words of a whole-word occurrence end where the side's do): those
  // are found by the hash of those words. Every other side (scripts written
  // without spaces, sides starting with a symbol) may occur anywhere: those
  // are found by their first min(8, length) bytes.
 public:
  struct Key {
    uint64_t key;     // hash of the first words, or the packed first bytes
    uint32_t length;  // word keys: the number of words (1, 2); byte keys: the bytes packed
    uint32_t term;  // term index * 2 + (1 for the target side)
    bool operator<(const Key& o) const {
      return key != o.key ? key < o.key : length != o.length ? length < o.length : term < o.term;
    }
  };

 private:
  std::vector<Key> by_first_words_, by_first_bytes_;  // sorted
  uint32_t byte_lengths_ = 0;                          // bit L: some key of by_first_bytes_ has L bytes
  void add_matches(const std::vector<Key>& table, Key probe, std::string_view at, std::vector<uint32_t>& out) const;

  std::vector<const TmText*> tm_text_;
  std::vector<uint32_t> tm_lang_pair_;
  std::vector<std::pair<std::string, std::string>> lang_pairs_;
  std::unordered_map<std::string_view, uint32_t> tm_last_by_norm_;  // norm -> newest entry
  std::vector<uint32_t> tm_prev_same_norm_;                         // entry -> the one before it, or ~0
  // Every key word ever seen -> its id; ids are never reused, so
  // remembered TmTexts stay valid.
  std::unordered_map<std::string, uint32_t> word_ids_;
  Postings tm_by_word_;

  IdMap term_ids_, tm_ids_, memory_ids_;
};

}  // namespace knowledge::detail
