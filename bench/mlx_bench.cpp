// Decode speed of our Hy-MT2 and TranslateGemma paths against llama.cpp on
// the same architecture, shape, weights and threads, and the time to first
// token of a segment whose prompt prefix is cached.
//
//   mlx_bench [--model hy|gemma|both] [--threads N] [--decode 64] [--prefix 300]
//             [--text 20] [--dir DIR] [--small]
//
// Weights are random 4-bit MLX groups of 64, made in memory; the same codes
// are written as a Q4_1 GGUF (lossless) for llama.cpp into DIR (a temporary
// folder by default, removed afterwards). --small uses a few layers, to check
// the program quickly.
#include "measure.h"
#include <ggml-cpu.h>
#include <ggml.h>
#include <gguf.h>
#include <llama.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tensor/tensor.h"
#include "translate/gemma_mlx.h"
#include "translate/hunyuan_mlx.h"
#include "tensor/safetensors.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::median;

double secs(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The sizes both weight makers and the GGUF metadata work from. head_dim is a field of its own
// because heads * head_dim need not equal hidden: it does for Hy-MT2 (16 * 128 = 2048) but not for
// TranslateGemma (8 * 256 = 2048 against 2560).
struct Shape {
  const char* name;
  const char* arch;      // llama.cpp's architecture name
  int64_t layers, hidden, heads, kv_heads, head_dim, ffn, vocab;
};
// Hy-MT2 1.8B and TranslateGemma 4B.
const Shape kHy = {"Hy-MT2 1.8B", "hunyuan-dense", 32, 2048, 16, 4, 128, 6144, 120818};
const Shape kGemma = {"TranslateGemma 4B", "gemma3", 34, 2560, 8, 4, 256, 10240, 262208};

// Advances the caller's state by a fixed step and returns a scrambled copy of it, so a given seed
// yields the same sequence on every run.
uint64_t mix(uint64_t& s) {  // splitmix64: fast enough for gigabytes
  uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Rounds a float to bfloat16, its upper 16 bits, with ties going to the even value. The added term
// is 0x7fff plus the lowest kept bit: 0x3f808000 becomes 0x3f80ffff and gives 0x3f80, while
// 0x3f818000 becomes 0x3f820000 and gives 0x3f82.
uint16_t bf16(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return uint16_t((u + 0x7fff + ((u >> 16) & 1)) >> 16);
}

// Random tensors in MLX's layout, owning their memory.
struct Maker {
  // Each model is built with a new Maker, so its weights start from this seed and are the same on
  // every run.
  uint64_t seed = 42;
  // Allocates the buffer uninitialised, so `fill` has to write all `bytes` of it. `mapping` shares
  // ownership of the buffer, which keeps the `bytes` span valid for as long as a copy of the
  // tensor exists.
  tensor::SafeTensor array(tensor::StDtype dt, std::vector<int64_t> shape, size_t bytes, auto fill) {
    auto buf = std::shared_ptr<std::byte[]>(new std::byte[bytes]);
    fill(buf.get());
    tensor::SafeTensor t;
    t.dtype = dt;
    t.shape = std::move(shape);
    t.bytes = std::span<const std::byte>(buf.get(), bytes);
    t.mapping = std::shared_ptr<const void>(buf, buf.get());
    return t;
  }
  // w = scale·q + bias with scale ~ 1/(8·√in), centred codes.
  void quant(tensor::SafeTensorMap& m, const std::string& name, int64_t out, int64_t in) {
    // A 32-bit word holds eight 4-bit codes, and 64 codes share one scale and one bias. A 2048 x
    // 2048 matrix has 524288 words and 65536 groups. `in` must be a multiple of 64 for these
    // divisions to come out even.
    const int64_t words = out * in / 8, groups = out * in / 64;
    m[name + ".weight"] = array(tensor::StDtype::U32, {out, in / 8}, size_t(words) * 4, [&](std::byte* p) {
      auto* w = reinterpret_cast<uint64_t*>(p);
      // Writes two words, or 16 codes, per step; this covers the buffer because `in` / 8 is even
      // when `in` is a multiple of 64.
      for (int64_t i = 0; i < words / 2; ++i) w[i] = mix(seed);
    });
    // Random codes 0 to 15 have a standard deviation of about 4.6, so the weights get about 1.15 /
    // √in. A sum over `in` products then stays near the size of its inputs instead of growing from
    // layer to layer.
    const float s = 0.25f / std::sqrt(float(in));
    m[name + ".scales"] = array(tensor::StDtype::BF16, {out, in / 64}, size_t(groups) * 2, [&](std::byte* p) {
      auto* v = reinterpret_cast<uint16_t*>(p);
      // The factor runs from 0.75 to just under 1.25, so the groups get differing scales rather
      // than one repeated value.
      for (int64_t i = 0; i < groups; ++i) v[i] = bf16(s * (0.75f + 0.5f * float(mix(seed) % 1000) / 1000.0f));
    });
    m[name + ".biases"] = array(tensor::StDtype::BF16, {out, in / 64}, size_t(groups) * 2, [&](std::byte* p) {
      auto* v = reinterpret_cast<uint16_t*>(p);
      // 7.5 is the mean of the codes 0 to 15, so a group whose scale is exactly `s` has weights
      // centred on zero, from -7.5s to 7.5s.
      for (int64_t i = 0; i < groups; ++i) v[i] = bf16(-7.5f * s);
    });
  }
  // Makes a vector of `n` equal entries. The value must suit the way the model stores its gains: 1
  // where they are stored directly, 0 where one is added on loading.
  void norm(tensor::SafeTensorMap& m, const std::string& name, int64_t n, float value) {
    m[name] = array(tensor::StDtype::BF16, {n}, size_t(n) * 2, [&](std::byte* p) {
      auto* v = reinterpret_cast<uint16_t*>(p);
      for (int64_t i = 0; i < n; ++i) v[i] = bf16(value);
    });
  }
};

// The MLX tensors of a model and the llama.cpp names of the same weights.
struct Model {
  // Read by write_gguf and by the translator's from_tensors; main clears it after both are done.
  tensor::SafeTensorMap mlx;
  std::vector<std::pair<std::string, std::string>> quant;  // mlx prefix → gguf name
  std::vector<std::tuple<std::string, std::string, bool>> norms;  // mlx name → gguf name, stored plus one
};

// Builds the tensors under their MLX names and records the matching llama.cpp name beside each
// one. write_gguf looks the MLX names up again, so a tensor that is made but not recorded would be
// missing from the GGUF.
Model make_hy(const Shape& s) {
  Model m;
  Maker mk;
  // Widths of the query and of the key/value projections: 16 * 128 = 2048 and 4 * 128 = 512, as
  // several query heads share one key/value head.
  const int64_t q = s.heads * s.head_dim, kv = s.kv_heads * s.head_dim;
  // The token table also serves as the output head: no separate head is made, which
  // bytes_per_token takes into account.
  mk.quant(m.mlx, "model.embed_tokens", s.vocab, s.hidden);
  m.quant.push_back({"model.embed_tokens", "token_embd.weight"});
  for (int64_t i = 0; i < s.layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i), g = "blk." + std::to_string(i);
    // These gains are stored directly, so 1 leaves the normalised values unscaled.
    mk.norm(m.mlx, p + ".input_layernorm.weight", s.hidden, 1.0f);
    mk.norm(m.mlx, p + ".post_attention_layernorm.weight", s.hidden, 1.0f);
    mk.norm(m.mlx, p + ".self_attn.query_layernorm.weight", s.head_dim, 1.0f);
    mk.norm(m.mlx, p + ".self_attn.key_layernorm.weight", s.head_dim, 1.0f);
    m.norms.push_back({p + ".input_layernorm.weight", g + ".attn_norm.weight", false});
    m.norms.push_back({p + ".post_attention_layernorm.weight", g + ".ffn_norm.weight", false});
    m.norms.push_back({p + ".self_attn.query_layernorm.weight", g + ".attn_q_norm.weight", false});
    m.norms.push_back({p + ".self_attn.key_layernorm.weight", g + ".attn_k_norm.weight", false});
    // The last two numbers are rows (output width) and columns (input width). o_proj and down_proj
    // lead back to the hidden size, so their pair is reversed.
    const std::tuple<const char*, const char*, int64_t, int64_t> mats[] = {
        {".self_attn.q_proj", ".attn_q.weight", q, s.hidden},    {".self_attn.k_proj", ".attn_k.weight", kv, s.hidden},
        {".self_attn.v_proj", ".attn_v.weight", kv, s.hidden},   {".self_attn.o_proj", ".attn_output.weight", s.hidden, q},
        {".mlp.gate_proj", ".ffn_gate.weight", s.ffn, s.hidden}, {".mlp.up_proj", ".ffn_up.weight", s.ffn, s.hidden},
        {".mlp.down_proj", ".ffn_down.weight", s.hidden, s.ffn}};
    for (auto [a, b, out, in] : mats) {
      mk.quant(m.mlx, p + a, out, in);
      m.quant.push_back({p + a, g + b});
    }
  }
  mk.norm(m.mlx, "model.norm.weight", s.hidden, 1.0f);
  m.norms.push_back({"model.norm.weight", "output_norm.weight", false});
  return m;
}

// Follows the same scheme as make_hy with this model's names, four norms around each layer's two
// blocks instead of two, and gains stored as their difference from one.
Model make_gemma(const Shape& s) {
  Model m;
  Maker mk;
  // Here 8 * 256 = 2048 and 4 * 256 = 1024, both different from the hidden size of 2560, so no
  // attention matrix is square.
  const int64_t q = s.heads * s.head_dim, kv = s.kv_heads * s.head_dim;
  const std::string root = "language_model.model";
  mk.quant(m.mlx, root + ".embed_tokens", s.vocab, s.hidden);
  m.quant.push_back({root + ".embed_tokens", "token_embd.weight"});
  for (int64_t i = 0; i < s.layers; ++i) {
    const std::string p = root + ".layers." + std::to_string(i), g = "blk." + std::to_string(i);
    // The names do not map as in make_hy: there post_attention_layernorm becomes ffn_norm, while
    // here it has a name of its own and pre_feedforward_layernorm becomes ffn_norm.
    const std::tuple<const char*, const char*, int64_t> norms[] = {
        {".input_layernorm.weight", ".attn_norm.weight", s.hidden},
        {".post_attention_layernorm.weight", ".post_attention_norm.weight", s.hidden},
        {".pre_feedforward_layernorm.weight", ".ffn_norm.weight", s.hidden},
        {".post_feedforward_layernorm.weight", ".post_ffw_norm.weight", s.hidden},
        {".self_attn.q_norm.weight", ".attn_q_norm.weight", s.head_dim},
        {".self_attn.k_norm.weight", ".attn_k_norm.weight", s.head_dim}};
    for (auto [a, b, n] : norms) {
      // A stored 0 means a gain of 1. The `true` recorded below makes write_gguf add the one,
      // since llama.cpp's file holds the full gain.
      mk.norm(m.mlx, p + a, n, 0.0f);
      m.norms.push_back({p + a, g + b, true});
    }
    const std::tuple<const char*, const char*, int64_t, int64_t> mats[] = {
        {".self_attn.q_proj", ".attn_q.weight", q, s.hidden},    {".self_attn.k_proj", ".attn_k.weight", kv, s.hidden},
        {".self_attn.v_proj", ".attn_v.weight", kv, s.hidden},   {".self_attn.o_proj", ".attn_output.weight", s.hidden, q},
        {".mlp.gate_proj", ".ffn_gate.weight", s.ffn, s.hidden}, {".mlp.up_proj", ".ffn_up.weight", s.ffn, s.hidden},
        {".mlp.down_proj", ".ffn_down.weight", s.hidden, s.ffn}};
    for (auto [a, b, out, in] : mats) {
      mk.quant(m.mlx, p + a, out, in);
      m.quant.push_back({p + a, g + b});
    }
  }
  mk.norm(m.mlx, root + ".norm.weight", s.hidden, 0.0f);
  m.norms.push_back({root + ".norm.weight", "output_norm.weight", true});
  return m;
}

// The same weights as a Q4_1 GGUF: our lossless repacking, llama.cpp's names.
bool write_gguf(const Model& m, const Shape& s, const fs::path& path) {
  // Makes the converted tensors and stays in scope until the file is written: gguf_add_tensor
  // records where the data lies, and the data itself is read by gguf_write_to_file.
  tensor::Weights w;
  gguf_context* g = gguf_init_empty();
  // llama.cpp looks up the model's sizes under keys that begin with the architecture, such as
  // gemma3.block_count.
  const std::string a = s.arch;
  gguf_set_val_str(g, "general.architecture", s.arch);
  // The benchmark feeds token ids directly, so the file carries no tokenizer, and the vocabulary
  // size is given by its own key.
  gguf_set_val_str(g, "tokenizer.ggml.model", "none");
  gguf_set_val_u32(g, (a + ".vocab_size").c_str(), uint32_t(s.vocab));
  gguf_set_val_u32(g, (a + ".context_length").c_str(), 4096);
  gguf_set_val_u32(g, (a + ".embedding_length").c_str(), uint32_t(s.hidden));
  gguf_set_val_u32(g, (a + ".block_count").c_str(), uint32_t(s.layers));
  gguf_set_val_u32(g, (a + ".feed_forward_length").c_str(), uint32_t(s.ffn));
  gguf_set_val_u32(g, (a + ".attention.head_count").c_str(), uint32_t(s.heads));
  gguf_set_val_u32(g, (a + ".attention.head_count_kv").c_str(), uint32_t(s.kv_heads));
  // Without the explicit lengths llama.cpp would divide the hidden size by the heads, which gives
  // 2560 / 8 = 320 for TranslateGemma instead of 256.
  gguf_set_val_u32(g, (a + ".attention.key_length").c_str(), uint32_t(s.head_dim));
  gguf_set_val_u32(g, (a + ".attention.value_length").c_str(), uint32_t(s.head_dim));
  gguf_set_val_f32(g, (a + ".attention.layer_norm_rms_epsilon").c_str(), 1e-6f);
  if (a == "gemma3") {
    gguf_set_val_f32(g, (a + ".rope.freq_base").c_str(), 1e6f);
    gguf_set_val_u32(g, (a + ".attention.sliding_window").c_str(), 1024);
    gguf_set_val_str(g, (a + ".rope.scaling.type").c_str(), "linear");
    gguf_set_val_f32(g, (a + ".rope.scaling.factor").c_str(), 8.0f);
  } else {
    gguf_set_val_f32(g, (a + ".rope.freq_base").c_str(), 11158840.0f);
  }
  for (const auto& [from, to] : m.quant) {
    // Group size 64 and 4 bits must agree with what Maker::quant produced. at() throws if a
    // recorded name has no tensor.
    auto q = w.quantized(m.mlx.at(from + ".weight"), m.mlx.at(from + ".scales"), m.mlx.at(from + ".biases"), 64, 4);
    if (!q) {
      std::fprintf(stderr, "%s: %s\n", from.c_str(), q.error().c_str());
      return false;
    }
    // The name has to be set before the tensor is added, because the file's entry takes it from
    // the tensor.
    ggml_set_name(q->q.t, to.c_str());
    gguf_add_tensor(g, q->q.t);
  }
  for (const auto& [from, to, plus_one] : m.norms) {
    // `plus_one` turns gains stored as a difference into full ones: 0 becomes 1.
    auto n = w.plain(m.mlx.at(from), plus_one);
    ggml_set_name(n->t, to.c_str());
    gguf_add_tensor(g, n->t);
  }
  // `false` writes the tensor data as well as the metadata.
  bool ok = gguf_write_to_file(g, path.c_str(), false);
  gguf_free(g);
  return ok;
}

// One round's results for one side. A run that stops early leaves the fields it did not reach at
// zero.
struct Figures {
  double decode_tps = 0;  // tokens per second
  double ttft_first = 0;  // seconds to the first token, nothing cached
  double ttft_cached = 0; // the same with the prefix cached
};

// Returns ids from 16 up to vocab - 1, so the first 16 ids do not occur. The seed is taken by
// value, and both sides use seed 1 for the prefix and 2 for the text, so they run the same prompt.
std::vector<uint32_t> random_ids(size_t n, int64_t vocab, uint64_t seed) {
  std::vector<uint32_t> v(n);
  for (auto& x : v) x = uint32_t(mix(seed) % uint64_t(vocab - 16)) + 16;
  return v;
}

// Ours, through the translators' own forward and the snapshot caches they use.
template <class Fwd, class Cache>
Figures run_ours(Fwd&& forward, Cache empty, const Shape& s, int prefix, int text, int decode) {
  // `forward` takes ids, a cache and the position of the first id, and returns the next token's id
  // or a failure. The ids are made before the clock starts.
  Figures f;
  const auto pre = random_ids(size_t(prefix), s.vocab, 1), txt = random_ids(size_t(text), s.vocab, 2);
  // First segment: the prefix runs, is kept, and the text runs on a copy.
  auto t0 = Clock::now();
  Cache cached = empty;
  if (!forward(pre, cached, 0)) return f;
  // The text extends the copy, so `cached` still ends at the prefix when the second segment needs
  // it.
  Cache work = cached;
  // The text's first token stands right after the prefix, at position 300 with the default sizes.
  auto first = forward(txt, work, prefix);
  f.ttft_first = secs(t0);
  // Second segment: only the text runs.
  t0 = Clock::now();
  // The copy is made after the clock starts, so its cost is part of the cached figure.
  Cache work2 = cached;
  auto again = forward(txt, work2, prefix);
  f.ttft_cached = secs(t0);
  if (!first || !again) return f;
  uint32_t tok = *first;
  // Decoding goes on from the first segment's cache, which now holds prefix and text: the next
  // position is 300 + 20 = 320 by default.
  int64_t pos = prefix + text;
  t0 = Clock::now();
  for (int i = 0; i < decode; ++i) {
    const uint32_t id[1] = {tok};
    // Each step feeds back the token chosen by the step before, so the steps cannot overlap and
    // the loop measures single-token speed.
    auto r = forward(std::span<const uint32_t>(id), work, pos++);
    if (!r) return f;
    tok = *r;
  }
  // The token that came with the prompt is not counted; it belongs to the first-token time.
  f.decode_tps = decode / secs(t0);
  return f;
}

// llama.cpp on the same weights: the model and context stay loaded across
// rounds; each round clears the cache and runs the prompt, then decodes.
struct Llama {
  llama_model* model = nullptr;
  llama_context* ctx = nullptr;
  ggml_threadpool* tp = nullptr;
  int64_t vocab = 0;
  // If the model cannot be loaded, `ctx` stays null, which main checks before the first round.
  Llama(const fs::path& gguf, int threads, int64_t vocab_) : vocab(vocab_) {
    auto mp = llama_model_default_params();
    // Keeps all layers on the CPU, where the comparison takes place.
    mp.n_gpu_layers = 0;
    model = llama_model_load_from_file(gguf.c_str(), mp);
    if (!model) return;
    auto cp = llama_context_default_params();
    // The context must hold prefix, text and decoded tokens (384 by default). The prompt goes in
    // as one batch, so prefix and text together must also fit n_batch (320 of 512 by default).
    cp.n_ctx = 2048;
    cp.n_batch = 512;
    cp.n_ubatch = 512;
    cp.n_threads = threads;
    cp.n_threads_batch = threads;
    ctx = llama_init_from_model(model, cp);
    // The same kind of persistent thread pool as ours.
    auto tpp = ggml_threadpool_params_default(threads);
    tp = ggml_threadpool_new(&tpp);
    // One pool serves both the single-token steps and the prompt batch.
    llama_attach_threadpool(ctx, tp, tp);
  }
  // The context goes first, since it uses both the pool and the model. The checks cover a load
  // that stopped part way.
  ~Llama() {
    if (ctx) llama_free(ctx);
    if (tp) ggml_threadpool_free(tp);
    if (model) llama_model_free(model);
  }
  Figures round(int prefix, int text, int decode) {
    Figures f;
    if (!ctx) return f;
    // llama_batch_get_one continues at the position the memory has reached, so without clearing, a
    // round would append its prompt to the previous one and fill the context.
    llama_memory_clear(llama_get_memory(ctx), true);
    auto pre = random_ids(size_t(prefix), vocab, 1), txt = random_ids(size_t(text), vocab, 2);
    std::vector<llama_token> all(pre.begin(), pre.end());
    all.insert(all.end(), txt.begin(), txt.end());
    auto t0 = Clock::now();
    llama_decode(ctx, llama_batch_get_one(all.data(), int32_t(all.size())));
    // Choosing the token comes after this reading, so this figure covers the decode call alone.
    // ttft_cached stays zero, as this side has no cached-prefix run.
    f.ttft_first = secs(t0);
    auto argmax = [&] {
      // Index -1 is the last output; a batch from llama_batch_get_one yields logits for its final
      // token. On equal logits the lower id wins.
      const float* lg = llama_get_logits_ith(ctx, -1);
      int64_t best = 0;
      for (int64_t i = 1; i < vocab; ++i)
        if (lg[i] > lg[best]) best = i;
      return llama_token(best);
    };
    // The first token is chosen before the clock restarts, so the loop times `decode` full steps,
    // each a decode call and a choice.
    llama_token tok = argmax();
    t0 = Clock::now();
    for (int i = 0; i < decode; ++i) {
      llama_decode(ctx, llama_batch_get_one(&tok, 1));
      tok = argmax();
    }
    f.decode_tps = decode / secs(t0);
    return f;
  }
};

// Weight bytes one decoded token reads: every tensor of the file but the
// token table, of which one row is read (unless it is also the output head).
double bytes_per_token(const fs::path& gguf) {
  // `true` means no allocation: the file's metadata is read, but the weights are not loaded.
  gguf_init_params ip{true, nullptr};
  gguf_context* g = gguf_init_from_file(gguf.c_str(), ip);
  // Zero stands for unknown; report() then prints a bound of zero instead of dividing by it.
  if (!g) return 0;
  double total = 0, table = 0;
  bool head = false;
  for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
    const std::string name = gguf_get_tensor_name(g, i);
    const double b = double(gguf_get_tensor_size(g, i));
    total += b;
    if (name == "token_embd.weight") table = b;
    if (name == "output.weight") head = true;
  }
  gguf_free(g);
  // A separate head means the table is used for lookup alone and is left out. The files written
  // here have none, so the table counts in full: for Hy-MT2, 120818 x 2048 weights at 20 bytes per
  // 32 make about 155 MB.
  return head ? total - table : total;
}


tokenizer::Tokenizer byte_tokenizer() {
  // The benchmark runs ids, not text; the translators only need a tokenizer.
  std::string vocab;
  // Builds the entries "a":0,"b":1 up to "z":25, with a comma before each one but the first.
  for (int c = 'a'; c <= 'z'; ++c) vocab += fmt::format("{}\"{}\":{}", vocab.empty() ? "" : ",", char(c), c - 'a');
  // Doubled braces come out of fmt::format as single ones; the lone {} in the vocabulary object
  // receives the entries.
  auto t = tokenizer::Tokenizer::from_json(fmt::format(
      R"({{"version":"1.0","added_tokens":[],"normalizer":null,"pre_tokenizer":null,"post_processor":null,)"
      R"("decoder":null,"model":{{"type":"BPE","vocab":{{{}}},"merges":[]}}}})",
      vocab));
  if (!t) {
    std::fprintf(stderr, "tokenizer: %s\n", t.error().c_str());
    std::exit(1);
  }
  return std::move(*t);
}

// Prints the comparison for one model. With --side one of the vectors is empty and its medians are
// zero, so the ratios are guarded against a zero divisor.
void report(const char* name, const std::vector<Figures>& ours, const std::vector<Figures>& ref, double per_token,
            double bandwidth) {
  // The member pointer selects which figure is collected from the rounds, so one helper serves all
  // three.
  auto med = [](const std::vector<Figures>& v, double Figures::*m) {
    std::vector<double> x;
    for (const auto& f : v) x.push_back(f.*m);
    return median(x);
  };
  const double od = med(ours, &Figures::decode_tps), rd = med(ref, &Figures::decode_tps);
  // Decoding cannot outrun the reading of its weights: 1 GB a token at 20 GB/s would allow 20
  // tokens per second.
  const double bound = per_token > 0 ? bandwidth / per_token : 0;
  std::printf("%s (medians of %zu alternating rounds)\n", name, ours.size());
  std::printf("  decode   ours %.2f tok/s   llama.cpp %.2f tok/s   ratio %.3f (goal >= 0.95)\n", od, rd,
              rd > 0 ? od / rd : 0.0);
  std::printf("  bandwidth bound %.2f tok/s (%.0f MB a token at %.1f GB/s): ours %.0f%%, llama.cpp %.0f%%\n", bound,
              per_token / 1e6, bandwidth / 1e9, bound > 0 ? 100 * od / bound : 0.0, bound > 0 ? 100 * rd / bound : 0.0);
  const double of = med(ours, &Figures::ttft_first), oc = med(ours, &Figures::ttft_cached),
               rf = med(ref, &Figures::ttft_first);
  // Cached over uncached, so lower is better: 30 ms against 300 ms gives 0.1.
  std::printf("  first token   uncached %.1f ms   prefix cached %.1f ms   ratio %.3f (goal <= 0.15)\n", of * 1e3,
              oc * 1e3, of > 0 ? oc / of : 0.0);
  // A ratio of speeds from two times, so llama.cpp's time is on top and a value above 1 means ours
  // is faster.
  std::printf("  prefill of the whole prompt: ours %.1f ms, llama.cpp %.1f ms, speed ratio %.3f (goal >= 0.95)\n",
              of * 1e3, rf * 1e3, of > 0 ? rf / of : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = "both";
  // hardware_concurrency() may return 0 when the count is unknown; at least one thread is used.
  int threads = int(std::max(1u, std::thread::hardware_concurrency()));
  int decode = 64, prefix = 300, text = 20, rounds = 5;
  std::string side = "both";
  bool small = false;
  fs::path dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the following argument by advancing the loop's own index, so it is not parsed as an
    // option. At the end of the list it yields an empty string.
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--model") which = next();
    else if (a == "--threads") threads = std::stoi(next());
    else if (a == "--decode") decode = std::stoi(next());
    else if (a == "--prefix") prefix = std::stoi(next());
    else if (a == "--text") text = std::stoi(next());
    else if (a == "--dir") dir = next();
    else if (a == "--small") small = true;
    else if (a == "--rounds") rounds = std::max(1, std::stoi(next()));
    else if (a == "--side") side = next();  // "ours" or "llama": one side only, for a profiler
    else {
      std::fprintf(stderr, "usage: %s [--model hy|gemma|both] [--threads N] [--decode N] [--prefix N] [--text N] [--dir DIR] [--small] [--rounds N]\n", argv[0]);
      return 2;
    }
  }
  // Noted before `dir` is filled in, because the removal at the end must spare a folder the user
  // named.
  const bool temp = dir.empty();
  if (temp) {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string t = (fs::temp_directory_path() / "mlx-bench-XXXXXX").string();
    dir = ::mkdtemp(t.data());
  }
  fs::create_directories(dir);
  // Gives our side the same thread count that Llama receives below.
  tensor::Device::shared().set_threads(threads);
  llama_backend_init();
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  std::printf("threads %d, prompt %d + %d tokens, %d decoded tokens, random 4-bit weights (groups of 64)\n", threads,
              prefix, text, decode);
  // Needs two buffers of 1 GiB, which are freed again before the weights are made.
  const double bandwidth = bench::copy_bandwidth();

  for (const Shape* base : {&kHy, &kGemma}) {
    const bool is_hy = base == &kHy;
    if (which != "both" && which != (is_hy ? "hy" : "gemma")) continue;
    // A copy, so that --small can cut the layers while the shared shape stays as it is. The
    // weights, the GGUF metadata and the caches below take their layer count from it.
    Shape s = *base;
    if (small) s.layers = 2;
    Model m = is_hy ? make_hy(s) : make_gemma(s);
    const fs::path gguf = dir / (std::string(s.arch) + ".gguf");
    // Has to run while m.mlx still holds the tensors; they are cleared further down.
    if (!write_gguf(m, s, gguf)) return 1;
    Llama ref(gguf, threads, s.vocab);
    if (!ref.ctx) {
      std::fprintf(stderr, "llama.cpp could not load %s\n", gguf.c_str());
      return 1;
    }
    std::vector<Figures> ours, theirs;
    if (is_hy) {
      // The configuration repeats the shape and the quantization the weights were made with, and
      // has to change together with them.
      hunyuan_mlx::Cfg cfg = hunyuan_mlx::Cfg::from_json(
          {{"num_hidden_layers", s.layers}, {"hidden_size", s.hidden}, {"num_attention_heads", s.heads},
           {"num_key_value_heads", s.kv_heads}, {"head_dim", s.head_dim}, {"vocab_size", s.vocab},
           {"quantization", {{"bits", 4}, {"group_size", 64}}}},
          nullptr, false);
      auto t = hunyuan_mlx::HunyuanMlxTranslator::from_tensors(byte_tokenizer(), cfg, m.mlx);
      if (!t) {
        std::fprintf(stderr, "%s\n", t.error().c_str());
        return 1;
      }
      // Drops the map's references before the timing, so buffers that nothing else shares are
      // freed.
      m.mlx.clear();
      // A plain pointer into the translator, valid while `t` lives, which is until the rounds are
      // over.
      const auto* model = (*t)->model();
      // Both sides run in each round unless --side names one, so slow drifts of the machine affect
      // both. Ours starts each round with a new, empty cache.
      for (int r = 0; r < rounds; ++r) {
        if (side != "llama")
          ours.push_back(run_ours([&](std::span<const uint32_t> ids, hunyuan_mlx::KvCache& c, int64_t off) { return model->forward(ids, c, off); },
                                  hunyuan_mlx::KvCache(size_t(s.layers)), s, prefix, text, decode));
        if (side != "ours") theirs.push_back(ref.round(prefix, text, decode));
      }
    } else {
      // The layer count is the one value set here, so the other sizes in kGemma must match what
      // Constants holds by default.
      gemma_mlx::Constants c;
      c.layers = size_t(s.layers);
      auto t = gemma_mlx::GemmaMlxTranslator::from_tensors(byte_tokenizer(), m.mlx, c);
      if (!t) {
        std::fprintf(stderr, "%s\n", t.error().c_str());
        return 1;
      }
      m.mlx.clear();
      auto* tr = t->get();
      for (int r = 0; r < rounds; ++r) {
        if (side != "llama")
          ours.push_back(run_ours([&](std::span<const uint32_t> ids, gemma_mlx::KvCache& kv, int64_t off) { return tr->forward(ids, kv, off); },
                                  gemma_mlx::KvCache(size_t(s.layers)), s, prefix, text, decode));
        if (side != "ours") theirs.push_back(ref.round(prefix, text, decode));
      }
    }
    // Reads the tensor sizes from the GGUF, so it has to come before the file is removed.
    report(s.name, ours, theirs, bytes_per_token(gguf), bandwidth);
    // `ref` may still map the file; on Linux the mapping stays usable after the name is gone, and
    // the space is freed when `ref` ends with this pass.
    fs::remove(gguf);
  }
  // Comes after the loop, when the Llama object of each pass has already released its context and
  // model.
  llama_backend_free();
  if (temp) fs::remove_all(dir);
  return 0;
}
