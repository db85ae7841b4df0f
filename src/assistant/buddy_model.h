// The assistant's model slot operations, with the loader and paths passed
// in so tests can put a fake model factory in place of llama.cpp.
#pragma once

#include "assistant/buddy.h"

namespace buddy {

struct ModelEnv {
  ModelSlot slot;    // the GGUF model slot
  ModelSlot writer;  // the writer slot
  // The own model's file for a variant.
  std::function<Result<std::string>(const std::optional<std::string>&)> own_path;
  // Loads a model file with a context length (blocking).
  std::function<Result<std::shared_ptr<inference::LlamaInference>>(const std::string&, uint32_t)> factory;
  // The writer's model into the GGUF model slot.
  std::function<Status()> load_shared;
};

Status load(const ModelEnv& env, const std::optional<std::string>& variant);
Status set_model(const ModelEnv& env, std::string_view model);
Status unload(const ModelSlot& slot);
bool loaded(const ModelSlot& slot);
// Fills sequence 0 with the system-prompt part of the next chat turn;
// answers the tokens cached there.
Result<size_t> prewarm(inference::LlamaInference& model, const BuddyConfig& cfg);
Status prewarm_slot(const ModelSlot& slot, const BuddyConfig& cfg);

}  // namespace buddy
