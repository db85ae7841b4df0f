/*
 * Scores how close two texts are in meaning by embedding each with an ONNX model and comparing the
 * vectors. Loading picks the model file and the output to read, which fixes how embed pools. Each
 * text is tokenized, run through the session, pooled where needed and scaled to unit length, so a
 * plain dot product serves as the cosine similarity, which is then turned into a percentage.
 */
#include "runtimes/validation.h"

#include <algorithm>
#include <cmath>

#include "runtimes/onnx.h"
#include "tokenizer/tokenizer.h"
#include "util/model_file.h"

namespace validation {

// Defined here, where the tokenizer type is complete; the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
SentenceEncoder::~SentenceEncoder() = default;

Result<std::shared_ptr<SentenceEncoder>> SentenceEncoder::load(const std::filesystem::path& folder) {
  std::error_code ec;
  auto quantized = folder / "onnx" / "model_quantized.onnx";
  // With the error code a failed lookup doesn't throw and counts as absent, so model.onnx is
  // tried.
  auto path = std::filesystem::exists(quantized, ec) ? quantized : folder / "onnx" / "model.onnx";
  std::shared_ptr<SentenceEncoder> e(new SentenceEncoder());
  e->session_ = TRY(onnx::Session::open(path));
  e->token_type_ids_ = e->session_->has_input("token_type_ids");
  // The first recognised output decides the pooling; checked before the
  // tokenizer is read.
  const auto& outs = e->session_->outputs();
  size_t i = 0;
  for (; i < outs.size(); ++i)
    if (outs[i] == "last_hidden_state" || outs[i] == "sentence_embedding") break;
  if (i == outs.size()) return Err(kNoRecognisedOutput);
  e->output_ = i;
  e->pooling_ = outs[i] == "last_hidden_state" ? Pooling::Mean : Pooling::Pooled;
  TRY_STATUS(model_file::check_if_present(folder / "tokenizer.json"));  // a page kept as the file is named
  e->tokenizer_ = std::make_unique<tokenizer::Tokenizer>(TRY(tokenizer::Tokenizer::from_file(folder / "tokenizer.json")));
  return e;
}

std::vector<float> SentenceEncoder::l2_normalize(std::vector<float> v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  // The floor avoids dividing by zero. {3, 4} has norm 5 and becomes {0.6, 0.8}.
  const auto norm = static_cast<float>(std::max(std::sqrt(sum), 1e-9));
  for (float& x : v) x /= norm;
  return v;
}

Result<std::vector<float>> SentenceEncoder::embed(std::string_view text) const {
  auto enc = TRY(tokenizer_->encode(text, /*add_special_tokens=*/false));
  // Longer texts are truncated, so anything past the limit has no effect on the score.
  size_t n = std::min(enc.ids.size(), kMaxTokens);
  std::vector<int64_t> ids(enc.ids.begin(), enc.ids.begin() + static_cast<ptrdiff_t>(n));
  std::vector<int64_t> mask(enc.attention_mask.begin(), enc.attention_mask.begin() + static_cast<ptrdiff_t>(n));
  const auto len = static_cast<int64_t>(n);
  std::vector<onnx::Named> inputs;
  inputs.push_back({"input_ids", onnx::Tensor::i64(std::move(ids), {1, len})});
  // The mask is copied, not moved, because the pooling below reads it again.
  inputs.push_back({"attention_mask", onnx::Tensor::i64(mask, {1, len})});
  if (token_type_ids_) inputs.push_back({"token_type_ids", onnx::Tensor::i64(std::vector<int64_t>(n, 0), {1, len})});
  auto out = TRY(session_->run(inputs, {session_->outputs()[output_]}));
  auto values = TRY(out[0].floats());

  if (pooling_ == Pooling::Pooled) return l2_normalize(std::vector<float>(values.begin(), values.end()));

  const auto& shape = out[0].shape();
  // Checked before the row arithmetic below, which relies on one row of hidden values for each
  // token.
  if (shape.size() != 3 || shape[0] != 1 || shape[1] != len || shape[2] < 0)
    return Err("last_hidden_state has shape [{}], expected [1, {}, hidden]", fmt::join(shape, ", "), len);
  auto hidden = static_cast<size_t>(shape[2]);
  std::vector<float> sum(hidden, 0.0f);
  int64_t count = 0;
  for (size_t t = 0; t < n; ++t) {
    count += mask[t];
    if (mask[t] != 1) continue;
    const float* row = values.data() + t * hidden;
    for (size_t k = 0; k < hidden; ++k) sum[k] += row[k];
  }
  // At least 1, so a text without counted tokens gives a zero vector instead of NaN.
  const auto div = static_cast<float>(std::max<int64_t>(count, 1));
  for (float& x : sum) x /= div;
  return l2_normalize(std::move(sum));
}

uint32_t similarity_pct(float dot) {
  // NaN passes through clamp, and converting it to an integer is undefined. Negative similarities
  // become 0.
  if (std::isnan(dot)) return 0;
  float c = std::clamp(dot, 0.0f, 1.0f);
  return static_cast<uint32_t>(std::round(static_cast<double>(c) * 100.0));  // in double: 0.015f is below 1.5 %
}

Result<uint32_t> SentenceEncoder::match_pct(std::string_view a, std::string_view b) const {
  auto va = TRY(embed(a));
  auto vb = TRY(embed(b));
  float dot = 0;
  // Both vectors have norm 1 unless they are zero, so no division by the norms is needed.
  for (size_t i = 0; i < std::min(va.size(), vb.size()); ++i) dot += va[i] * vb[i];
  return similarity_pct(dot);
}

Result<std::vector<uint32_t>> collect_matches(const SentenceEncoder& enc,
                                              const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<uint32_t> out;
  out.reserve(pairs.size());
  // Embeds both texts of a pair in turn; a failure drops the scores already collected.
  for (const auto& [source, translation] : pairs) out.push_back(TRY(enc.match_pct(source, translation)));
  return out;
}

}  // namespace validation
