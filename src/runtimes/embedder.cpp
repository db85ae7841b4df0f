// bge-m3 on ONNX Runtime: the first token's hidden vector of the text
// (with the model's special tokens, at most 512 tokens), L2-normalised.
#include "runtimes/embedder.h"

#include <algorithm>
#include <cmath>

#include "runtimes/onnx.h"
#include "util/files.h"
#include "tokenizer/tokenizer.h"
#include "util/model_file.h"

namespace embedder {

namespace {

uint64_t now() { return static_cast<uint64_t>(util::unix_now()); }

struct Model {
  std::shared_ptr<onnx::Session> session;
  tokenizer::Tokenizer tokenizer;

  Result<std::vector<float>> first_token(std::string_view text) const {
    auto enc = TRY(tokenizer.encode(text, /*add_special_tokens=*/true));
    // Longer input loses its end: of 600 ids the first 512 are kept and the other 88 dropped.
    size_t n = std::min(enc.ids.size(), kMaxTokens);
    std::vector<int64_t> ids(enc.ids.begin(), enc.ids.begin() + static_cast<ptrdiff_t>(n));
    const auto len = static_cast<int64_t>(n);
    std::vector<onnx::Named> inputs;
    inputs.push_back({"input_ids", onnx::Tensor::i64(std::move(ids), {1, len})});
    // All ones, as a batch of a single text has no padding to mask out.
    inputs.push_back({"attention_mask", onnx::Tensor::i64(std::vector<int64_t>(n, 1), {1, len})});
    if (session->outputs().empty()) return Err("the embedder model has no outputs");
    auto out = TRY(session->run(inputs, {session->outputs()[0]}));
    const auto& shape = out[0].shape();
    // The values lie token after token, so with this shape the first `hidden` floats are token 0.
    // Shape [1, 7, 1024] holds 7168 floats, of which the first 1024 are returned.
    if (shape.size() < 3 || shape[0] < 1 || shape[1] < 1 || shape[2] < 1)
      return Err("the embedder model's first output has shape [{}], expected [1, tokens, hidden]",
                 fmt::join(shape, ", "));
    auto values = TRY(out[0].floats());
    auto hidden = static_cast<size_t>(shape[2]);
    return std::vector<float>(values.begin(), values.begin() + static_cast<ptrdiff_t>(hidden));
  }
};

}  // namespace

Embedder::Embedder(Compute compute) : compute_(std::move(compute)) { last_used_ = now(); }

Result<std::shared_ptr<Embedder>> Embedder::load(const std::filesystem::path& folder) {
  auto session = TRY(onnx::Session::open(folder / "onnx" / "model_quantized.onnx"));
  TRY_STATUS(model_file::check_if_present(folder / "tokenizer.json"));  // a page kept as the file is named
  auto tokenizer = TRY(tokenizer::Tokenizer::from_file(folder / "tokenizer.json"));
  // The lambda shares ownership of the model, so session and tokenizer live as long as the
  // Embedder's compute function, copies of it included.
  auto model = std::make_shared<Model>(Model{std::move(session), std::move(tokenizer)});
  return std::make_shared<Embedder>([model](std::string_view text) { return model->first_token(text); });
}

Result<std::vector<float>> Embedder::embed(std::string_view text) {
  last_used_ = now();  // before anything can fail
  auto v = TRY(compute_(text));
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  // The floor keeps an all-zero vector from being divided by zero; it stays zero. For [3, 4] the
  // norm is 5 and the result [0.6, 0.8]. The sum runs in double to limit rounding over many
  // components.
  const auto norm = static_cast<float>(std::max(std::sqrt(sum), 1e-9));
  for (float& x : v) x /= norm;
  return v;
}

}  // namespace embedder
