// The English text toolkit of language practice: words, normalised tokens,
// stems, stop words, sentence tests and content-word comparison. Pure
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace practice::text {

// One normalised token and the whitespace word it came from.
struct Tok {
  std::string text;   // lower case, as norm_word gives it
  uint32_t word = 0;  // index of its whitespace word
};

struct Tokens {
  std::vector<std::string> words;  // whitespace words as written
  std::vector<Tok> toks;
};

std::vector<std::string> words(std::string_view text);
size_t word_count(std::string_view text);
std::vector<std::string> norm_word(std::string_view word);
Tokens tokens(std::string_view text, bool drop_fillers);
// The identity of a sentence in every practice store and cache.
std::string key(std::string_view text);
std::string stem(std::string_view token);
bool is_stop(std::string_view token);
std::string clean(std::string_view s);
std::vector<std::string> content(std::string_view text);
bool has_vi_marks(std::string_view text);
bool looks_english(std::string_view text);
bool lang_is(std::string_view label, std::string_view code);
bool good_sentence(std::string_view text, size_t min_words, size_t max_words, bool need_end);
std::vector<std::string> sentences(std::string_view text);
// The lower-cased word when it counts as learnable and is not excluded.
std::optional<std::string> learnable(std::string_view word, const std::set<std::string>& excluded);
float overlap(std::string_view a, std::string_view b);
float coverage(std::string_view a, std::string_view b);

}  // namespace practice::text
