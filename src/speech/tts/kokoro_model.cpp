/*
 * Wraps one ONNX Runtime session behind `load` and `run`, keeping the runtime's types out of the
 * header. `load` has to succeed before `run` is called, since `run` uses the session unchecked.
 * Failures at either stage come back as error results.
 */
#include "speech/tts/kokoro_model.h"

#include "runtimes/onnx.h"

namespace kokoro_tts {

struct KokoroTts::Model::Impl {
  std::shared_ptr<onnx::Session> session;
};

// Defined here because destroying `impl` needs the complete `Impl`.
KokoroTts::Model::~Model() = default;

Result<std::unique_ptr<KokoroTts::Model>> KokoroTts::Model::load(const std::string& path) {
  auto s = onnx::Session::open(path);  // the runtime's default options
  if (!s) return std::unexpected(std::move(s.error()));
  auto m = std::make_unique<Model>();
  m->impl = std::make_unique<Impl>(Impl{std::move(*s)});
  return m;
}

Result<std::vector<float>> KokoroTts::Model::run(const std::vector<int64_t>& ids, const float* style, float speed) {
  const auto& session = *impl->session;
  if (session.outputs().empty()) return Err("model has no outputs");
  std::vector<int64_t> framed;
  framed.reserve(ids.size() + 2);
  framed.push_back(0);
  framed.insert(framed.end(), ids.begin(), ids.end());
  framed.push_back(0);
  const int64_t n = int64_t(framed.size());
  std::vector<onnx::Named> inputs;
  inputs.push_back({"input_ids", onnx::Tensor::i64(std::move(framed), {1, n})});
  // `style` must point to at least `kStyleDim` floats, which are copied.
  inputs.push_back({"ref_s", onnx::Tensor::f32(std::vector<float>(style, style + kStyleDim), {1, int64_t(kStyleDim)})});
  inputs.push_back({"speed", onnx::Tensor::f32({speed}, {})});
  // Only the first output is requested, hence the earlier check that one exists.
  auto out = session.run(inputs, {session.outputs()[0]});
  if (!out) return std::unexpected(std::move(out.error()));
  auto values = (*out)[0].floats();
  if (!values) return std::unexpected(std::move(values.error()));
  return std::vector<float>(values->begin(), values->end());
}

}  // namespace kokoro_tts
