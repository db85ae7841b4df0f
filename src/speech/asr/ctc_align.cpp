/*
 * Loads a character-level CTC model with its vocabulary, then uses it to find when each given word
 * is spoken in a slice of audio. load fills the session, input name, mask flag and character
 * table; align_chunk only reads them. There the words become token ids, the audio becomes
 * per-frame log probabilities, and word_times brings the two together. Errors travel back as
 * Results, and refine_segments answers a failed alignment by keeping that entry's own times.
 */
#include "speech/asr/ctc_align.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "runtimes/onnx.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace ctc_align {

namespace fs = std::filesystem;

CtcAligner::~CtcAligner() = default;

Result<std::shared_ptr<CtcAligner>> CtcAligner::load(const fs::path& dir) {
  fs::path model = dir / "onnx" / "model_quantized.onnx";
  std::error_code ec;
  // With ec passed, a failed lookup does not throw; it counts as absent and selects model.onnx.
  if (!fs::exists(model, ec)) model = dir / "onnx" / "model.onnx";

  std::shared_ptr<CtcAligner> a(new CtcAligner());
  a->session_ = TRY(onnx::Session::open(model));
  const auto& inputs = a->session_->inputs();
  if (inputs.empty()) return Err("CTC aligner model has no inputs");
  a->input_name_ = a->session_->has_input("input_values") ? "input_values" : inputs.front();
  a->has_attention_mask_ = a->session_->has_input("attention_mask");

  const std::string text = TRY(util::read_file(dir / "vocab.json"));
  const util::Json vocab = TRY(util::parse_json(text));
  if (!vocab.is_object()) return Err("vocab.json is not an object");
  // Special tokens ("<pad>", "<unk>", ...) have longer keys and are left out.
  for (const auto& [key, value] : vocab.items()) {
    // size() counts bytes, so a non-ASCII letter such as "é", two bytes in UTF-8, is left out too.
    if (key.size() != 1) continue;
    if (value.is_number_integer() && !value.is_number_unsigned()) {
      a->vocab_[static_cast<unsigned char>(key[0])] = value.get<int64_t>();
    } else if (value.is_number_unsigned() && value.get<uint64_t>() <= uint64_t(INT64_MAX)) {
      // The INT64_MAX bound keeps this cast from wrapping to a negative id.
      a->vocab_[static_cast<unsigned char>(key[0])] = static_cast<int64_t>(value.get<uint64_t>());
    }
  }
  return a;
}

Result<std::vector<WordTime>> CtcAligner::align_chunk(std::span<const float> audio,
                                                       const std::vector<std::string>& words) const {
  std::vector<std::vector<int64_t>> ids(words.size());
  size_t chars = 0;
  for (size_t w = 0; w < words.size(); ++w) {
    for (char32_t c : util::decode_utf8(words[w])) {
      auto it = vocab_.find(c);
      // One unknown character fails the whole call, before the model is run.
      if (it == vocab_.end()) return Err("char '{}' not in CTC vocab", util::encode_utf8(c));
      ids[w].push_back(it->second);
    }
    chars += ids[w].size();
  }
  // No letters: nothing to place, and no model run is needed for that.
  if (chars == 0) return std::vector<WordTime>(words.size(), WordTime{0.0f, 0.0f});

  const auto n = static_cast<int64_t>(audio.size());
  std::vector<onnx::Named> in;
  in.push_back({input_name_, onnx::Tensor::f32(normalize_audio(audio), {1, n})});
  // The single row has no padding, so the mask is 1 for every sample.
  if (has_attention_mask_)
    in.push_back({"attention_mask", onnx::Tensor::i64(std::vector<int64_t>(audio.size(), 1), {1, n})});
  const auto& outputs = session_->outputs();
  if (outputs.empty()) return Err("CTC aligner model has no outputs");
  auto out = TRY(session_->run(in, {outputs.front()}));
  auto logits = TRY(out.at(0).floats());

  const auto& shape = out[0].shape();
  // The size test keeps first() below within the buffer: shape [1, 49, 32] needs at least 1568
  // values.
  if (shape.size() != 3 || shape[0] < 1 || shape[1] < 0 || shape[2] < 1 ||
      logits.size() < static_cast<size_t>(shape[1] * shape[2]))
    return Err("CTC aligner output has shape [{}], expected [batch, frames, vocab]", fmt::join(shape, ", "));
  const auto frames = static_cast<size_t>(shape[1]), vocab = static_cast<size_t>(shape[2]);
  // Only the first batch row is read.
  const LogProbs lp = log_softmax(logits.first(frames * vocab), frames, vocab);
  // ids keeps an empty list for an empty word, so positions still match words.
  return word_times(lp, ids);
}

}  // namespace ctc_align
