// The ONNX Runtime side of the recogniser's sessions; for its own .cpp files.
#pragma once

#include "runtimes/onnx_env.h"

#include "speech/asr/qwen3_asr_onnx.h"

namespace qwen3_asr_onnx {

class Session {
 public:
  mutable Ort::Session ort{nullptr};  // Run is thread-safe but not const in the C++ API
  std::vector<IoName> inputs, outputs;  // graph order
};

}  // namespace qwen3_asr_onnx
