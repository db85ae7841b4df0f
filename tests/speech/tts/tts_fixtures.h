// Fixtures made by scripts/kokoro_fixtures.py: a dictionary packed from a
// JSON description, and the Kokoro-like model folder.
#pragma once

#include "source_dir.h"
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "util/json.h"

namespace tts_test {

inline void run_fixture_script(const std::string& args) {
  std::string cmd = "/usr/bin/python3 " PARLAVO_SOURCE_DIR "/scripts/kokoro_fixtures.py " + args;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Packs `spec` ({"merged": [[w, p]...], "common": [[w, a, b]...], ...}) into
// dir/name and answers the file's path.
inline std::filesystem::path make_dict(const std::filesystem::path& dir, const util::Json& spec,
                                       const std::string& name = "sea_g2p_v2.bin") {
  auto spec_path = dir / (name + ".json");
  std::ofstream(spec_path) << util::dump_json(spec);
  auto out = dir / name;
  run_fixture_script("dict " + out.string() + " " + spec_path.string());
  return out;
}

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

inline void write_bytes(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

inline void put_u32(std::string& data, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) data[off + i] = char((v >> (8 * i)) & 0xff);
}

}  // namespace tts_test
