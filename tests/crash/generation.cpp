/*
 * Builds a generation's texts from its number alone, so a list read back is checked by taking the
 * number from its first text and comparing the whole list with a fresh build.
 */
#include <cstdio>

#include "stores.h"

namespace crash {

std::vector<std::string> generation_texts(uint64_t g) {
  std::vector<std::string> out;
  size_t n = 1 + (g * 7) % 40;
  for (size_t i = 0; i < n; ++i) out.push_back("g" + std::to_string(g) + "-r" + std::to_string(i) + "-" + std::string((g * 13 + i) % 97, 'x'));
  return out;
}

std::optional<uint64_t> generation_of(const std::vector<std::string>& texts) {
  if (texts.empty()) return 0;
  unsigned long long g = 0;
  if (std::sscanf(texts[0].c_str(), "g%llu-", &g) != 1 || g == 0) return std::nullopt;
  if (texts != generation_texts(g)) return std::nullopt;
  return g;
}

}  // namespace crash
