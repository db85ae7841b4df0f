// Loading Qwen3-ASR for the tensor layer: configuration, tokenizer, weights.
#include <cmath>
#include <fstream>

#include "speech/asr/audio_io.h"
#include "speech/asr/qwen3_asr_mlx.h"
#include "speech/asr/qwen3_asr_tokenizer.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace qwen3_asr_mlx {

namespace {

// Looks up one count and falls back to def when the key is absent, the value is not an integer, it
// is negative, or it does not fit 32 bits. The JSON 24.0 is a float and so yields def, as does
// 4294967296, which is one past the largest uint32_t.
uint32_t unsigned_or(const util::Json& section, const char* key, uint32_t def) {
  auto it = section.find(key);
  if (it == section.end()) return def;
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    // An oversized unsigned value ends here with def instead of being cut to its low 32 bits.
    return v <= UINT32_MAX ? uint32_t(v) : def;
  }
  // Signed storage is tested separately: a non-negative number can be held as a signed integer
  // when the document was built in code rather than parsed.
  if (it->is_number_integer() && it->get<int64_t>() >= 0 && it->get<int64_t>() <= int64_t(UINT32_MAX))
    return uint32_t(it->get<int64_t>());
  return def;
}

// Integers count as numbers here, so a rope_theta written as 1000000 is read as 1000000.0f.
// Strings, null and absent keys give def.
float float_or(const util::Json& section, const char* key, float def) {
  auto it = section.find(key);
  return it != section.end() && it->is_number() ? it->get<float>() : def;
}

// A float as a debug print shows it: "1e-6", "0.0001", "1000000.0".
std::string debug_float(float v) {
  // Zero needs its own exit: it is below 1e-4, and the shortest form in that branch would be "0"
  // without a decimal point. Negative zero compares equal and also prints as "0.0".
  if (v == 0.0f) return "0.0";
  float a = std::fabs(v);
  // 0.0001f is not below the bound, so it takes the fixed-point loop and prints as "0.0001"; 1e-6f
  // goes through the exponent form.
  if (std::isfinite(v) && (a < 1e-4f || a >= 1e16f)) {
    std::string s = fmt::format("{}", v);  // shortest digits, e.g. "1e-06"
    size_t e = s.find('e');
    if (e == std::string::npos) return s;
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
    // Strips leading zeros from the exponent but keeps its last digit. For "06" both the first
    // non-zero position and size - 1 are 1, which leaves "6"; "10" starts with a non-zero digit
    // and stays whole.
    exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  // Tries one decimal place, then two, and so on, and keeps the first text that reads back as the
  // same float. 1000000 succeeds at once as "1000000.0"; 0.0001 needs four places.
  for (int prec = 1; prec <= 12; ++prec) {
    std::string s = fmt::format("{:.{}f}", v, prec);
    if (std::stof(s) == v) return s;
  }
  // Reached by NaN, which compares unequal to itself, and by small values that need more than 12
  // decimals to read back exactly.
  return fmt::format("{}", v);
}

// Walks the string one sequence at a time: the lead byte gives the length, and each byte after it
// must have the top bits 10. An empty string passes.
bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The shifts isolate the lead byte's marker bits. 0xC3 >> 5 is 6, a two-byte sequence; 0xE2 >>
    // 4 is 14, three bytes. A continuation byte such as 0x80 in lead position matches none of them
    // and gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length test has to precede the loop below, which reads up to s[i + n - 1].
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

// Takes tensors out of the file's map as the blocks ask for them.
struct Taker {
  // All three are borrowed. The map belongs to load and is used up as tensors are taken, while w
  // and dense belong to the model, which keeps them next to the nodes made from them.
  tensor::SafeTensorMap& map;
  tensor::Weights& w;
  tensor::DenseStore& dense;

  // An optional tensor that is absent comes back as a default SafeTensor without bytes or shape,
  // and plain() relies on exactly that to tell absence from failure.
  Result<tensor::SafeTensor> take(const std::string& name, bool required = true) {
    if (!required && !map.contains(name)) return tensor::SafeTensor{};
    return tensor::take_tensor(map, name);
  }
  Result<tensor::Node> plain(const std::string& name, bool required = true) {
    tensor::SafeTensor t = TRY(take(name, required));
    // Both fields must be empty: a scalar has an empty shape too, but it has bytes. The default
    // Node returned here tests false, which is how callers see that a bias is absent.
    if (t.bytes.empty() && t.shape.empty()) return tensor::Node{};
    auto n = w.plain(t);
    if (!n) return Err("{}: {}", name, n.error());
    return *n;
  }
  // Matrices stay in the file's element type: decoding one id reads every
  // decoder matrix, so its speed is their size in bytes.
  Result<tensor::Node> matrix(const std::string& name) {
    tensor::SafeTensor t = TRY(take(name));
    auto n = w.matrix(t);
    if (!n) return Err("{}: {}", name, n.error());
    return *n;
  }
  // Bias-free projections of one input, stacked (Weights::stacked): the
  // stack, or an invalid node, and each projection.
  Result<tensor::Node> stacked(const std::string& prefix, std::initializer_list<std::string_view> names,
                               std::initializer_list<Linear*> out) {
    std::vector<tensor::SafeTensor> ts;
    for (std::string_view n : names) ts.push_back(TRY(take(fmt::format("{}.{}.weight", prefix, n))));
    // Pointers are collected only after ts is complete, because a further push_back could move its
    // elements and leave the earlier pointers dangling.
    std::vector<const tensor::SafeTensor*> parts;
    for (const auto& t : ts) parts.push_back(&t);
    auto r = w.stacked(parts);
    if (!r) return Err("{}.{}.weight: {}", prefix, *names.begin(), r.error());
    // Entry 0 of the result is the stack and the projections follow in the order of names, so out
    // must list its targets in that same order and number. For q, k, v the entries 1, 2, 3 go to
    // q_proj, k_proj, v_proj.
    size_t i = 1;
    for (Linear* l : out) l->weight = (*r)[i++];
    return (*r)[0];
  }
  Result<Linear> linear(const std::string& name, bool with_bias, bool bias_optional = false) {
    Linear l;
    l.weight = TRY(matrix(name + ".weight"));
    // Without with_bias the file is not searched for a bias and the node stays invalid. With
    // bias_optional an absent bias is accepted, and the size test below then skips it.
    if (with_bias) l.bias = TRY(plain(name + ".bias", !bias_optional));
    if (l.bias && l.bias.dim(0) != l.weight.dim(1)) return Err("{}.bias does not fit its weight", name);
    return l;
  }
  Result<Conv2d> conv(const std::string& name) {
    Conv2d c;
    tensor::SafeTensor t = TRY(take(name + ".weight"));
    // Kernels go through the DenseStore, unlike matrices and plain vectors, which go to Weights.
    auto k = dense.conv_kernel(t);
    if (!k) return Err("{}.weight: {}", name, k.error());
    c.weight = *k;
    c.bias = TRY(plain(name + ".bias", false));
    return c;
  }
  Result<LayerNorm> layer_norm(const std::string& name) {
    return LayerNorm{TRY(plain(name + ".weight")), TRY(plain(name + ".bias"))};
  }
};

// Turns a failed shape check into an error for TRY_STATUS to return. The message is an ordinary
// argument, so callers build it even when the check passes.
Status fits(bool ok, std::string what) {
  if (!ok) return Err("config.json does not fit the weights: {}", what);
  return Ok();
}

// Loads the stem first and checks it against the configuration before the layers, so a mismatched
// config.json fails early.
Result<AudioEncoder> load_encoder(Taker& t, const Cfg& cfg) {
  AudioEncoder e;
  e.conv2d1 = TRY(t.conv("audio_tower.conv2d1"));
  e.conv2d2 = TRY(t.conv("audio_tower.conv2d2"));
  e.conv2d3 = TRY(t.conv("audio_tower.conv2d3"));
  e.conv_out = TRY(t.linear("audio_tower.conv_out", true, true));
  e.width = cfg.audio_d_model;
  e.heads = cfg.audio_heads;
  // The zero test comes first because the remainder would otherwise divide by zero. With the
  // defaults, 1024 over 16 heads gives 64 values per head.
  TRY_STATUS(fits(cfg.audio_heads > 0 && cfg.audio_d_model % cfg.audio_heads == 0,
                  fmt::format("{} audio heads do not divide d_model {}", cfg.audio_heads, cfg.audio_d_model)));
  // The stem leaves 16 bands of the 128; each token carries channels x 16 values.
  const int64_t stem_width = e.conv2d3.weight.dim(3) * 16;
  // Kernels are {kw, kh, in, out}, so dim(2) is the input and dim(3) the output channels. The
  // first convolution takes a single channel, and each later one must accept what the one before
  // it produces.
  TRY_STATUS(fits(e.conv2d1.weight.dim(2) == 1 && e.conv2d2.weight.dim(2) == e.conv2d1.weight.dim(3) &&
                      e.conv2d3.weight.dim(2) == e.conv2d2.weight.dim(3),
                  "the stem convolutions do not chain"));
  // With 480 channels out of the third convolution, for example, conv_out must take 480 x 16 =
  // 7680 values. The message prints the output size first, the reverse of the node's {in, out}
  // order.
  TRY_STATUS(fits(e.conv_out.weight.dim(0) == stem_width && e.conv_out.weight.dim(1) == cfg.audio_d_model,
                  fmt::format("audio_tower.conv_out.weight is {} x {}, the stem gives {} and d_model is {}",
                              e.conv_out.weight.dim(1), e.conv_out.weight.dim(0), stem_width, cfg.audio_d_model)));
  for (uint32_t i = 0; i < cfg.audio_layers; ++i) {
    const std::string p = fmt::format("audio_tower.layers.{}", i);
    AudioEncoderLayer l;
    l.self_attn_layer_norm = TRY(t.layer_norm(p + ".self_attn_layer_norm"));
    l.q_proj = TRY(t.linear(p + ".self_attn.q_proj", true));
    l.k_proj = TRY(t.linear(p + ".self_attn.k_proj", true));
    l.v_proj = TRY(t.linear(p + ".self_attn.v_proj", true));
    l.out_proj = TRY(t.linear(p + ".self_attn.out_proj", true));
    l.final_layer_norm = TRY(t.layer_norm(p + ".final_layer_norm"));
    l.fc1 = TRY(t.linear(p + ".fc1", true));
    l.fc2 = TRY(t.linear(p + ".fc2", true));
    // audio_d_model is already known to divide evenly by the heads, so this equality is what makes
    // the query output split evenly too.
    TRY_STATUS(fits(l.q_proj.weight.dim(1) == cfg.audio_d_model, p + ".self_attn.q_proj.weight is not d_model wide"));
    e.layers.push_back(std::move(l));
  }
  e.ln_post = TRY(t.layer_norm("audio_tower.ln_post"));
  e.proj1 = TRY(t.linear("audio_tower.proj1", true));
  e.proj2 = TRY(t.linear("audio_tower.proj2", true));
  std::vector<float> pos = sinusoids(cfg.audio_d_model);
  // Node shapes name the contiguous dimension first, so {d_model, 13} matches the table's layout
  // of 13 rows with d_model values each.
  auto positions = t.dense.array(pos, {int64_t(cfg.audio_d_model), 13});
  if (!positions) return Err(positions.error());
  e.positions = *positions;
  return e;
}

Result<TextDecoder> load_decoder(Taker& t, const Cfg& cfg) {
  TextDecoder d;
  d.embed_tokens = TRY(t.matrix("model.embed_tokens.weight"));
  // Width and vocabulary come from the embedding's shape. The configured hidden_size and
  // vocab_size are not consulted here, so a wrong value there does not affect loading.
  d.hidden = uint32_t(d.embed_tokens.dim(0));
  d.vocab = uint32_t(d.embed_tokens.dim(1));
  const int64_t hd = cfg.text_head_dim;
  // Query heads share key/value heads in equal groups: 16 over 8 means two query heads for each.
  // The head size must be even because rotary positions turn values in pairs.
  TRY_STATUS(fits(cfg.text_heads > 0 && cfg.text_kv_heads > 0 && cfg.text_heads % cfg.text_kv_heads == 0 && hd > 0 &&
                      hd % 2 == 0,
                  fmt::format("{} query heads over {} key/value heads of size {}", cfg.text_heads, cfg.text_kv_heads, hd)));
  for (uint32_t i = 0; i < cfg.text_layers; ++i) {
    const std::string p = fmt::format("model.layers.{}", i);
    TextLayer l;
    l.input_layernorm = TRY(t.plain(p + ".input_layernorm.weight"));
    // With the default sizes the three outputs are 16 x 128 = 2048, 8 x 128 = 1024 and 1024
    // values, so a full stack gives 4096 per position.
    l.qkv = TRY(t.stacked(p + ".self_attn", {"q_proj", "k_proj", "v_proj"}, {&l.q_proj, &l.k_proj, &l.v_proj}));
    l.o_proj = TRY(t.linear(p + ".self_attn.o_proj", false));
    l.q_norm = TRY(t.plain(p + ".self_attn.q_norm.weight"));
    l.k_norm = TRY(t.plain(p + ".self_attn.k_norm.weight"));
    l.post_attention_layernorm = TRY(t.plain(p + ".post_attention_layernorm.weight"));
    l.gate_up = TRY(t.stacked(p + ".mlp", {"gate_proj", "up_proj"}, {&l.gate_proj, &l.up_proj}));
    l.down_proj = TRY(t.linear(p + ".mlp.down_proj", false));
    // Must stay ahead of the qk_norm block, which relies on q_norm and k_norm holding hd values
    // each when it joins them into a table of fixed shape.
    TRY_STATUS(fits(l.q_proj.weight.dim(1) == cfg.text_heads * hd && l.k_proj.weight.dim(1) == cfg.text_kv_heads * hd &&
                        l.v_proj.weight.dim(1) == cfg.text_kv_heads * hd && l.q_norm.dim(0) == hd &&
                        l.k_norm.dim(0) == hd && l.q_proj.weight.dim(0) == d.hidden,
                    fmt::format("{}.self_attn does not have {} query and {} key/value heads of size {}", p, cfg.text_heads,
                                cfg.text_kv_heads, hd)));
    if (l.qkv) {
      const std::vector<float> qn = tensor::stored_values(l.q_norm), kn = tensor::stored_values(l.k_norm);
      std::vector<float> qk;
      // Repeats the norms once per head, query heads first, to match the order of the stacked
      // outputs. By default that is 16 copies of q_norm and then 8 of k_norm, 24 x 128 = 3072
      // values.
      for (uint32_t h = 0; h < cfg.text_heads + cfg.text_kv_heads; ++h)
        qk.insert(qk.end(), (h < cfg.text_heads ? qn : kn).begin(), (h < cfg.text_heads ? qn : kn).end());
      l.qk_norm = TRY(t.dense.array(qk, {hd, int64_t(cfg.text_heads + cfg.text_kv_heads)}));
    }
    d.layers.push_back(std::move(l));
  }
  d.norm = TRY(t.plain("model.norm.weight"));
  return d;
}

}  // namespace

Result<Cfg> Cfg::from_json(const util::Json& doc) {
  const util::Json& top = doc;
  // Once thinker_config exists, only it is searched; an audio_config beside it at the top level is
  // ignored.
  const util::Json& section = top.is_object() && top.contains("thinker_config") ? top["thinker_config"] : top;
  if (!section.is_object() || !section.contains("audio_config")) return Err("config.json: missing audio_config");
  if (!section.contains("text_config")) return Err("config.json: missing text_config");
  const util::Json& a = section["audio_config"];
  const util::Json& t = section["text_config"];
  // Starts from the struct's defaults and passes each one back as the fallback, so a partial
  // section overrides just the keys it has. A section that is present but not an object leaves its
  // defaults in place.
  Cfg c;
  if (a.is_object()) {
    c.audio_d_model = unsigned_or(a, "d_model", c.audio_d_model);
    c.audio_layers = unsigned_or(a, "encoder_layers", c.audio_layers);
    c.audio_heads = unsigned_or(a, "encoder_attention_heads", c.audio_heads);
  }
  if (t.is_object()) {
    c.text_hidden = unsigned_or(t, "hidden_size", c.text_hidden);
    c.text_layers = unsigned_or(t, "num_hidden_layers", c.text_layers);
    c.text_heads = unsigned_or(t, "num_attention_heads", c.text_heads);
    c.text_kv_heads = unsigned_or(t, "num_key_value_heads", c.text_kv_heads);
    c.text_head_dim = unsigned_or(t, "head_dim", c.text_head_dim);
    c.vocab = unsigned_or(t, "vocab_size", c.vocab);
    c.rms_eps = float_or(t, "rms_norm_eps", c.rms_eps);
    c.rope_theta = float_or(t, "rope_theta", c.rope_theta);
  }
  return c;
}

std::string Cfg::debug() const {
  return fmt::format(
      "Cfg {{ audio_d_model: {}, audio_layers: {}, audio_heads: {}, text_hidden: {}, text_layers: {}, text_heads: {}, "
      "text_kv_heads: {}, text_head_dim: {}, vocab: {}, rms_eps: {}, rope_theta: {} }}",
      audio_d_model, audio_layers, audio_heads, text_hidden, text_layers, text_heads, text_kv_heads, text_head_dim, vocab,
      debug_float(rms_eps), debug_float(rope_theta));
}

// Each row holds sines in its first half and cosines of the same angles in its second. Row 0 is
// therefore all 0 and then all 1. With an odd channel count the last column stays 0.
std::vector<float> sinusoids(size_t channels) {
  const size_t half = channels / 2;
  std::vector<float> out(13 * channels, 0.0f);
  // Dividing by half - 1 puts the last frequency at 1/10000: for 1024 channels j runs from 0,
  // factor 1, to 511, factor 0.0001. The guard avoids dividing by zero when half is 1.
  const double inc = half > 1 ? -std::log(10000.0) / double(half - 1) : 0.0;
  for (size_t p = 0; p < 13; ++p)
    for (size_t j = 0; j < half; ++j) {
      double angle = double(p) * std::exp(inc * double(j));
      out[p * channels + j] = float(std::sin(angle));
      out[p * channels + half + j] = float(std::cos(angle));
    }
  return out;
}

// Constructor and destructor are defined here because the header only forward-declares
// TextTokenizer and MelExtractor, and unique_ptr needs the complete types to delete them.
Qwen3AsrMlxModel::Qwen3AsrMlxModel() = default;
Qwen3AsrMlxModel::~Qwen3AsrMlxModel() = default;

// Checks that the needed files exist before the slow work, then reads configuration, tokenizer and
// weights in turn. Any failure returns an error and drops the partly built model.
Result<std::shared_ptr<Qwen3AsrMlxModel>> Qwen3AsrMlxModel::load(const fs::path& dir) {
  std::error_code ec;
  const fs::path weights = dir / "model.safetensors";
  // The error_code overload reports false instead of throwing when the path cannot be examined, so
  // that case also ends as a returned error.
  if (!fs::exists(weights, ec)) return Err("Model not found: {}", weights.string());
  const fs::path vocab = dir / "vocab.json", merges = dir / "merges.txt", tok_cfg = dir / "tokenizer_config.json";
  for (const fs::path& p : {vocab, merges, tok_cfg})
    if (!fs::exists(p, ec)) return Err("Tokenizer file not found: {}", p.string());

  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Qwen3AsrMlxModel> m(new Qwen3AsrMlxModel());
  const fs::path config = dir / "config.json";
  // config.json is optional. Without it the defaults in Cfg stand, and the shape checks in the
  // loaders decide whether the weights match them.
  if (fs::exists(config, ec)) {
    std::string text = TRY(util::read_file(config));
    util::Json doc;
    // The parser reports bad JSON by throwing; this keeps load's contract of returning errors.
    try {
      doc = util::Json::parse(text);
    } catch (const std::exception& e) {
      return Err("{}", e.what());
    }
    m->cfg_ = TRY(Cfg::from_json(doc));
  }

  if (!valid_utf8(vocab.string())) return Err("bad vocab.json path");
  if (!valid_utf8(merges.string())) return Err("bad merges.txt path");
  m->tokenizer_ = std::make_unique<asr::TextTokenizer>(TRY(asr::bpe_with_added_tokens(vocab, merges, tok_cfg)));

  tensor::SafeTensorMap map = TRY(tensor::load_safetensors(weights));
  m->weights_ = std::make_unique<tensor::Weights>();
  m->dense_ = std::make_unique<tensor::DenseStore>();
  Taker taker{map, *m->weights_, *m->dense_};
  m->encoder_ = TRY(load_encoder(taker, m->cfg_));
  m->decoder_ = TRY(load_decoder(taker, m->cfg_));
  // This check waits until both halves are loaded, since it compares the encoder's output width
  // with the decoder's embedding width. The audio rows take places in the same sequence as token
  // embeddings.
  if (m->encoder_.proj2.weight.dim(1) != m->decoder_.hidden)
    return Err("config.json does not fit the weights: audio_tower.proj2 gives {} values, the decoder takes {}",
               m->encoder_.proj2.weight.dim(1), m->decoder_.hidden);
  m->mel_ = std::make_unique<audio_io::MelExtractor>(TRY(audio_io::MelExtractor::create()));
  // Below a few million weights the threads' barriers cost more than they share.
  if (m->weights_->bytes() < (64u << 20)) {
    m->own_device_ = std::make_unique<tensor::Device>(1);
    // device_ is a plain pointer in both branches: here own_device_ keeps its target alive, while
    // the shared device is not owned by the model.
    m->device_ = m->own_device_.get();
  } else {
    m->device_ = &tensor::Device::shared();
  }
  util::log("qwen3-asr-mlx", "model loaded from {} ({})", dir.string(), m->cfg_.debug());
  return m;
}

}  // namespace qwen3_asr_mlx
