// The tiny random-weight GGUF models (written at build time by
// scripts/make_tiny_gguf.py) and helpers for tests that load them.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/state.h"
#include "runtimes/inference.h"

namespace tiny {

// For generations nothing cancels.
inline std::atomic<bool> no_cancel{false};

// Token ids of the tiny vocabulary: bytes are 0..255, then these.
inline constexpr inference::Token BOS = 256, EOS = 257, IM_START = 258, IM_END = 259;

inline std::string model_path() { return PARLAVO_TINY_GGUF_DIR "/tiny.gguf"; }
inline std::string model_without_template() { return PARLAVO_TINY_GGUF_DIR "/tiny-notemplate.gguf"; }

// One backend per test process, as AppState holds it.
inline std::shared_ptr<state::LlamaBackend> backend() {
  static auto b = std::make_shared<state::LlamaBackend>();
  return b;
}

// Loads with one thread unless a test chose otherwise: the tiny model gains
// nothing from more, and spinning threads crawl on a busy machine.
inline std::shared_ptr<inference::LlamaInference> load(uint32_t n_ctx = 4096, const std::string& path = model_path()) {
  setenv("PARLAVO_LLAMA_THREADS", "1", 0);
  setenv("PARLAVO_LLAMA_THREADS_BATCH", "1", 0);
  auto r = inference::LlamaInference::load_with_ctx(path, backend(), n_ctx);
  if (!r) ADD_FAILURE() << r.error();
  return r ? *r : nullptr;
}

// n bytes of ordinary text (one token per byte in the tiny vocabulary),
// varied by `salt` so different texts differ from their first byte.
inline std::string text(size_t n, char salt = 'a') {
  static const std::string letters = "the quick brown fox jumps over a lazy dog, then naps. ";
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) s.push_back(i == 0 ? salt : letters[(i * 7 + size_t(salt)) % letters.size()]);
  return s;
}

}  // namespace tiny
