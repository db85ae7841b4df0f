// The library's text measures and chunking: word units (CJK and Thai by
// characters), token counts from the embedder's tokenizer with an estimate
// as fallback, sentences, and the chunker that cuts blocks into passages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/blocks.h"
#include "util/text.h"

namespace library {

// One passage of a document.
struct Chunk {
  std::string doc;  // the document's id
  uint32_t idx = 0;  // position in the document, from 0
  std::string text;
  std::optional<uint32_t> page;
  std::optional<uint32_t> pageEnd;
  std::optional<std::string> heading;  // heading trail joined with " › "
  bool operator==(const Chunk&) const = default;
};

float word_units(std::string_view text);
uint64_t estimate_tokens(std::string_view text);
uint64_t approx_tokens(std::string_view text);
float code_ratio(std::string_view text);
std::vector<std::string> split_sentences(std::string_view text);

using TokenCounter = std::function<uint64_t(std::string_view)>;
// A counter on `tokenizer.json` of the model folder (loaded once per folder),
// or the estimate when it cannot be loaded.
TokenCounter token_counter(const std::filesystem::path& model_dir);

std::vector<Chunk> chunk_blocks_with(const std::vector<docs::TextBlock>& blocks, const TokenCounter& count,
                                     float min_units_before_heading);

// Shared character classes of the measures and the query terms.
bool is_cjk(char32_t c);
bool is_alnum_char(char32_t c);  // ASCII letter or digit, alphabetic from U+00AA, numeric from U+00B2

// The English name of a text's language, or "" when it gives too little.
std::string guess_language(std::string_view text);

struct QueryTerm {
  std::string text;  // lower-cased
  float weight = 0;
  bool operator==(const QueryTerm&) const = default;
};
std::vector<QueryTerm> query_terms(std::string_view query);
bool term_in(std::string_view text, std::string_view term);
// The runs of word characters (letters, digits, '_') of a text, as term_in
// sees words; a term that holds no CJK character occurs in a text only where
// each of its own runs is such a whole word of the text.
std::vector<std::string_view> word_runs(std::string_view text);
UTIL_NO_VIEW_OF_TEMPORARY(word_runs);
bool has_cjk_term(std::string_view term);

}  // namespace library
