// The ONNX Runtime side of the recogniser's sessions; for its own .cpp files.
#pragma once

#include <onnxruntime_cxx_api.h>

#include "speech/asr/qwen3_asr_onnx.h"

namespace qwen3_asr_onnx {

class Session {
 public:
  Ort::Session ort{nullptr};
  std::vector<IoName> inputs, outputs;  // graph order
};

// The process's ONNX Runtime environment.
Result<Ort::Env*> ort_env();

}  // namespace qwen3_asr_onnx
