// The multilingual sentence embedder (bge-m3 on ONNX Runtime): one
// L2-normalised vector per text. One engine per process, in AppState's
// embedder slot, shared with the knowledge store and the intent bank.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace host { class AppHandle; }
namespace state { struct AppState; }
namespace dispatch { class Dispatcher; }

namespace embedder {

// Longest input, in tokens with the special tokens.
inline constexpr size_t kMaxTokens = 512;

class Embedder {
 public:
  // Text to raw (unnormalised) vector: the model's first-token output, or
  // any stand-in with the same contract.
  using Compute = std::function<Result<std::vector<float>>(std::string_view text)>;

  explicit Embedder(Compute compute);

  // The session from "onnx/model_quantized.onnx" and the folder's
  // "tokenizer.json"; errors are the libraries' own texts.
  static Result<std::shared_ptr<Embedder>> load(const std::filesystem::path& folder);

  // Moves the last-use time, then embeds; the vector has norm 1 (an all-zero
  // vector stays zero).
  Result<std::vector<float>> embed(std::string_view text);

  // Whole seconds since the Unix epoch of the last load or embed.
  uint64_t last_used() const { return last_used_.load(); }

 private:
  Compute compute_;
  std::atomic<uint64_t> last_used_{0};
};

// The application's local data folder joined with "bge-m3".
Result<std::filesystem::path> model_dir(const host::AppHandle& app);
// Both "tokenizer.json" and "onnx/model_quantized.onnx" are in the folder.
Result<bool> embedder_exists(const host::AppHandle& app);
// The slot holds an engine (a poisoned slot answers its message).
Result<bool> embedder_loaded(const state::AppState& st);

// embedder_exists, embedder_loaded, load_embedder, unload_embedder and
// download_embedder. `on_loaded` runs after load_embedder has stored a newly
// loaded engine (the intent bank's background indexing).
void register_commands(dispatch::Dispatcher& d, std::function<void()> on_loaded);

}  // namespace embedder
