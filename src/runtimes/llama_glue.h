// Small pieces shared by the model runtime and its sessions: llama.cpp's log
// routed into ours, readable decode failures, debug quoting for log lines,
// an owned batch.
#pragma once

#include <llama.h>

#include <string>
#include <string_view>

namespace inference::glue {

// A llama batch of one sequence id per token, freed with its owner.
struct Batch {
  const int32_t cap;
  llama_batch b;
  explicit Batch(int32_t n) : cap(n), b(llama_batch_init(n, 0, 1)) { b.n_tokens = 0; }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { llama_batch_free(b); }
  // False when the batch is full.
  bool add(llama_token t, llama_pos pos, llama_seq_id seq, bool logits) {
    if (b.n_tokens >= cap) return false;
    int32_t i = b.n_tokens++;
    b.token[i] = t;
    b.pos[i] = pos;
    b.n_seq_id[i] = 1;
    b.seq_id[i][0] = seq;
    b.logits[i] = logits;
    return true;
  }
};

// Routes llama.cpp and ggml messages: warnings and errors become "[llama] …"
// lines, the chatter of loading is dropped. Idempotent.
void route_llama_log();

// Collects the error lines llama.cpp logs on this thread while alive, for
// failures the C API reports only as a null result (a rejected grammar).
class ErrorCapture {
 public:
  ErrorCapture();
  ~ErrorCapture();
  // The lines joined by "; ", or `fallback` when there were none.
  std::string text(std::string_view fallback) const;
};

// The reason for a non-zero llama_decode answer.
std::string decode_reason(int rc);

// The text in double quotes with quotes, backslashes and control characters
// escaped (and bytes that are not UTF-8 as \xNN).
std::string debug_quote(std::string_view s);

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view utf8_head(std::string_view s, size_t max);

}  // namespace inference::glue
