// Qwen3-ASR transcription on the tensor layer: log-mel chunks through the
// convolution stem and the windowed encoder, the chat prompt around the
// audio, one causal prefill and greedy steps over an F32 key/value cache.
#include "speech/asr/qwen3_asr_mlx.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "speech/asr/audio_io.h"
#include "speech/asr/qwen3_asr_chunks.h"
#include "speech/asr/qwen3_asr_tokenizer.h"
#include "util/log.h"

namespace qwen3_asr_mlx {

namespace {

using tensor::Dense;
using tensor::Graph;
using tensor::Node;

Node linear(Graph& g, Dense& d, const Linear& l, Node x) {
  Node y = d.matmul(l.weight, x);
  return l.bias ? g.add(y, l.bias) : y;
}

// Each call halves frames and bands, rounding up, so the three in a row take 100 frames to 50, 25
// and 13, and 128 bands to 16. The bias is reshaped to one value per channel so that it spreads
// over both.
Node conv(Graph& g, Dense& d, const Conv2d& c, Node x) {
  Node y = d.conv2d(c.weight, x, 2, 1);
  if (c.bias) y = g.add(y, g.reshape(c.bias, {1, 1, c.bias.dim(0)}));
  return g.gelu_erf(y);
}

// One pre-norm encoder layer over x {width, T} under the window mask.
Node encoder_layer(Graph& g, Dense& d, const AudioEncoderLayer& l, const AudioEncoder& e, Node x, Node mask) {
  const int64_t T = x.dim(1), hd = e.width / e.heads;
  Node h = g.layer_norm(x, l.self_attn_layer_norm.weight, l.self_attn_layer_norm.bias, 1e-5f);
  Node q = g.reshape(linear(g, d, l.q_proj, h), {hd, e.heads, T});
  Node k = g.reshape(linear(g, d, l.k_proj, h), {hd, e.heads, T});
  Node v = g.reshape(linear(g, d, l.v_proj, h), {hd, e.heads, T});
  Node a = d.attention(q, k, v, mask, 1.0f / std::sqrt(float(hd)));
  x = g.add(x, linear(g, d, l.out_proj, a));
  h = g.layer_norm(x, l.final_layer_norm.weight, l.final_layer_norm.bias, 1e-5f);
  return g.add(x, linear(g, d, l.fc2, g.gelu_erf(linear(g, d, l.fc1, h))));
}

// One key and one value cache per decoder layer, under the layer's index. They live outside any
// Graph, which lets each decoding step use a new graph and still see all earlier positions.
struct Caches {
  std::vector<tensor::F32Cache> k, v;
};

// The decoder over x {hidden, L} from position `offset`; answers the greedy
// next id as an I32 node.
Node decoder_forward(Graph& g, Dense& d, const TextDecoder& dec, const Cfg& cfg, Node x, int64_t offset, Caches& c,
                     bool causal) {
  // Every call appends L positions to the caches, so offset must equal the number already stored;
  // T is the length after the append.
  const int64_t L = x.dim(1), hd = cfg.text_head_dim, T = offset + L;
  Node pos = g.positions(offset, L);
  Node mask;
  if (causal && L > 1) {
    // Row j is the query at offset + j and may look at itself and everything before it. With
    // offset 0 and L = 3, row 1 reads 0, 0, minus infinity. A single new token has nothing after
    // it and goes without a mask.
    std::vector<float> m(size_t(T * L));
    for (int64_t j = 0; j < L; ++j)
      for (int64_t t = 0; t < T; ++t)
        m[size_t(j * T + t)] = t <= offset + j ? 0.0f : -std::numeric_limits<float>::infinity();
    mask = g.f32(m, {T, L});
  }
  const float scale = 1.0f / std::sqrt(float(hd));
  for (size_t i = 0; i < dec.layers.size(); ++i) {
    const TextLayer& l = dec.layers[i];
    Node h = g.rms_norm(x, l.input_layernorm, cfg.rms_eps);
    const int64_t nq = l.q_proj.weight.dim(1), nk = l.k_proj.weight.dim(1);
    // A layer may carry its three projections as one matrix; the product then holds queries, keys
    // and values in that order, nq, nk and nk wide.
    Node qkv = l.qkv ? d.matmul(l.qkv, h) : Node{};
    Node q, k, v;
    if (qkv && l.qk_norm) {
      // Queries and keys lie next to each other and take the same positions, so they are
      // normalised and rotated together as if they were one larger set of heads, then split again.
      Node qk = g.reshape(d.slice(qkv, 0, nq + nk), {hd, cfg.text_heads + cfg.text_kv_heads, L});
      qk = g.reshape(g.rope(g.rms_norm(qk, l.qk_norm, cfg.rms_eps), pos, cfg.rope_theta, 1.0f), {nq + nk, L});
      q = g.reshape(d.slice(qk, 0, nq), {hd, cfg.text_heads, L});
      k = g.reshape(d.slice(qk, nq, nk), {hd, cfg.text_kv_heads, L});
    } else {
      q = g.reshape(qkv ? d.slice(qkv, 0, nq) : d.matmul(l.q_proj.weight, h), {hd, cfg.text_heads, L});
      k = g.reshape(qkv ? d.slice(qkv, nq, nk) : d.matmul(l.k_proj.weight, h), {hd, cfg.text_kv_heads, L});
      q = g.rope(g.rms_norm(q, l.q_norm, cfg.rms_eps), pos, cfg.rope_theta, 1.0f);
      k = g.rope(g.rms_norm(k, l.k_norm, cfg.rms_eps), pos, cfg.rope_theta, 1.0f);
    }
    v = g.reshape(qkv ? d.slice(qkv, nq + nk, nk) : d.matmul(l.v_proj.weight, h), {hd, cfg.text_kv_heads, L});
    // Appended before attention, so the new tokens can attend to themselves as well as to the
    // past.
    Node K = d.append(c.k[i], k), V = d.append(c.v[i], v);
    x = g.add(x, d.matmul(l.o_proj.weight, d.attention(q, K, V, mask, scale)));
    h = g.rms_norm(x, l.post_attention_layernorm, cfg.rms_eps);
    Node mlp = l.gate_up ? g.swiglu(d.matmul(l.gate_up, h))
                         : g.swiglu(d.matmul(l.gate_proj.weight, h), d.matmul(l.up_proj.weight, h));
    x = g.add(x, d.matmul(l.down_proj.weight, mlp));
  }
  // Only the last position decides the next id; cutting here spares the vocabulary product for the
  // rest of the prompt.
  if (L >= 2) x = g.last(x);
  x = g.rms_norm(x, dec.norm, cfg.rms_eps);
  // The embedding matrix also serves as the output projection, scoring the state against every id.
  return g.argmax(d.matmul(dec.embed_tokens, x));
}

std::vector<int32_t> as_i32(std::span<const uint32_t> ids) {
  std::vector<int32_t> v;
  v.reserve(ids.size());
  for (uint32_t id : ids) v.push_back(id > uint32_t(INT32_MAX) ? -1 : int32_t(id));
  return v;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

Result<asr::AsrOutput> Qwen3AsrMlxModel::transcribe_samples_prefixed(std::span<const float> samples,
                                                                     const std::optional<std::string>& language,
                                                                     std::span<const uint32_t> prefix,
                                                                     Phases* phases) const try {
  // (A throw below, such as an allocation failure, is answered as an error:
  // it must not leave the caller's recogniser slot poisoned.)
  const bool log_profile = std::getenv("ASR_PROFILE") != nullptr;
  const bool profile = log_profile || phases;
  const auto t0 = std::chrono::steady_clock::now();
  const AudioEncoder& e = encoder_;
  const TextDecoder& dec = decoder_;

  auto [mel, frames] = mel_->log_mel(samples);
  const double t_mel = ms_since(t0);
  const asr::ChunkPlan plan = asr::plan_chunks(frames);
  const int64_t n = int64_t(plan.chunks), F = int64_t(asr::kChunkFrames), B = int64_t(audio_io::MelExtractor::kBands);

  // Encoder input {100 frames, 128 bands, 1, chunks}, the last chunk zero-padded.
  std::vector<float> x_in(size_t(n * B * F), 0.0f);
  // The spectrogram is stored band by band, so each band of each chunk is a separate copy. 250
  // frames make three chunks with 100, 100 and 50 real frames, and the rest of the last one stays
  // zero.
  for (int64_t c = 0; c < n; ++c)
    for (int64_t m = 0; m < B; ++m)
      std::copy_n(&mel[size_t(m) * frames + size_t(c * F)], plan.frames[size_t(c)], &x_in[size_t((c * B + m) * F)]);
  const auto [mask_values, total] = asr::window_mask(plan.tokens);

  auto g = std::make_unique<Graph>(*device_);
  auto d = std::make_unique<Dense>(*g);
  Node x = g->f32(x_in, {F, B, 1, n});
  x = conv(*g, *d, e.conv2d1, x);
  x = conv(*g, *d, e.conv2d2, x);
  x = conv(*g, *d, e.conv2d3, x);  // {13 frames, 16 bands, channels, n}
  // Each token: the channels in order, each with its 16 band values.
  const int64_t frames_out = x.dim(0), bands_out = x.dim(1), channels = x.dim(2);
  x = g->reshape(d->permute(x, 2, 0, 1, 3), {bands_out * channels, frames_out, n});
  x = g->add(linear(*g, *d, e.conv_out, x), e.positions);  // positions restart in every chunk
  x = g->reshape(x, {int64_t(e.width), frames_out * n});
  // Only the last chunk can be short, so its padding tokens are all at the tail. For 250 frames
  // the stem yields 39 tokens and the plan counts 13 + 13 + 7 = 33; this cut also makes x fit the
  // mask.
  if (int64_t(total) < frames_out * n) x = d->cols(x, 0, int64_t(total));
  Node mask = g->f32(mask_values, {int64_t(total), int64_t(total)});
  for (const auto& l : e.layers) x = encoder_layer(*g, *d, l, e, x, mask);
  x = g->layer_norm(x, e.ln_post.weight, e.ln_post.bias, 1e-5f);
  Node audio = linear(*g, *d, e.proj2, g->gelu_erf(linear(*g, *d, e.proj1, x)));  // {hidden, total}

  if (profile) {
    // The encoder alone, so that its time is its own.
    TRY_STATUS(d->compute({audio}));
    // The result is read out and put into a new graph as plain input, so the prefill does not run
    // the encoder again. Without profiling, the encoder is computed together with the prefill.
    std::vector<float> a = g->read_f32(audio);
    // The Dense was built on this graph, so it goes before the graph is replaced.
    d = nullptr;
    g = std::make_unique<Graph>(*device_);
    d = std::make_unique<Dense>(*g);
    audio = g->f32(a, {int64_t(dec.hidden), int64_t(total)});
  }
  const double t_enc = ms_since(t0);

  auto [first, second] = TRY(asr::prompt_halves(*tokenizer_, language));
  // A trailing kAsrText means prompt_halves wrote a language. Only then does the prompt end where
  // text begins, so only then can prefix follow; otherwise prefix is ignored.
  const bool forced = !second.empty() && second.back() == asr::kAsrText;
  if (forced) second.insert(second.end(), prefix.begin(), prefix.end());
  const int64_t L = int64_t(first.size() + total + second.size());
  Node prompt = d->concat(d->concat(d->rows(dec.embed_tokens, as_i32(first)), audio, 1),
                          d->rows(dec.embed_tokens, as_i32(second)), 1);

  Caches caches;
  // Room for the prompt and every id the loop may add. With 33 audio tokens and no language, L is
  // 9 + 33 + 6 = 48 and cap is 489.
  const int64_t row = int64_t(cfg_.text_kv_heads) * cfg_.text_head_dim, cap = L + int64_t(asr::kMaxOutputIds) + 1;
  for (size_t i = 0; i < dec.layers.size(); ++i) {
    caches.k.push_back(TRY(tensor::F32Cache::make(row, cap)));
    caches.v.push_back(TRY(tensor::F32Cache::make(row, cap)));
  }
  // The prefill fills the caches with the whole prompt and already yields the first output id.
  Node tok = decoder_forward(*g, *d, dec, cfg_, prompt, 0, caches, true);
  TRY_STATUS(d->compute({tok}));
  uint32_t next = uint32_t(g->read_i32(tok).at(0));
  const double t_prefill = ms_since(t0);

  std::vector<uint32_t> ids;
  // The marker and prefix were part of the prompt, so the model does not produce them again.
  // Putting them first lets parse_output return prefix as part of the text; the header is then
  // empty, so the output's language stays unset.
  if (forced) {
    ids.push_back(asr::kAsrText);
    ids.insert(ids.end(), prefix.begin(), prefix.end());
  }
  const size_t base = ids.size();
  // The first generated id takes position L, right after the prompt. A stop id ends the loop
  // without being stored, and prefix ids count towards the cap.
  for (int64_t position = L; ids.size() < asr::kMaxOutputIds; ++position) {
    if (asr::is_stop_id(next)) break;
    ids.push_back(next);
    // Checked again before the forward pass, whose result would be thrown away once the list is
    // full.
    if (ids.size() >= asr::kMaxOutputIds) break;
    Graph step(*device_);
    Dense ds(step);
    const int32_t id = int32_t(next);
    Node t = decoder_forward(step, ds, dec, cfg_, ds.rows(dec.embed_tokens, std::span(&id, 1)), position, caches, false);
    TRY_STATUS(ds.compute({t}));
    next = uint32_t(step.read_i32(t).at(0));
  }
  if (profile) {
    const size_t generated = ids.size() - std::min(base, ids.size());
    const double decode = ms_since(t0) - t_prefill;
    // The stamps all count from t0, so each phase is the difference between two neighbours.
    if (phases) *phases = {t_mel, t_enc - t_mel, t_prefill - t_enc, decode, size_t(L), generated};
  }
  if (log_profile) {
    const size_t generated = ids.size() - std::min(base, ids.size());
    const double decode = ms_since(t0) - t_prefill;
    util::log("asr-prof", "mel {:.0f}ms | enc {:.0f}ms | prefill({} tok) {:.0f}ms | decode {} tok {:.0f}ms ({:.1f} ms/tok)",
              t_mel, t_enc - t_mel, L, t_prefill - t_enc, generated, decode, decode / double(std::max<size_t>(1, generated)));
  }
  return asr::parse_output(*tokenizer_, ids);
} catch (const std::exception& x) {
  return Err("{}", x.what());
}

// Sums the weights a decoding step multiplies by: seven matrices per layer and the embedding,
// counted once. Norm weights are left out, and the joined qkv and gate_up forms are not added on
// top of their parts.
size_t Qwen3AsrMlxModel::decoder_bytes_per_id() const {
  size_t bytes = decoder_.embed_tokens.bytes();
  for (const TextLayer& l : decoder_.layers)
    for (const Linear* m : {&l.q_proj, &l.k_proj, &l.v_proj, &l.o_proj, &l.gate_proj, &l.up_proj, &l.down_proj})
      bytes += m->weight.bytes();
  return bytes;
}

}  // namespace qwen3_asr_mlx
