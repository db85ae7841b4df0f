// Small string helpers shared by the blog writer's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.h"

namespace blog {

// Pieces between occurrences of `sep` (empty ones kept).
std::vector<std::string_view> split_on(std::string_view text, std::string_view sep);
// Pieces between line feeds, a carriage return before one dropped.
std::vector<std::string_view> lines_of(std::string_view text);
// Runs of characters other than Unicode white space.
std::vector<std::string_view> words_of(std::string_view text);
std::string_view ltrim(std::string_view s);
std::string_view rtrim(std::string_view s);
bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> heads);
bool ascii_digits(std::string_view s);
// "12. Done": the part before the first ". " is only ASCII digits.
bool numbered_item(std::string_view s);
using util::join;

inline uint64_t ms_since(std::chrono::steady_clock::time_point t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

}  // namespace blog
