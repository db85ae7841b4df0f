// The sentence-encoder fixture folders (written at build time) and a text
// helper their tests share.
#pragma once

#include <filesystem>
#include <string>

namespace encoder_fixture {

inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(PARLAVO_ENCODER_FIXTURES) / name;
}

// `word` n times, spaces between.
inline std::string repeat(const std::string& word, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (i ? " " : "") + word;
  return s;
}

}  // namespace encoder_fixture
