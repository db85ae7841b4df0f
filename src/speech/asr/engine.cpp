// The recogniser slot's engine: one call shape for three engines.
#include "speech/asr/asr.h"
#include "speech/asr/qwen3_asr_mlx.h"
#include "speech/asr/qwen3_asr_onnx.h"
#include "speech/asr/qwen3_asr_remote.h"

namespace asr {

// The pointer is borrowed; engine_ keeps ownership. The three accessors pick by position in the
// variant, so reordering its alternatives changes which engine each one finds.
qwen3_asr_mlx::Qwen3AsrMlxModel* AsrEngine::mlx() const {
  auto* p = std::get_if<0>(&engine_);
  return p ? p->get() : nullptr;
}

qwen3_asr_onnx::Qwen3AsrOnnxModel* AsrEngine::onnx() const {
  auto* p = std::get_if<1>(&engine_);
  return p ? p->get() : nullptr;
}

qwen3_asr_remote::RemoteAsr* AsrEngine::remote() const {
  auto* p = std::get_if<2>(&engine_);
  return p ? p->get() : nullptr;
}

Result<AsrOutput> AsrEngine::transcribe(std::span<const float> samples, const std::optional<std::string>& language,
                                        std::span<const uint32_t> prefix,
                                        const std::shared_ptr<std::atomic<bool>>& cancel) const {
  // Each case dereferences its accessor unchecked, so kind() must agree with the engine held.
  switch (kind()) {
    case Kind::Remote:
      return remote()->transcribe_samples(samples, language, cancel);
    case Kind::Mlx:
      // Only this engine receives prefix, and it is not given cancel; the other two get cancel and
      // no prefix.
      return mlx()->transcribe_samples_prefixed(samples, language, prefix);
    case Kind::Onnx:
      return onnx()->transcribe_samples(samples, language, cancel);
  }
  return Err("Qwen3-ASR model not loaded");
}

}  // namespace asr
