// What the knowledge store knows about one text that is about to be
// translated: an approved earlier translation, the glossary terms that occur
// in it and similar earlier corrections. Plus the word helpers every
// comparison of the store shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/json.h"

namespace knowledge {

struct Lookup {
  std::optional<std::string> exact;                         // translation of the newest exact hit
  std::vector<std::pair<std::string, std::string>> pairs;   // [side found in the text, other side]
  uint64_t terms_used = 0;                                  // leading pairs that are glossary terms
  uint64_t corrections_used = 0;                            // pairs after them: similar corrections
};

// {"exact","pairs","termsUsed","correctionsUsed"}.
util::Json to_json(const Lookup& l);

// Never fails; may block on the store and vectors locks, never on the
// embedder. Counts the uses of what it returns.
Lookup lookup(std::string_view text, std::string_view source_lang, std::string_view target_lang,
              std::string_view domain);

// Lower case, white space runs collapsed to one space, ASCII punctuation and
// "…" stripped from both ends.
std::string normalize(std::string_view text);

// Distinct lower-cased words of at least 3 characters that are no stop words.
std::unordered_set<std::string> key_words(std::string_view text);

// Both arguments in lower case. Needles with a Latin letter match whole
// words only; others match anywhere.
bool contains_term(std::string_view haystack, std::string_view needle);

}  // namespace knowledge
