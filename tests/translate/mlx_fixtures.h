// Tiny MLX-layout models from scripts/mt_fixtures.py and its float64
// reference, for the Hy-MT2 and TranslateGemma tests.
#pragma once

#include "source_dir.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"
#include "translate/gemma_mlx.h"
#include "util/json.h"
#include "tensor/safetensors.h"
#include <fstream>

namespace mlx_fixtures {

// The generator's tiny TranslateGemma (GEMMA_TINY): seven blocks, so block 5
// is global and block 6 local again.
inline gemma_mlx::Constants tiny_gemma() {
  gemma_mlx::Constants c;
  c.layers = 7;
  c.hidden = 64;
  c.heads = 4;
  c.kv_heads = 2;
  c.head_dim = 16;
  c.embed_scale = 8.0f;  // √64
  c.attn_scale = 0.25f;  // 1/√16
  return c;
}

inline std::string script() { return "/usr/bin/python3 " PARLAVO_SOURCE_DIR "/scripts/mt_fixtures.py"; }

inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) ADD_FAILURE() << "failed: " << cmd;
  return out;
}

// Writes a model folder: `args` are the generator's (family and options).
inline void make(const std::filesystem::path& dir, const std::string& args) {
  run(script() + " " + args + " " + dir.string());
}

// The reference's greedy continuation of `ids`.
struct Greedy {
  std::vector<uint32_t> ids;
  std::vector<double> margins;
  double spread = 0;
  // Steps whose choice is clear of the numerical noise of our pipeline
  // (8-bit activations, F16 cache: logits move by up to ~5% of their spread): comparing past a near tie would test
  // rounding, not the model.
  size_t decisive() const {
    size_t n = 0;
    while (n < margins.size() && margins[n] > 0.1 * spread) ++n;
    return n;
  }
};

inline Greedy reference(const std::filesystem::path& dir, const std::vector<uint32_t>& ids, int steps,
                        bool plain_rope = false) {
  std::string list;
  for (size_t i = 0; i < ids.size(); ++i) list += (i ? "," : "") + std::to_string(ids[i]);
  std::string out = run(script() + " greedy " + dir.string() + " --ids " + list + " --steps " +
                        std::to_string(steps) + (plain_rope ? " --plain-rope" : ""));
  Greedy g;
  auto j = util::parse_json(out);
  if (!j) {
    ADD_FAILURE() << "reference output: " << out;
    return g;
  }
  for (auto& v : (*j)["ids"]) g.ids.push_back(v.get<uint32_t>());
  for (auto& v : (*j)["margins"]) g.margins.push_back(v.get<double>());
  g.spread = (*j)["spread"].get<double>();
  return g;
}

// Writes tensors back out as one safetensors file (for broken variants).
inline void write_safetensors(const std::filesystem::path& path, const tensor::SafeTensorMap& m) {
  util::Json h = util::Json::object();
  std::string data;
  for (const auto& [name, t] : m) {
    h[name] = {{"dtype", tensor::st_dtype_name(t.dtype)},
               {"shape", t.shape},
               {"data_offsets", {data.size(), data.size() + t.bytes.size()}}};
    data.append(reinterpret_cast<const char*>(t.bytes.data()), t.bytes.size());
  }
  std::string hs = util::dump_json(h);
  uint64_t n = hs.size();
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(&n), 8);
  f << hs << data;
}

}  // namespace mlx_fixtures
