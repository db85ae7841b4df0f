// Small pieces shared by the model runtime and its sessions: llama.cpp's log
// routed into ours, readable decode failures, debug quoting for log lines.
#pragma once

#include <string>
#include <string_view>

namespace inference::glue {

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
