/*
 * Loads a quantized Gemma model and translates text with it by greedy decoding. load reads the
 * tokenizer and tensors, and from_tensors checks the shapes and builds the layers. generate then
 * picks the cached prefix for its prompt kind, encodes it if the text changed, and runs the
 * remaining prompt and each new token through forward on a copy of that cache. forward builds a
 * lazy graph with embed_rows and forward_embeds, computes it and reads one token id. The offset
 * passed along must equal the number of tokens already in the cache, or the positions go wrong.
 */
#include "translate/gemma_mlx.h"

#include <chrono>
#include <cstdlib>
#include <limits>

#include "util/log.h"
#include "tensor/safetensors.h"
#include "util/text.h"

namespace gemma_mlx {

namespace fs = std::filesystem;
using tensor::Graph;
using tensor::Node;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

Result<std::unique_ptr<GemmaMlxTranslator>> GemmaMlxTranslator::load(const fs::path& dir, const Constants& c) {
  const fs::path model_path = dir / "model.safetensors", tok_path = dir / "tokenizer.json";
  std::error_code ec;
  // The error_code overload reports a failed lookup without throwing, so it ends in a Result like
  // other load errors.
  if (!fs::exists(fs::status(model_path, ec))) return Err("Model not found: {}", model_path.string());
  if (!fs::exists(fs::status(tok_path, ec))) return Err("Tokenizer not found: {}", tok_path.string());
  auto tok = tokenizer::Tokenizer::from_file(tok_path);
  if (!tok) return Err(tok.error());
  auto map = TRY(tensor::load_safetensors(model_path));
  return from_tensors(std::move(*tok), map, c);
}

Result<std::unique_ptr<GemmaMlxTranslator>> GemmaMlxTranslator::from_tensors(tokenizer::Tokenizer tokenizer,
                                                                            tensor::SafeTensorMap& map,
                                                                            const Constants& c) {
  std::unique_ptr<GemmaMlxTranslator> t(new GemmaMlxTranslator(std::move(tokenizer)));
  t->c_ = c;
  t->store_ = std::make_shared<tensor::Weights>();
  tensor::Weights& st = *t->store_;
  const int64_t hidden = int64_t(c.hidden), qd = int64_t(c.heads * c.head_dim), kd = int64_t(c.kv_heads * c.head_dim);
  // Shapes are checked here so that a mismatched file fails to load rather
  // than in the middle of a translation.
  auto quant = [&](const std::string& name, int64_t in, int64_t out) -> Result<tensor::QMatrix> {
    auto w = TRY(tensor::take_tensor(map, name + ".weight"));
    auto s = TRY(tensor::take_tensor(map, name + ".scales"));
    auto b = TRY(tensor::take_tensor(map, name + ".biases"));
    auto m = st.quantized(w, s, b, c.group_size, c.bits);
    if (!m) return Err("{}: {}", name, m.error());
    // A negative `out` accepts whatever the file holds: the vocabulary size of the embedding and
    // the feed-forward width are learned from it this way.
    if (m->in != in || (out >= 0 && m->out != out))
      return Err("{}: shape {}x{} does not match the model ({}x{})", name, m->out, m->in, out, in);
    return std::move(*m);
  };
  auto norm = [&](const std::string& name, int64_t len) -> Result<Node> {
    auto w = TRY(tensor::take_tensor(map, name));
    auto n = st.plain(w, /*plus_one=*/true);
    if (!n) return Err("{}: {}", name, n.error());
    if (n->dim(0) != len || n->dim(1) != 1) return Err("{}: length {} does not match the model ({})", name, n->dim(0), len);
    return *n;
  };
  // Query heads must divide evenly among the key/value heads, as 8 over 4 gives 2 each. A zero
  // global_every would make the remainder in the layer loop a division by zero.
  if (c.heads == 0 || c.kv_heads == 0 || c.heads % c.kv_heads != 0 || c.global_every == 0)
    return Err("unsupported attention shape");
  t->embed_ = TRY(quant("language_model.model.embed_tokens", hidden, -1));
  t->embed_mul_ = tensor::round_to(t->embed_.dtype, c.embed_scale);
  for (size_t i = 0; i < c.layers; ++i) {
    const std::string p = fmt::format("language_model.model.layers.{}", i);
    Layer l;
    l.input_layernorm = TRY(norm(p + ".input_layernorm.weight", hidden));
    l.post_attention_layernorm = TRY(norm(p + ".post_attention_layernorm.weight", hidden));
    l.pre_feedforward_layernorm = TRY(norm(p + ".pre_feedforward_layernorm.weight", hidden));
    l.post_feedforward_layernorm = TRY(norm(p + ".post_feedforward_layernorm.weight", hidden));
    l.q_proj = TRY(quant(p + ".self_attn.q_proj", hidden, qd));
    l.k_proj = TRY(quant(p + ".self_attn.k_proj", hidden, kd));
    l.v_proj = TRY(quant(p + ".self_attn.v_proj", hidden, kd));
    l.o_proj = TRY(quant(p + ".self_attn.o_proj", qd, hidden));
    l.q_norm = TRY(norm(p + ".self_attn.q_norm.weight", int64_t(c.head_dim)));
    l.k_norm = TRY(norm(p + ".self_attn.k_norm.weight", int64_t(c.head_dim)));
    // The gate's output width is free, but it then fixes what up_proj must produce and down_proj
    // must accept.
    l.gate_proj = TRY(quant(p + ".mlp.gate_proj", hidden, -1));
    l.up_proj = TRY(quant(p + ".mlp.up_proj", hidden, l.gate_proj.out));
    l.down_proj = TRY(quant(p + ".mlp.down_proj", l.gate_proj.out, hidden));
    // With 34 layers and a period of 6, the indices 5, 11, 17, 23 and 29 are global.
    l.is_global = (i + 1) % c.global_every == 0;
    t->layers_.push_back(std::move(l));
  }
  t->norm_ = TRY(norm("language_model.model.norm.weight", hidden));
  return t;
}

Node GemmaMlxTranslator::embed_rows(Graph& g, std::span<const uint32_t> ids) const {
  std::vector<int32_t> iv(ids.begin(), ids.end());
  return g.scale(g.gather(embed_, g.ids(iv)), embed_mul_);
}

Node GemmaMlxTranslator::forward_embeds(Graph& g, Node x, KvCache& kv, int64_t offset, int64_t L) const {
  const int64_t hd = int64_t(c_.head_dim), heads = int64_t(c_.heads), kvh = int64_t(c_.kv_heads);
  // Lets a caller start with an empty cache; entries that already exist are kept.
  if (kv.size() < layers_.size()) kv.resize(layers_.size());
  // The new tokens are numbered on from the cached ones: offset 40 and L 3 give positions 40, 41
  // and 42.
  Node pos = g.positions(offset, L);
  for (size_t i = 0; i < layers_.size(); ++i) {
    const Layer& l = layers_[i];
    const float base = l.is_global ? c_.global_base : c_.local_base;
    const float pscale = l.is_global ? c_.global_scale : 1.0f;
    Node h = g.rms_norm(x, l.input_layernorm, c_.eps);
    // The projection's single width is split into heads: with the default constants, 2048 values
    // per position become 8 heads of 256.
    Node q = g.reshape(g.qmatmul(l.q_proj, h), {hd, heads, L});
    Node k = g.reshape(g.qmatmul(l.k_proj, h), {hd, kvh, L});
    Node v = g.reshape(g.qmatmul(l.v_proj, h), {hd, kvh, L});
    q = g.rope(g.rms_norm(q, l.q_norm, c_.eps), pos, base, pscale);
    // Keys are rotated before they are appended, so the cache holds them with their positions
    // applied and later calls rotate just the new ones. Values carry no rotation.
    k = g.rope(g.rms_norm(k, l.k_norm, c_.eps), pos, base, pscale);
    Node K = g.kv_append(kv[i].first, k);
    Node V = g.kv_append(kv[i].second, v);
    Node a = g.attention(q, K, V, c_.attn_scale);
    // The normalization after attention applies to the branch alone; the residual x is added
    // unnormalized. The feed-forward half below follows the same pattern.
    x = g.add(x, g.rms_norm(g.qmatmul(l.o_proj, a), l.post_attention_layernorm, c_.eps));
    h = g.rms_norm(x, l.pre_feedforward_layernorm, c_.eps);
    Node m = g.geglu_tanh(g.qmatmul(l.gate_proj, h), g.qmatmul(l.up_proj, h));
    x = g.add(x, g.rms_norm(g.qmatmul(l.down_proj, m), l.post_feedforward_layernorm, c_.eps));
  }
  // Only the last position predicts the next token, so dropping the others spares them the costly
  // projection onto the vocabulary.
  if (L > 1) x = g.last(x);
  x = g.rms_norm(x, norm_, c_.eps);
  // The embedding matrix is used in the other direction here, giving one score per vocabulary
  // entry; the reshape makes them a flat vector for argmax.
  Node lg = g.qmatmul(embed_, x);
  return g.argmax(g.reshape(lg, {lg.dim(0)}));
}

Result<uint32_t> GemmaMlxTranslator::forward(std::span<const uint32_t> ids, KvCache& kv, int64_t offset) {
  if (ids.empty()) return Err("no tokens to run");
  if (ids.size() > size_t(std::numeric_limits<int32_t>::max())) return Err("too many tokens: {}", ids.size());
  // Counted before the computation, so a pass that fails is included in the statistics.
  stats_.forward_calls++;
  stats_.tokens_run += ids.size();
  Graph g;
  Node tok = forward_embeds(g, embed_rows(g, ids), kv, offset, int64_t(ids.size()));
  // Nothing has been evaluated up to here; the token can be read only after compute succeeds.
  TRY_STATUS(g.compute({tok}));
  return uint32_t(g.read_i32(tok).at(0));
}

Result<std::string> GemmaMlxTranslator::generate(std::string_view text, prompts::PromptParts prompt,
                                                 bool has_knowledge, const ContinueFn& cb) {
  // Being set is enough, whatever the value.
  const bool profile = std::getenv("MT_PROFILE") != nullptr;
  const auto t0 = Clock::now();
  // A reference, so that the assignment below updates the member. Separate entries keep
  // alternating plain and knowledge-guided calls from evicting each other's prefix.
  std::optional<PrefixEntry>& entry = has_knowledge ? knowledge_prefix_ : plain_prefix_;
  if (!entry || entry->prefix != prompt.prefix) {
    stats_.prefix_encodes++;
    auto ids = TRY(mlx_decode::prefix_ids(tokenizer_, prompt));
    KvCache kv(layers_.size());
    TRY(forward(ids, kv, 0));
    // Replaced only once the prefix ran: a failure keeps the old entry.
    entry = PrefixEntry{std::move(prompt.prefix), int64_t(ids.size()), std::move(kv)};
  }
  KvCache copy = entry->kv;  // a snapshot: the entry itself never grows
  const int64_t n = entry->tokens;
  const auto rest = TRY(mlx_decode::rest_ids(tokenizer_, text, prompt));
  const uint32_t first = TRY(forward(rest, copy, n));
  // Measured from t0, so it includes encoding the prefix when that was not cached.
  const double prefill_ms = ms_since(t0);

  // The first position after the prompt: a prefix of 40 tokens and a rest of 12 fill 0 to 51, so
  // step s runs at 52 + s. The step count must therefore start at 0.
  const int64_t pos = n + int64_t(rest.size());
  auto step = [&](uint32_t current, int64_t s) -> Result<uint32_t> {
    const uint32_t id[1] = {current};
    return forward(id, copy, pos + s);
  };
  auto detok = [&](std::span<const uint32_t> ids) -> Result<std::string> {
    auto t = tokenizer_.decode(ids, true);
    if (!t) return Err(t.error());
    return std::move(*t);
  };
  mlx_decode::Options o{c_.stop, c_.max_new, false};
  auto out = TRY(mlx_decode::greedy(first, {}, step, detok, cb, o));
  util::log("gemma-mlx", "generated {} tokens", out.generated);
  if (profile) {
    // The lower bound of 1 avoids dividing by zero when no token was generated.
    const double per = (ms_since(t0) - prefill_ms) / double(std::max<size_t>(out.generated, 1));
    util::log("mt-prof", "prefill {} tok {:.0f}ms | decode {:.1f} ms/tok", rest.size(), prefill_ms, per);
  }
  auto s = TRY(detok(out.ids));
  return std::string(util::trim(s));
}

Result<std::string> GemmaMlxTranslator::translate(std::string_view text, std::string_view source,
                                                  std::string_view target, std::string_view category) {
  return generate(text, prompts::build_prompt_parts(source, target, category), false,
                  [](const std::string&) { return true; });
}

}  // namespace gemma_mlx
