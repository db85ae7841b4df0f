// The validation encoder (multilingual MiniLM on ONNX Runtime): how well a
// translation keeps its source's meaning, as the cosine similarity of their
// sentence vectors in whole percent. Lives in AppState's validation slot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace onnx { class Session; }
namespace tokenizer { class Tokenizer; }

namespace validation {

// Longest input, in tokens without special tokens.
inline constexpr size_t kMaxTokens = 128;
inline constexpr const char* kNoRecognisedOutput =
    "Model has no recognised output (need last_hidden_state or sentence_embedding)";

class SentenceEncoder {
 public:
  enum class Pooling {
    Mean,    // "last_hidden_state": masked mean over the tokens
    Pooled,  // "sentence_embedding": the model pooled already
  };

  // "onnx/model_quantized.onnx" when present, else "onnx/model.onnx", and
  // the folder's "tokenizer.json"; errors are the libraries' own texts.
  static Result<std::shared_ptr<SentenceEncoder>> load(const std::filesystem::path& folder);

  // A vector of norm 1 (an all-zero one stays zero).
  Result<std::vector<float>> embed(std::string_view text) const;
  // Cosine similarity of a and b as 0..100.
  Result<uint32_t> match_pct(std::string_view a, std::string_view b) const;

  // Every value divided by max(norm, 1e-9).
  static std::vector<float> l2_normalize(std::vector<float> v);

  Pooling pooling() const { return pooling_; }
  ~SentenceEncoder();

 private:
  SentenceEncoder() = default;
  std::shared_ptr<onnx::Session> session_;
  std::unique_ptr<tokenizer::Tokenizer> tokenizer_;
  size_t output_ = 0;             // index of the chosen output
  bool token_type_ids_ = false;   // the model takes "token_type_ids"
  Pooling pooling_ = Pooling::Mean;
};

// A similarity as whole percent: clamped to [0, 1], halves away from zero.
uint32_t similarity_pct(float dot);

// Scores (source, translation) pairs in order; the first failure is the answer.
Result<std::vector<uint32_t>> collect_matches(const SentenceEncoder& enc,
                                              const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace validation
