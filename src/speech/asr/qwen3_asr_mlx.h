// Qwen3-ASR on our CPU tensor layer (the stand-in for MLX): the model folder
// (config.json, vocab.json + merges.txt + tokenizer_config.json,
// model.safetensors), the audio encoder and the Qwen3 text decoder, and
// greedy transcription with an optional forced token prefix. Matrices stay
// at half width (BF16 in the released files, kept as F16 where exact);
// everything else is computed in F32.
//
//   auto m = TRY(qwen3_asr_mlx::Qwen3AsrMlxModel::load(folder));
//   asr::AsrOutput out = TRY(m->transcribe_samples_prefixed(samples, "English", {}));
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speech/asr/asr.h"
#include "tensor/dense.h"
#include "tensor/tensor.h"
#include "util/json.h"

namespace asr { class TextTokenizer; }
namespace audio_io { class MelExtractor; }

namespace qwen3_asr_mlx {

// config.json, at its top level or under "thinker_config".
struct Cfg {
  uint32_t audio_d_model = 1024;   // audio_config.d_model
  uint32_t audio_layers = 24;      // audio_config.encoder_layers
  uint32_t audio_heads = 16;       // audio_config.encoder_attention_heads
  uint32_t text_hidden = 2048;     // text_config.hidden_size (reported only)
  uint32_t text_layers = 28;       // text_config.num_hidden_layers
  uint32_t text_heads = 16;        // text_config.num_attention_heads
  uint32_t text_kv_heads = 8;      // text_config.num_key_value_heads
  uint32_t text_head_dim = 128;    // text_config.head_dim
  uint32_t vocab = 151936;         // text_config.vocab_size (the embedding decides)
  float rms_eps = 1e-6f;           // text_config.rms_norm_eps
  float rope_theta = 1000000.0f;   // text_config.rope_theta

  // Defaults for keys that are absent or of another JSON type.
  static Result<Cfg> from_json(const util::Json& doc);
  // "Cfg { audio_d_model: 1024, …, rope_theta: 1000000.0 }"
  std::string debug() const;
};

// The 13 x channels sinusoidal positions of one chunk's audio tokens.
std::vector<float> sinusoids(size_t channels);

struct Linear {
  tensor::Node weight;  // {in, out}
  tensor::Node bias;    // {out}, may be absent
};
struct Conv2d {
  tensor::Node weight;  // {kw, kh, in, out}
  tensor::Node bias;    // {out}, may be absent
};
struct LayerNorm {
  tensor::Node weight, bias;
};

struct AudioEncoderLayer {
  LayerNorm self_attn_layer_norm;
  Linear q_proj, k_proj, v_proj, out_proj;
  LayerNorm final_layer_norm;
  Linear fc1, fc2;
};

struct AudioEncoder {
  Conv2d conv2d1, conv2d2, conv2d3;
  Linear conv_out;                  // 16 x stem channels → audio_d_model
  std::vector<AudioEncoderLayer> layers;
  LayerNorm ln_post;
  Linear proj1, proj2;              // into the decoder's width
  tensor::Node positions;           // {audio_d_model, 13}
  uint32_t width = 0, heads = 0;
};

struct TextLayer {
  tensor::Node input_layernorm, post_attention_layernorm;
  Linear q_proj, k_proj, v_proj, o_proj;
  tensor::Node q_norm, k_norm;      // {head_dim}
  Linear gate_proj, up_proj, down_proj;
  // q, k, v and gate, up stacked (their weights are views of these), so a
  // step runs one product for each group; absent where the parts differ in
  // element type.
  tensor::Node qkv, gate_up;
  // With qkv: q_norm for each query head, then k_norm for each key head
  // {head_dim, heads + kv_heads}, so queries and keys share one norm and
  // one rotation.
  tensor::Node qk_norm;
};

struct TextDecoder {
  std::vector<TextLayer> layers;
  tensor::Node embed_tokens;        // {hidden, vocabulary}; also the output projection
  tensor::Node norm;
  uint32_t hidden = 0, vocab = 0;   // from the embedding
};

class Qwen3AsrMlxModel {
 public:
  static Result<std::shared_ptr<Qwen3AsrMlxModel>> load(const std::filesystem::path& dir);
  ~Qwen3AsrMlxModel();

  // prefix: ids forced after the transcript marker; only with a forced
  // language (without one the model writes its own header first).
  // Where one call's time went (filled when asked, or logged with ASR_PROFILE).
  struct Phases {
    double mel_ms = 0, encoder_ms = 0, prefill_ms = 0, decode_ms = 0;
    size_t prefill_positions = 0, generated = 0;
  };
  Result<asr::AsrOutput> transcribe_samples_prefixed(std::span<const float> samples,
                                                     const std::optional<std::string>& language,
                                                     std::span<const uint32_t> prefix,
                                                     Phases* phases = nullptr) const;
  // Bytes of weights one generated id reads: every decoder matrix and the
  // output projection.
  size_t decoder_bytes_per_id() const;

  const Cfg& cfg() const { return cfg_; }
  const asr::TextTokenizer& tokenizer() const { return *tokenizer_; }

 private:
  Qwen3AsrMlxModel();
  Cfg cfg_;
  std::unique_ptr<tensor::Weights> weights_;
  std::unique_ptr<tensor::DenseStore> dense_;
  std::unique_ptr<asr::TextTokenizer> tokenizer_;
  std::unique_ptr<audio_io::MelExtractor> mel_;
  std::unique_ptr<tensor::Device> own_device_;  // one thread for a model too small to share out
  tensor::Device* device_ = nullptr;            // where the graphs run
  AudioEncoder encoder_;
  TextDecoder decoder_;
};

}  // namespace qwen3_asr_mlx
