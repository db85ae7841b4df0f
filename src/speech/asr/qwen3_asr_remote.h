// Speech recognition on the user's own OpenAI-compatible server: either the
// transcription endpoint (multipart WAV upload) or chat completions with the
// WAV inlined as a base64 data URL.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "speech/asr/asr.h"
#include "util/http.h"
#include "util/json.h"
#include "util/result.h"

namespace qwen3_asr_remote {

// The remote argument of the recogniser load; every key optional.
struct RemoteAsrConfig {
  std::string url;                      // server base, typically ending in /v1
  std::string model;                    // empty: the first id the server lists
  std::string api_key;                  // empty: no Authorization header
  std::string mode;                     // "chat" selects chat completions
  std::optional<uint64_t> timeout_secs; // per request; absent or 0: 60 s

  static Result<RemoteAsrConfig> from_json(const util::Json& v);
  static constexpr std::string_view json_type = "record:qwen3_asr_remote::RemoteAsrConfig";
};

class RemoteAsr {
 public:
  // Checks the server's model list and resolves the model.
  static Result<RemoteAsr> connect(const RemoteAsrConfig& config);

  // language: a name as shown to the user ("English"), "auto", or absent.
  // Raising `cancel` ends the request with "ASR request: cancelled".
  Result<asr::AsrOutput> transcribe_samples(std::span<const float> samples,
                                            const std::optional<std::string>& language,
                                            const std::shared_ptr<std::atomic<bool>>& cancel = nullptr) const;

  const std::string& base() const { return base_; }
  const std::string& model() const { return model_; }
  bool chat() const { return chat_; }
  std::chrono::seconds timeout() const { return timeout_; }

 private:
  RemoteAsr() = default;
  Result<http::Response> send(http::Request req) const;

  std::string base_;                           // trimmed URL without trailing "/"
  std::string model_;                          // resolved model id
  std::optional<std::string> authorization_;   // "Bearer {key}"
  std::chrono::seconds timeout_{60};           // whole-request limit
  bool chat_ = false;                          // chat-completions style
};

// "language {Name}<asr_text>{transcript}" -> (language, transcript).
std::pair<std::optional<std::string>, std::string> split_header(std::string_view s);

// "ASR server HTTP {code reason}: {first 300 characters of the body}".
std::string http_error(const http::Response& res);

}  // namespace qwen3_asr_remote
