// Cleaning the citation marks a writer put in a library answer: lists and
// ranges opened out into single marks, numbers outside the sources and
// repeated marks removed, and a written sources list at the end cut off.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace library {

struct CleanedAnswer {
  std::string text;            // only single marks [1] .. [n_sources] are left
  std::vector<uint32_t> cited; // in order of first appearance, each once
};

// Pure and total: any text, including a half-written one, gives a result.
CleanedAnswer clean_citations(std::string_view text, size_t n_sources);

}  // namespace library
