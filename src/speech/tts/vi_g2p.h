// Vietnamese (with English inside) grapheme-to-phoneme for the Kokoro voice:
// the memory-mapped pronunciation dictionary "SEAP", its cached lookups, and
// phonemize(), which turns a mixed text into one phoneme string.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/result.h"

namespace vi_g2p::g2p {

// The read-only dictionary file, mapped whole. Every table and string is
// read in place; nothing is copied at load.
class PhonemeDict {
 public:
  // The system's error text for a file that cannot be opened or mapped;
  // "Invalid dictionary format" for a short file, a wrong magic, or tables
  // that do not lie inside the file.
  static Result<PhonemeDict> open(const std::string& path);

  PhonemeDict(PhonemeDict&& o) noexcept;
  PhonemeDict& operator=(PhonemeDict&& o) noexcept;
  PhonemeDict(const PhonemeDict&) = delete;
  ~PhonemeDict();

  // String number i of the pool, borrowed from the mapping; empty when the
  // number or its offset is out of range or the bytes are not UTF-8.
  std::string_view get_string(uint32_t i) const;

  // Uncached binary search on the exact word (lookups never fold case):
  // the merged entry's phonemes, or the common entry's two readings.
  std::optional<std::string_view> find_merged(std::string_view word) const;
  std::optional<std::pair<std::string_view, std::string_view>> find_common(std::string_view word) const;

  uint64_t string_count = 0;         // strings in the pool
  uint64_t merged_count = 0;         // 8-byte entries: word, phonemes
  uint64_t common_count = 0;         // 12-byte entries: word, first reading, second reading
  uint64_t string_index_offset = 0;  // file offset of string_count u32 offsets (from the header's end)
  uint64_t merged_offset = 0;        // file offset of the merged table
  uint64_t common_offset = 0;        // file offset of the common table

 private:
  PhonemeDict() = default;
  uint32_t u32_at(uint64_t off) const;
  // Index of the entry whose word equals `word`, in a table of `count`
  // entries of `size` bytes at `offset`.
  std::optional<uint64_t> search(uint64_t offset, uint64_t count, uint64_t size, std::string_view word) const;

  const unsigned char* data_ = nullptr;  // the mapping
  size_t size_ = 0;                      // its length in bytes
};

// One word or punctuation token of a text being phonemized.
struct Token {
  std::string lang;                     // "vi", "en", "punc" or "common" (decided later)
  std::string surface;                  // the matched text, case as written
  std::optional<std::string> phonemes;  // absent for words the dictionary lacks
  bool explicit_en = false;             // from an <en>...</en> span
};

// The dictionary with its bounded caches; lookups and phonemize() may run
// from any thread at once.
class G2PEngine {
 public:
  // Maps the dictionary at `path` (see PhonemeDict::open for the errors).
  static Result<std::unique_ptr<G2PEngine>> open(const std::string& path);

  // Merged-table pronunciation of a lower-case word.
  std::optional<std::string> cached_lookup_merged(const std::string& word) const;
  // Common-table readings of a word: (Vietnamese context, English context).
  std::optional<std::pair<std::string, std::string>> cached_lookup_common(const std::string& word) const;

  // A mixed Vietnamese and English text as one phoneme string; never fails.
  std::string phonemize(std::string_view text) const;

  // The tokens of a text with their languages decided (steps 1 and 2 of
  // phonemize), for callers that look at the decisions.
  std::vector<Token> tokenize(std::string_view text) const;
  static void propagate_language(std::vector<Token>& tokens);

  // Dictionary pieces covering a word the dictionary lacks, or none.
  std::optional<std::string> segment_word(const std::string& word, std::string_view lang) const;
  // Character-by-character reading of a word.
  std::string spell_out(std::string_view surface, std::string_view lang) const;

  struct CacheSizes {
    size_t merged, common, merged_miss, common_miss, segment;
  };
  CacheSizes cache_sizes() const;
  // Binary searches made in the file so far (cache hits make none).
  uint64_t file_searches() const { return searches_.load(); }

  const PhonemeDict& dict() const { return dict_; }

 private:
  explicit G2PEngine(PhonemeDict d);

  template <class V>
  struct Guarded {
    mutable std::shared_mutex m;
    mutable V v;  // caches fill behind a const engine
  };

  PhonemeDict dict_;
  Guarded<std::unordered_map<std::string, std::string>> merged_cache_;
  Guarded<std::unordered_map<std::string, std::pair<std::string, std::string>>> common_cache_;
  Guarded<std::unordered_set<std::string>> merged_miss_;
  Guarded<std::unordered_set<std::string>> common_miss_;
  Guarded<std::unordered_map<std::string, std::optional<std::string>>> segment_cache_;
  mutable std::atomic<uint64_t> searches_{0};
};

}  // namespace vi_g2p::g2p
