// The ONNX Runtime pieces every session of the process shares, for code
// that drives the runtime's C++ API directly.
#pragma once

#include <onnxruntime_cxx_api.h>

#include "util/result.h"

namespace onnx {

// One environment for the process, made on first use; the runtime's log
// lines arrive as "[onnx] ..." lines.
Result<Ort::Env*> env();

// Memory info for tensors over our own CPU buffers.
const Ort::MemoryInfo& cpu_memory();

}  // namespace onnx
