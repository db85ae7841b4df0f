/*
 * Turns the log fragments llama.cpp hands to its callback into whole lines, and formats failures
 * and text for log messages. Fragments gather in a per-thread buffer; each finished line goes to
 * the log if it is a warning or worse, and an error line is also kept while an ErrorCapture lives
 * on that thread. Such a capture therefore sees only what is logged on its own thread between its
 * construction and the call to text().
 */
#include "runtimes/llama_glue.h"

#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <llama.h>

#include "util/log.h"
#include "util/text.h"

namespace inference::glue {

namespace {

struct ThreadLog {
  std::string line;                    // text of the message being assembled
  ggml_log_level level = GGML_LOG_LEVEL_INFO;
  bool capturing = false;              // an ErrorCapture is alive on this thread
  std::vector<std::string> errors;     // error lines seen while capturing
};
thread_local ThreadLog t_log;

// Captured errors stay raw, while the logged copy has its control characters escaped. Blank lines
// are dropped.
void emit(ggml_log_level level, std::string_view text) {
  std::string_view t = util::trim(text);
  if (t.empty()) return;
  if (level == GGML_LOG_LEVEL_ERROR && t_log.capturing) t_log.errors.emplace_back(t);
  if (level >= GGML_LOG_LEVEL_WARN) util::log_line("llama", util::escape_control(t));
}

void on_log(ggml_log_level level, const char* text, void*) {
  // A CONT fragment extends the current message and keeps its level. Any other level starts a new
  // message, so an unterminated line is emitted first, under its old level.
  if (level != GGML_LOG_LEVEL_CONT) {
    if (!t_log.line.empty()) emit(t_log.level, t_log.line);
    t_log.line.clear();
    t_log.level = level;
  }
  t_log.line += text ? text : "";
  size_t nl;
  while ((nl = t_log.line.find('\n')) != std::string::npos) {
    emit(t_log.level, std::string_view(t_log.line).substr(0, nl));
    t_log.line.erase(0, nl + 1);
  }
}

}  // namespace

void route_llama_log() {
  static std::once_flag once;
  std::call_once(once, [] { llama_log_set(on_log, nullptr); });
}

// The flag and list belong to the thread, not the object, so captures must not nest: an inner one
// would clear the outer's lines and stop its capturing.
ErrorCapture::ErrorCapture() {
  t_log.capturing = true;
  t_log.errors.clear();
}

ErrorCapture::~ErrorCapture() {
  t_log.capturing = false;
  t_log.errors.clear();
}

std::string ErrorCapture::text(std::string_view fallback) const {
  if (t_log.errors.empty()) return std::string(fallback);
  std::string out;
  for (const auto& e : t_log.errors) {
    if (!out.empty()) out += "; ";
    out += e;
  }
  return out;
}

std::string decode_reason(int rc) {
  switch (rc) {
    case 1: return "no KV cache slot for the batch (1)";
    case 2: return "aborted (2)";
    case -1: return "invalid input batch (-1)";
    default: return fmt::format("llama_decode failed ({})", rc);
  }
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0: out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
          else out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // A whole multi-byte character is kept; a stray byte is shown as \xNN.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (n > 1 && i + n <= s.size() && util::valid_utf8(s.substr(i, n))) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += fmt::format("\\x{:02X}", c);
      ++i;
    }
  }
  out += "\"";
  return out;
}

std::string_view utf8_head(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte cut off, in bounds because s is longer than max. While it is a
  // continuation byte the cut splits a character: for bytes 61 C3 A9 and max 2, n drops from 2 to
  // 1, leaving "a".
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace inference::glue
