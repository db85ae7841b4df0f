// A practice folder in a temporary directory, and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test_support.h"
#include "util/json.h"

// `dir` is built from `tmp.path`, so `tmp` must stay declared before it.
struct PracticeDir {
  TempDir tmp;
  std::filesystem::path dir = tmp.path / "practice";
  PracticeDir() { std::filesystem::create_directories(dir / "days"); }
};

// Replaces existing content. The stream closes with the statement, so a read straight after sees
// everything.
inline void write_text(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Dereferences the parse result unchecked: pass valid JSON only.
inline util::Json J(const std::string& s) { return *util::parse_json(s); }
