// The Kokoro ONNX session: one chunk of ids, a style vector and a speed in,
// the chunk's samples out. Private to the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "speech/tts/kokoro_tts.h"

namespace kokoro_tts {

struct KokoroTts::Model {
  // ONNX Runtime's error text when the file cannot be loaded.
  static Result<std::unique_ptr<Model>> load(const std::string& path);
  // input_ids [1, n + 2] = 0, ids, 0; ref_s [1, 256]; speed scalar. The
  // first output, flattened. Not thread-safe: the engine serialises runs.
  Result<std::vector<float>> run(const std::vector<int64_t>& ids, const float* style, float speed);

  ~Model();
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace kokoro_tts
