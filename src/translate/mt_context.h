// Which earlier translations of the same document go into a Hy-MT2 prompt:
// the two most recent pairs plus up to two older ones that share the most
// key words with the new text, after the knowledge store's pairs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "translate/prompts.h"

namespace mt_context {

using prompts::Pair;

// Lower-cased words of at least 4 characters, stop words left out, trailing
// "s" removed.
std::unordered_set<std::string> key_words(std::string_view text);

// The chosen history pairs: the last two, then up to two older pairs with the
// best key-word overlap, in chronological order.
std::vector<Pair> select_context(std::string_view text, const std::vector<Pair>& history);

// The base pairs followed by the chosen history pairs whose source is not yet
// listed; nothing when that list is empty. Short texts skip the history.
std::optional<std::vector<Pair>> context_pairs(std::string_view text, const std::vector<Pair>& base,
                                               const std::vector<Pair>& history);

}  // namespace mt_context
