// A GGUF language model loaded through llama.cpp (CPU backend) with the one
// context its users share: three KV sequences in one unified cache, each
// keeping the tokens of its last session so the next one can reuse them.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "runtimes/llama_threads.h"
#include "util/result.h"

struct llama_model;
struct llama_context;
struct llama_vocab;

namespace state { class LlamaBackend; }

namespace inference {

using Token = int32_t;  // a llama.cpp token id

// Gets the whole text generated so far; answers false to stop.
using OnText = std::function<bool(std::string_view text)>;

// A prompt as pieces. Markup is the prompt's own frame (chat-template turns,
// fixed instructions): control-token strings in it ("<|im_end|>",
// "<start_of_turn>") become control tokens. User text (source texts, chat
// messages) is always tokenised as plain text, so a user cannot close a turn
// or forge one by typing a marker. A plain string converts to all-markup.
class Prompt {
 public:
  struct Piece {
    std::string text;
    bool user;  // plain text: never control tokens
  };

  Prompt() = default;
  Prompt(std::string markup) { this->markup(markup); }  // NOLINT: implicit on purpose
  Prompt(const char* markup) { this->markup(markup); }  // NOLINT

  Prompt& markup(std::string_view s);
  Prompt& text(std::string_view s);

  std::string str() const;  // the whole prompt as one text
  size_t size() const;      // bytes
  const std::vector<Piece>& pieces() const { return pieces_; }

 private:
  std::vector<Piece> pieces_;
};

struct ChatMessage {
  std::string role;
  std::string content;
};

class Session;
struct SampleMode;

class LlamaInference {
 public:
  // Blocking and slow: run it on the blocking pool. Errors:
  // "load_from_file: {}" and "new_context: {}".
  static Result<std::shared_ptr<LlamaInference>> load_with_ctx(const std::string& path,
                                                               std::shared_ptr<state::LlamaBackend> backend,
                                                               uint32_t n_ctx);
  ~LlamaInference();
  LlamaInference(const LlamaInference&) = delete;
  LlamaInference& operator=(const LlamaInference&) = delete;

  // A session on sequence `seq` (above 2 is taken as 2); waits for the
  // context lock and keeps it until the session ends.
  Session session_on(unsigned seq);

  // One-shot generation from an empty cache (GGUF translation): temperature
  // 0.6, top-k 40, top-p 0.9, seed 42. Leaves the cache empty.
  Result<std::string> generate(const Prompt& prompt, uint32_t max_new, const std::atomic<bool>& cancel);

  // Session-based generations; each answers the generated text trimmed.
  Result<std::string> generate_chat(const Prompt& prompt, uint32_t max_tokens, const std::atomic<bool>& cancel,
                                    const OnText& on_text, float temperature);
  Result<std::string> generate_stream_on(unsigned seq, const Prompt& prompt, uint32_t max_tokens,
                                         const std::atomic<bool>& cancel, float temperature);
  Result<std::string> generate_stream_with(const Prompt& prompt, uint32_t max_tokens,
                                           const std::optional<std::string>& grammar,
                                           const std::atomic<bool>& cancel, const OnText& on_text,
                                           float temperature);

  // The chat rendered with the model's own template, the assistant's turn
  // opened. None without a template, with one llama.cpp does not know, or
  // with a NUL byte in a role or content. Message contents (the system text
  // included) are user text in the answer.
  std::optional<Prompt> chat_prompt(std::string_view system, const std::vector<ChatMessage>& messages) const;

  // Tokens of the prompt, no BOS added: "tokenize: {}" on failure.
  Result<std::vector<Token>> tokenize(const Prompt& prompt) const;

  // Whole seconds since the Unix epoch of the load, the last session opened
  // or one-shot generation started. Read without the context lock.
  uint64_t last_used() const { return last_use_.load(); }
  uint32_t n_ctx() const { return n_ctx_; }
  // Tokens decoded by sessions on sequence `seq` since the load: what a
  // reused prefix saves shows here.
  uint64_t tokens_fed(unsigned seq) const { return fed_[std::min(seq, 2u)].load(); }
  int32_t n_vocab() const;
  // The token's text with control tokens rendered (bytes; may be part of a
  // UTF-8 character).
  std::string piece(Token t) const;

  const llama_model* model() const { return model_; }
  const llama_vocab* vocab() const { return vocab_; }

 private:
  friend class Session;

  // The context and what its cache holds; touched only under ctx_lock_.
  struct CtxState {
    llama_context* ctx = nullptr;                     // owns the KV cache
    std::array<std::vector<Token>, 3> cached;         // tokens of sequence s, at positions 0, 1, 2, ...
  };

  LlamaInference() = default;
  void touch();
  // Tokens of the prompt: markup with control tokens parsed, user text plain.
  Result<std::vector<Token>> tokenize_prompt(const Prompt& prompt, bool add_special) const;
  Result<std::string> run_session(unsigned seq, const Prompt& prompt, uint32_t max_tokens,
                                  const SampleMode& mode, const std::atomic<bool>& cancel,
                                  const OnText& on_text);

  llama_model* model_ = nullptr;                       // weights, vocabulary, chat template
  std::shared_ptr<state::LlamaBackend> backend_;       // released after the model
  std::mutex ctx_lock_;                                // serialises every use of ctx_
  CtxState ctx_;
  std::atomic<uint64_t> last_use_{0};                  // unix seconds
  std::array<std::atomic<uint64_t>, 3> fed_{};         // see tokens_fed
  uint32_t n_ctx_ = 0;                                 // KV cells shared by the three sequences
  ThreadFit fit_;                                      // decode threads for the free cores; under ctx_lock_
  const llama_vocab* vocab_ = nullptr;                 // the model's vocabulary
  // Texts of the control tokens, for spotting them in user text.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, TextHash, std::equal_to<>> control_texts_;
  std::vector<size_t> control_lens_;                   // distinct lengths of those texts
  std::array<bool, 256> control_first_{};              // their first bytes

  bool has_control_text(std::string_view s) const;
};

}  // namespace inference

#include "runtimes/session.h"
