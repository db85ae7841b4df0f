// The Hy-MT2 translator: a decoder-only transformer (grouped-query attention
// with per-head query/key norms, rotary positions, gated SiLU feed-forward,
// every matrix in MLX's affine quantization) read from an MLX model folder
// and run on the CPU tensor layer. Two key/value caches make repeated prompt
// starts cheap; decoding is greedy with a stop list, a cap, a repeated-tail
// cut and a leak guard for contextual prompts.
//
// One caller at a time: callers hold the shared MLX lock, then the slot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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
#include "util/json.h"
#include "util/result.h"
#include "tensor/safetensors.h"
#include "tokenizer/tokenizer.h"

namespace hunyuan_mlx {

using prompts::Pair;
using mlx_decode::ContinueFn;

// The model configuration (config.json and generation_config.json).
struct Cfg {
  size_t layers = 32;            // num_hidden_layers
  size_t hidden = 4096;          // hidden_size
  size_t heads = 32;             // num_attention_heads
  size_t kv_heads = 8;           // num_key_value_heads
  size_t head_dim = 128;         // head_dim
  int32_t vocab = 128167;        // vocab_size: logits past it are never chosen
  float eps = 1e-5f;             // rms_norm_eps
  int32_t group_size = 64;       // /quantization/group_size
  int32_t bits = 8;              // /quantization/bits
  float rope_base = 0;           // rope_theta, NTK-scaled by /rope_scaling/alpha
  std::vector<int64_t> eos;      // stop ids, sorted, unique

  // Reads both files (null for a missing or invalid one: defaults apply).
  // `plain_rope`: HY_PLAIN_ROPE is set, so the base is rope_theta unscaled.
  static Cfg from_json(const util::Json& config, const util::Json& generation, bool plain_rope);
};
// Every field by name, in order.
std::string debug(const Cfg& c);

// One quantized matrix, stored output dimension first.
struct QuantMatrix {
  tensor::QMatrix m;
  // Takes "{prefix}.weight", ".scales" and ".biases" out of the map, in that order.
  static Result<QuantMatrix> load(tensor::SafeTensorMap& map, std::string_view prefix, int32_t group_size,
                                  int32_t bits, tensor::Weights& store);
  // x {in, L} → {out, L}.
  tensor::Node matmul(tensor::Graph& g, tensor::Node x) const { return g.qmatmul(m, x); }
};

// One transformer block.
struct Layer {
  tensor::Node input_norm, post_attn_norm;  // {hidden}
  QuantMatrix q, k, v, o;
  tensor::Node q_norm, k_norm;              // {head_dim}
  QuantMatrix gate, up, down;
};

// Keys and values per layer, in layer order; copies are snapshots.
using KvCache = std::vector<std::pair<tensor::KvSeq, tensor::KvSeq>>;

// The model proper: weights and the forward pass.
struct Model {
  Cfg cfg;
  std::shared_ptr<tensor::Weights> store;  // owns every weight below
  std::vector<Layer> layers;
  QuantMatrix embed;                        // input embedding and tied output projection
  tensor::Node norm;

  // The dequantised embeddings of `ids`: {hidden, n}.
  tensor::Node embed_rows(tensor::Graph& g, std::span<const uint32_t> ids) const;
  // Runs L positions over the cache from `offset` (the cache's length) and
  // answers the greedy next token (lazy). Each layer's cache grows by L.
  tensor::Node forward_embeds(tensor::Graph& g, tensor::Node x, KvCache& cache, int64_t offset, int64_t L,
                              tensor::Node* logits = nullptr) const;
  // embed_rows + forward_embeds, computed.
  Result<uint32_t> forward(std::span<const uint32_t> ids, KvCache& cache, int64_t offset) const;
};

// What the translation logic needs of a model; tests put scripted streams here.
using ForwardFn = std::function<Result<uint32_t>(std::span<const uint32_t> ids, KvCache& cache, int64_t offset)>;

// Counters that show what was computed.
struct Stats {
  uint64_t forward_calls = 0;   // forward passes run
  uint64_t tokens_run = 0;      // positions run through them
};

class HunyuanMlxTranslator {
 public:
  // Loads a model folder: `*.safetensors` shards (sorted, later wins),
  // tokenizer.json, optional config.json and generation_config.json.
  static Result<std::unique_ptr<HunyuanMlxTranslator>> load(const std::filesystem::path& dir);
  // The same from tensors already in memory (the map is consumed).
  static Result<std::unique_ptr<HunyuanMlxTranslator>> from_tensors(tokenizer::Tokenizer tokenizer, Cfg cfg,
                                                                    tensor::SafeTensorMap& map);
  // The translation logic over another model (tests).
  static std::unique_ptr<HunyuanMlxTranslator> with_forward(tokenizer::Tokenizer tokenizer, Cfg cfg, ForwardFn forward);

  Result<std::string> translate_ctx(std::string_view text, std::string_view target, std::string_view category,
                                    const prompts::MtContext& context, const ContinueFn& cb);
  Result<std::string> translate_with_history(std::string_view text, std::string_view target,
                                             std::string_view category, const std::vector<Pair>& history,
                                             const ContinueFn& cb);
  Result<std::string> translate_with_knowledge(std::string_view text, std::string_view target,
                                               std::string_view category, const std::vector<Pair>& knowledge,
                                               const std::vector<Pair>& history, const ContinueFn& cb);
  Status prewarm(std::string_view target, std::string_view category, std::optional<std::string_view> text,
                 const std::vector<Pair>& knowledge, const std::vector<Pair>& history);

  // Runs `ids` reusing the common start with the last context prompt;
  // answers the first token and the cache after the ids.
  Result<std::pair<uint32_t, KvCache>> ctx_prefill(std::span<const uint32_t> ids);
  // Greedy decoding from the first token; answers the trimmed translation.
  Result<std::string> decode_from(uint32_t first, KvCache& cache, int64_t position,
                                  const std::vector<uint32_t>& forced, const ContinueFn& cb);

  // Forces the start of the next translation (live captions set it).
  std::optional<std::string> forced_prefix;

  const Cfg& cfg() const { return cfg_; }
  bool hy_template() const { return hy_template_; }
  const Stats& stats() const { return stats_; }
  const tokenizer::Tokenizer& tokenizer() const { return tok_; }
  // The model, when loaded from a folder.
  const Model* model() const { return model_.get(); }

 private:
  HunyuanMlxTranslator(tokenizer::Tokenizer tok, Cfg cfg);
  Result<uint32_t> run(std::span<const uint32_t> ids, KvCache& cache, int64_t offset);
  Result<std::vector<uint32_t>> encode(std::string_view text) const;
  KvCache empty_cache() const;

  struct PrefixCache {
    std::string prefix;   // the prompt prefix text
    int64_t tokens = 0;   // its token count
    KvCache cache;        // after those tokens
  };
  struct CtxCache {
    std::vector<uint32_t> ids;  // the last context prompt run through ctx_prefill
    KvCache cache;              // after those ids
  };

  tokenizer::Tokenizer tok_;
  Cfg cfg_;
  bool hy_template_ = false;
  std::shared_ptr<Model> model_;
  ForwardFn forward_;
  std::optional<PrefixCache> prefix_cache_;
  std::optional<CtxCache> ctx_cache_;
  std::string profile_head_;  // the ctx part of the profile line, printed with the decode part
  double last_prefill_ms_ = 0;  // time of the prompt run before decode_from
  Stats stats_;
};

}  // namespace hunyuan_mlx
