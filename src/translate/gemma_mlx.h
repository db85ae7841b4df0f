// The TranslateGemma translator: the 4-bit MLX conversion of TranslateGemma
// 4B read from one safetensors file and run on the CPU tensor layer, with a
// cached prompt prefix of each kind (plain and knowledge-guided) and greedy
// decoding.
//
// One caller at a time: callers hold the shared MLX lock, then the slot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tensor/tensor.h"
#include "translate/mlx_decode.h"
#include "translate/prompts.h"
#include "util/result.h"
#include "tokenizer/tokenizer.h"

namespace gemma_mlx {

using mlx_decode::ContinueFn;

// The architecture, fixed for the real model; tests substitute a tiny one.
struct Constants {
  size_t layers = 34;             // decoder blocks
  size_t hidden = 2560;           // hidden width
  size_t heads = 8;               // query heads
  size_t kv_heads = 4;            // key/value heads (query heads 2k, 2k+1 share head k)
  size_t head_dim = 256;          // head width
  int bits = 4;                   // quantization of every matrix
  int group_size = 64;
  float eps = 1e-6f;              // every RMS norm
  float embed_scale = 50.596443f; // √hidden, applied in the embedding's element type
  float attn_scale = 0.0625f;     // 1/√256
  size_t global_every = 6;        // block i is global when (i + 1) is a multiple of this
  float global_base = 1e6f;       // rotary base of global blocks
  float global_scale = 0.125f;    // position scale of global blocks
  float local_base = 1e4f;        // rotary base of local blocks (positions unscaled)
  std::vector<int64_t> stop = {1, 106};
  int max_new = 256;              // new tokens per call
};

struct Layer {
  tensor::Node input_layernorm, post_attention_layernorm;      // stored weight + 1, {hidden}
  tensor::Node pre_feedforward_layernorm, post_feedforward_layernorm;
  tensor::QMatrix q_proj, k_proj, v_proj, o_proj;
  tensor::Node q_norm, k_norm;                                  // stored weight + 1, {head_dim}
  tensor::QMatrix gate_proj, up_proj, down_proj;
  bool is_global = false;
};

// Keys and values per block; copies are snapshots.
using KvCache = std::vector<std::pair<tensor::KvSeq, tensor::KvSeq>>;

// A cached prompt prefix: its text, its token count and the cache after it.
struct PrefixEntry {
  std::string prefix;
  int64_t tokens = 0;
  KvCache kv;
};

struct Stats {
  uint64_t forward_calls = 0;  // forward passes run
  uint64_t tokens_run = 0;     // positions run through them
  uint64_t prefix_encodes = 0; // prompt prefixes tokenized
};

class GemmaMlxTranslator {
 public:
  // Reads `model.safetensors` and `tokenizer.json` from the folder.
  static Result<std::unique_ptr<GemmaMlxTranslator>> load(const std::filesystem::path& dir,
                                                          const Constants& c = Constants{});
  // The same from tensors already in memory (the map is consumed).
  static Result<std::unique_ptr<GemmaMlxTranslator>> from_tensors(tokenizer::Tokenizer tokenizer, tensor::SafeTensorMap& map,
                                                                  const Constants& c = Constants{});

  // The translation of `text` with the prompt (prefix, suffix); the entry of
  // `has_knowledge`'s kind caches the prefix. The callback sees the text
  // every 4 new tokens and may stop the generation.
  Result<std::string> generate(std::string_view text, prompts::PromptParts prompt, bool has_knowledge,
                               const ContinueFn& cb);
  // generate() with the plain prompt and a callback that always goes on.
  Result<std::string> translate(std::string_view text, std::string_view source, std::string_view target,
                                std::string_view category);

  // The scaled embeddings of `ids`: {hidden, n}.
  tensor::Node embed_rows(tensor::Graph& g, std::span<const uint32_t> ids) const;
  // Runs L positions over the cache from `offset`; answers the next token (lazy).
  tensor::Node forward_embeds(tensor::Graph& g, tensor::Node x, KvCache& kv, int64_t offset, int64_t L) const;
  // embed_rows + forward_embeds, computed.
  Result<uint32_t> forward(std::span<const uint32_t> ids, KvCache& kv, int64_t offset);

  const std::optional<PrefixEntry>& plain_prefix() const { return plain_prefix_; }
  const std::optional<PrefixEntry>& knowledge_prefix() const { return knowledge_prefix_; }
  const Stats& stats() const { return stats_; }
  const Constants& constants() const { return c_; }

 private:
  explicit GemmaMlxTranslator(tokenizer::Tokenizer tok) : tokenizer_(std::move(tok)) {}

  Constants c_;
  tokenizer::Tokenizer tokenizer_;
  std::shared_ptr<tensor::Weights> store_;  // owns every weight below
  tensor::QMatrix embed_;                   // also the output projection
  float embed_mul_ = 1.0f;                  // embed_scale in the embedding's element type
  std::vector<Layer> layers_;
  tensor::Node norm_;
  std::optional<PrefixEntry> plain_prefix_;
  std::optional<PrefixEntry> knowledge_prefix_;
  Stats stats_;
};

}  // namespace gemma_mlx
