/*
 * Starts and frees the llama.cpp backend, turns a model status into JSON and builds the shared
 * handles that AppState holds.
 */
#include "core/state.h"

#include <stdexcept>

#include <llama.h>

namespace state {

LlamaBackend::LlamaBackend() {
  try {
    llama_backend_init();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("llama_backend_init failed: ") + e.what());
  }
}

LlamaBackend::~LlamaBackend() { llama_backend_free(); }

util::Json to_json(const ModelStatus& s) {
  switch (s.type) {
    case ModelStatus::Type::NotLoaded: return {{"type", "notLoaded"}};
    case ModelStatus::Type::Loading: return {{"type", "loading"}};
    case ModelStatus::Type::Loaded: return {{"type", "loaded"}};
    case ModelStatus::Type::Error: return {{"type", "error"}, {"message", s.message}};
  }
  // Reached only when the type holds a value outside the four enumerators; such a status reads as
  // no model loaded.
  return {{"type", "notLoaded"}};
}

AppState::AppState()
    : llama_backend(std::make_shared<LlamaBackend>()),
      mlx_lock(std::make_shared<std::mutex>()),
      cancel_flag(std::make_shared<std::atomic<bool>>(false)) {}

}  // namespace state
