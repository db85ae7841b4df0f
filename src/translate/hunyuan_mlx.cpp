// Hy-MT2: configuration, weights and the forward pass.
#include "translate/hunyuan_mlx.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/files.h"
#include "util/log.h"

namespace hunyuan_mlx {

namespace fs = std::filesystem;
using tensor::Graph;
using tensor::Node;
using util::Json;

namespace {

// Follows the keys one nested object at a time. A missing key or a non-object on the way gives
// nullptr, so a null document, as from an unreadable file, simply has no settings. The result
// points into `j` and must not outlive it.
const Json* at_pointer(const Json& j, std::initializer_list<const char*> path) {
  const Json* cur = &j;
  for (const char* k : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// A non-negative integer, else nothing.
std::optional<uint64_t> unsigned_at(const Json& j, std::initializer_list<const char*> path) {
  const Json* v = at_pointer(j, path);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return uint64_t(v->get<int64_t>());
  return std::nullopt;
}

// Any integer that fits 64 signed bits, else nothing.
std::optional<int64_t> signed_at(const Json& j, std::initializer_list<const char*> path) {
  const Json* v = at_pointer(j, path);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    // Above the signed maximum the cast below would no longer hold the same number, so the value
    // counts as absent.
    if (v->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(v->get<uint64_t>());
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

std::optional<double> number_at(const Json& j, std::initializer_list<const char*> path) {
  const Json* v = at_pointer(j, path);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Accepts one id or an array of ids and skips whatever is not an integer in signed 64-bit range.
// It only appends; from_json sorts and removes duplicates once both files are in.
void add_eos(std::vector<int64_t>& eos, const Json& file) {
  const Json* v = at_pointer(file, {"eos_token_id"});
  if (!v) return;
  auto one = [&](const Json& e) {
    if (e.is_number_unsigned()) {
      if (e.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) eos.push_back(int64_t(e.get<uint64_t>()));
    } else if (e.is_number_integer()) {
      eos.push_back(e.get<int64_t>());
    }
  };
  if (v->is_array())
    for (const auto& e : *v) one(e);
  else
    one(*v);
}

// An unreadable file and invalid JSON both come back as null, which the lookups above treat as a
// document without keys.
Json read_json_or_null(const fs::path& p) {
  auto text = util::read_file(p);
  if (!text) return nullptr;
  auto j = util::parse_json(*text);
  return j ? std::move(*j) : Json(nullptr);
}

}  // namespace

// Each key replaces its default only when it is present with a usable type; otherwise the value
// from the struct stays. head_dim has to be read before the rotary base, whose scaling depends on
// it.
Cfg Cfg::from_json(const Json& config, const Json& generation, bool plain_rope) {
  Cfg c;
  if (auto v = unsigned_at(config, {"num_hidden_layers"})) c.layers = size_t(*v);
  if (auto v = unsigned_at(config, {"hidden_size"})) c.hidden = size_t(*v);
  if (auto v = unsigned_at(config, {"num_attention_heads"})) c.heads = size_t(*v);
  if (auto v = unsigned_at(config, {"num_key_value_heads"})) c.kv_heads = size_t(*v);
  if (auto v = unsigned_at(config, {"head_dim"})) c.head_dim = size_t(*v);
  if (auto v = unsigned_at(config, {"vocab_size"})) c.vocab = int32_t(*v);
  if (auto v = number_at(config, {"rms_norm_eps"})) c.eps = float(*v);
  if (auto v = signed_at(config, {"quantization", "group_size"})) c.group_size = int32_t(*v);
  if (auto v = signed_at(config, {"quantization", "bits"})) c.bits = int32_t(*v);
  double theta = number_at(config, {"rope_theta"}).value_or(10000.0);
  // Without an alpha in the file 1000 is used, so the scaling below still happens when
  // rope_scaling is absent; only `plain_rope` turns it off.
  double alpha = number_at(config, {"rope_scaling", "alpha"}).value_or(1000.0);
  // NTK-aware scaling of the rotary base.
  if (!plain_rope) theta *= std::pow(alpha, double(c.head_dim) / (double(c.head_dim) - 2.0));
  c.rope_base = float(theta);
  // These ids stop decoding whatever the files say; the files can add to the list but not shorten
  // it.
  c.eos = {127957, 127960, 127967};
  add_eos(c.eos, config);
  add_eos(c.eos, generation);
  // unique drops only neighbouring duplicates, so the sort must come first. An id named in both
  // files then stays once.
  std::sort(c.eos.begin(), c.eos.end());
  c.eos.erase(std::unique(c.eos.begin(), c.eos.end()), c.eos.end());
  return c;
}

std::string debug(const Cfg& c) {
  std::string eos;
  for (size_t i = 0; i < c.eos.size(); ++i) eos += (i ? ", " : "") + std::to_string(c.eos[i]);
  return fmt::format(
      "Cfg {{ layers: {}, hidden: {}, heads: {}, kv_heads: {}, head_dim: {}, vocab: {}, eps: {}, group_size: {}, "
      "bits: {}, rope_base: {}, eos: [{}] }}",
      c.layers, c.hidden, c.heads, c.kv_heads, c.head_dim, c.vocab, c.eps, c.group_size, c.bits, c.rope_base, eos);
}

Result<QuantMatrix> QuantMatrix::load(tensor::SafeTensorMap& map, std::string_view prefix, int32_t group_size,
                                      int32_t bits, tensor::Weights& store) {
  auto w = TRY(tensor::take_tensor(map, fmt::format("{}.weight", prefix)));
  auto s = TRY(tensor::take_tensor(map, fmt::format("{}.scales", prefix)));
  auto b = TRY(tensor::take_tensor(map, fmt::format("{}.biases", prefix)));
  auto m = store.quantized(w, s, b, group_size, bits);
  // The prefix is added so that the message tells which of the model's many matrices failed.
  if (!m) return Err("{}: {}", prefix, m.error());
  return QuantMatrix{std::move(*m)};
}

// ---- forward pass ----

Node Model::embed_rows(Graph& g, std::span<const uint32_t> ids) const {
  std::vector<int32_t> iv(ids.begin(), ids.end());
  // Looks the rows up in the same quantized matrix that forward_embeds later uses to score the
  // vocabulary.
  return g.gather(embed.m, g.ids(iv));
}

// Only builds the graph; the numbers appear when the caller computes the returned node. Each layer
// normalizes its input, adds the attention result back to `x`, then does the same with the gated
// feed-forward part.
Node Model::forward_embeds(Graph& g, Node x, KvCache& cache, int64_t offset, int64_t L, Node* logits) const {
  const int64_t hd = int64_t(cfg.head_dim), heads = int64_t(cfg.heads), kvh = int64_t(cfg.kv_heads);
  // Dividing by the square root of the head size keeps the attention scores in a similar range for
  // any head size; for 128 the factor is about 0.088.
  const float scale = 1.0f / std::sqrt(float(cfg.head_dim));
  // Lets a caller pass an empty cache: missing layers get fresh key/value pairs, and existing ones
  // are left alone.
  if (cache.size() < layers.size()) cache.resize(layers.size());
  // The new positions continue after the cached ones, so `offset` must equal the cached length.
  // Otherwise the new keys and queries would be rotated out of step with the keys already stored.
  Node pos = g.positions(offset, L);
  for (size_t i = 0; i < layers.size(); ++i) {
    const Layer& l = layers[i];
    Node h = g.rms_norm(x, l.input_norm, cfg.eps);
    // Splits each token's output into heads. With the defaults, 4096 query values become 32 heads
    // of 128, while keys and values have 1024 and become 8 heads, each shared by 4 query heads.
    Node q = g.reshape(l.q.matmul(g, h), {hd, heads, L});
    Node k = g.reshape(l.k.matmul(g, h), {hd, kvh, L});
    Node v = g.reshape(l.v.matmul(g, h), {hd, kvh, L});
    // The norm has head_dim entries, so it can only be applied after the split into heads. Queries
    // and keys are rotated, values are not.
    q = g.rope(g.rms_norm(q, l.q_norm, cfg.eps), pos, cfg.rope_base, 1.0f);
    k = g.rope(g.rms_norm(k, l.k_norm, cfg.eps), pos, cfg.rope_base, 1.0f);
    // Keys are stored already normalized and rotated, so later passes use them as they are. K and
    // V cover the cached positions together with the new ones.
    Node K = g.kv_append(cache[i].first, k);
    Node V = g.kv_append(cache[i].second, v);
    Node a = g.attention(q, K, V, scale);
    x = g.add(x, l.o.matmul(g, a));
    Node n = g.rms_norm(x, l.post_attn_norm, cfg.eps);
    x = g.add(x, l.down.matmul(g, g.swiglu(l.gate.matmul(g, n), l.up.matmul(g, n))));
  }
  // The cut comes after the layers because every position must first leave its keys and values in
  // the caches.
  if (L > 1) x = g.last(x);  // only the last position reaches the vocabulary
  x = g.rms_norm(x, norm, cfg.eps);
  // The embedding matrix serves as output projection too, so there is no separate output weight to
  // load. `vocab` is signed, and a negative setting is raised to 0 here.
  Node lg = g.qmatmul(embed.m, x, std::max<int64_t>(cfg.vocab, 0));
  lg = g.reshape(lg, {lg.dim(0)});
  if (logits) *logits = lg;
  return g.argmax(lg);
}

// The caches are updated in place, so a following call has to pass an offset larger by
// `ids.size()`.
Result<uint32_t> Model::forward(std::span<const uint32_t> ids, KvCache& cache, int64_t offset) const {
  if (ids.size() > size_t(std::numeric_limits<int32_t>::max())) return Err("too many tokens: {}", ids.size());
  Graph g;
  Node tok = forward_embeds(g, embed_rows(g, ids), cache, offset, int64_t(ids.size()));
  // The layers run here; everything before this only described the work.
  TRY_STATUS(g.compute({tok}));
  return uint32_t(g.read_i32(tok).at(0));
}

// ---- load ----

namespace {

// The shapes the forward pass relies on; a mismatch is a load error here
// rather than a failure in the middle of a translation.
Status check_shapes(const Model& m) {
  const Cfg& c = m.cfg;
  const int64_t hidden = int64_t(c.hidden), qd = int64_t(c.heads * c.head_dim), kd = int64_t(c.kv_heads * c.head_dim);
  // Heads must divide evenly among the key/value heads, as 32 by 8 gives groups of 4. The head
  // size must be even because rotary positions turn values in pairs.
  if (c.heads == 0 || c.kv_heads == 0 || c.heads % c.kv_heads != 0 || c.head_dim % 2 != 0)
    return Err("unsupported attention shape: {} heads, {} key/value heads, head size {}", c.heads, c.kv_heads, c.head_dim);
  // An `out` of -1 leaves the output size unchecked, for sizes the configuration does not fix.
  auto mat = [](const QuantMatrix& q, int64_t in, int64_t out, std::string_view what) -> Status {
    if (q.m.in != in || (out >= 0 && q.m.out != out))
      return Err("{}: shape {}x{} does not match the configuration ({}x{})", what, q.m.out, q.m.in, out, in);
    return Ok();
  };
  auto vec = [](Node n, int64_t len, std::string_view what) -> Status {
    if (n.dim(0) != len || n.dim(1) != 1) return Err("{}: length {} does not match the configuration ({})", what, n.dim(0), len);
    return Ok();
  };
  TRY_STATUS(mat(m.embed, hidden, -1, "model.embed_tokens"));
  TRY_STATUS(vec(m.norm, hidden, "model.norm.weight"));
  for (size_t i = 0; i < m.layers.size(); ++i) {
    const Layer& l = m.layers[i];
    const std::string p = fmt::format("model.layers.{}", i);
    TRY_STATUS(vec(l.input_norm, hidden, p + ".input_layernorm"));
    TRY_STATUS(vec(l.post_attn_norm, hidden, p + ".post_attention_layernorm"));
    // These two norms act on single heads, so their length is head_dim and not the hidden size.
    TRY_STATUS(vec(l.q_norm, int64_t(c.head_dim), p + ".self_attn.query_layernorm"));
    TRY_STATUS(vec(l.k_norm, int64_t(c.head_dim), p + ".self_attn.key_layernorm"));
    TRY_STATUS(mat(l.q, hidden, qd, p + ".self_attn.q_proj"));
    TRY_STATUS(mat(l.k, hidden, kd, p + ".self_attn.k_proj"));
    TRY_STATUS(mat(l.v, hidden, kd, p + ".self_attn.v_proj"));
    // Attention output is as wide as all query heads together, and this matrix brings it back to
    // the hidden size so that it can be added to `x`.
    TRY_STATUS(mat(l.o, qd, hidden, p + ".self_attn.o_proj"));
    // The feed-forward width is not among the settings. It is taken from gate, and up and down
    // must then agree with it.
    TRY_STATUS(mat(l.gate, hidden, -1, p + ".mlp.gate_proj"));
    TRY_STATUS(mat(l.up, hidden, l.gate.m.out, p + ".mlp.up_proj"));
    TRY_STATUS(mat(l.down, l.gate.m.out, hidden, p + ".mlp.down_proj"));
  }
  return Ok();
}

}  // namespace

HunyuanMlxTranslator::HunyuanMlxTranslator(tokenizer::Tokenizer tok, Cfg cfg) : tok_(std::move(tok)), cfg_(std::move(cfg)) {
  // Whether the vocabulary knows this token decides which prompt form the translation methods ask
  // for. It is looked up in `tok_` because `tok` has already been moved from.
  hy_template_ = tok_.token_to_id("<｜hy_User｜>").has_value();
}

std::unique_ptr<HunyuanMlxTranslator> HunyuanMlxTranslator::with_forward(tokenizer::Tokenizer tokenizer, Cfg cfg,
                                                                         ForwardFn forward) {
  // The constructor is private, so make_unique cannot call it.
  std::unique_ptr<HunyuanMlxTranslator> t(new HunyuanMlxTranslator(std::move(tokenizer), std::move(cfg)));
  // `model_` stays null here, so model() answers nullptr and all passes go through the given
  // function.
  t->forward_ = std::move(forward);
  return t;
}

// Checks that shards and tokenizer exist before reading any weights, so a wrong folder fails
// quickly with a clear message. The configuration files may be missing.
Result<std::unique_ptr<HunyuanMlxTranslator>> HunyuanMlxTranslator::load(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Err("{}: {}", dir.string(), ec.message());
  std::vector<fs::path> shards;
  // An entry that cannot be read is skipped, not the rest of the folder
  // (bounded, for a listing whose every step fails).
  for (int failures = 0; it != fs::directory_iterator() && failures < 16; it.increment(ec)) {
    if (ec) {
      ec.clear();
      ++failures;
      continue;
    }
    // Only failures in a row count towards the limit.
    failures = 0;
    if (it->path().extension() == ".safetensors") shards.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes it predictable which shard wins when two hold
  // the same tensor.
  std::sort(shards.begin(), shards.end());
  if (shards.empty()) return Err("No *.safetensors in {}", dir.string());
  const fs::path tok_path = dir / "tokenizer.json";
  if (!fs::exists(fs::status(tok_path, ec))) return Err("Tokenizer not found: {}", tok_path.string());

  const Json config = read_json_or_null(dir / "config.json");
  const Json generation = read_json_or_null(dir / "generation_config.json");
  // Only the presence of the variable counts, so even HY_PLAIN_ROPE=0 turns the scaling off.
  Cfg cfg = Cfg::from_json(config, generation, std::getenv("HY_PLAIN_ROPE") != nullptr);

  auto tok = tokenizer::Tokenizer::from_file(tok_path);
  if (!tok) return Err(tok.error());

  tensor::SafeTensorMap map;
  for (const auto& s : shards) TRY_STATUS(tensor::load_safetensors(s, map));
  auto t = TRY(from_tensors(std::move(*tok), cfg, map));
  util::log("hunyuan-mlx", "loaded {} ({}, hy_template={})", dir.string(), debug(cfg), t->hy_template_);
  return t;
}

// Builds the model by taking tensors out of `map` by name. The first missing or unusable one ends
// the load with an error, and the map has by then lost those already taken.
Result<std::unique_ptr<HunyuanMlxTranslator>> HunyuanMlxTranslator::from_tensors(tokenizer::Tokenizer tokenizer, Cfg cfg,
                                                                                tensor::SafeTensorMap& map) {
  auto model = std::make_shared<Model>();
  model->cfg = cfg;
  model->store = std::make_shared<tensor::Weights>();
  tensor::Weights& st = *model->store;
  auto plain = [&](const std::string& name) -> Result<Node> {
    auto t = TRY(tensor::take_tensor(map, name));
    auto n = st.plain(t);
    if (!n) return Err("{}: {}", name, n.error());
    return *n;
  };
  model->embed = TRY(QuantMatrix::load(map, "model.embed_tokens", cfg.group_size, cfg.bits, st));
  for (size_t i = 0; i < cfg.layers; ++i) {
    const std::string p = fmt::format("model.layers.{}", i);
    Layer l;
    l.input_norm = TRY(plain(p + ".input_layernorm.weight"));
    l.post_attn_norm = TRY(plain(p + ".post_attention_layernorm.weight"));
    l.q = TRY(QuantMatrix::load(map, p + ".self_attn.q_proj", cfg.group_size, cfg.bits, st));
    l.k = TRY(QuantMatrix::load(map, p + ".self_attn.k_proj", cfg.group_size, cfg.bits, st));
    l.v = TRY(QuantMatrix::load(map, p + ".self_attn.v_proj", cfg.group_size, cfg.bits, st));
    l.o = TRY(QuantMatrix::load(map, p + ".self_attn.o_proj", cfg.group_size, cfg.bits, st));
    l.q_norm = TRY(plain(p + ".self_attn.query_layernorm.weight"));
    l.k_norm = TRY(plain(p + ".self_attn.key_layernorm.weight"));
    l.gate = TRY(QuantMatrix::load(map, p + ".mlp.gate_proj", cfg.group_size, cfg.bits, st));
    l.up = TRY(QuantMatrix::load(map, p + ".mlp.up_proj", cfg.group_size, cfg.bits, st));
    l.down = TRY(QuantMatrix::load(map, p + ".mlp.down_proj", cfg.group_size, cfg.bits, st));
    model->layers.push_back(std::move(l));
  }
  model->norm = TRY(plain("model.norm.weight"));
  // Needs all layers in place, and runs before a translator exists, so no caller gets one whose
  // shapes disagree.
  TRY_STATUS(check_shapes(*model));

  std::unique_ptr<HunyuanMlxTranslator> t(new HunyuanMlxTranslator(std::move(tokenizer), cfg));
  t->model_ = model;
  // The function holds its own shared pointer to the model, so the weights live at least as long
  // as it does.
  t->forward_ = [model](std::span<const uint32_t> ids, KvCache& cache, int64_t offset) {
    return model->forward(ids, cache, offset);
  };
  return t;
}

}  // namespace hunyuan_mlx
