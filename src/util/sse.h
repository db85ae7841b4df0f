// Reading a server-sent-event stream as it arrives: bytes in, the payloads of
// its "data:" lines out. A line is read only once its line feed is in, so a
// character whose bytes arrive in two chunks stays whole.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"
#include "util/text.h"

namespace sse {

class DataLines {
 public:
  // A line longer than this is no event a writer sends: the stream is refused.
  static constexpr size_t kMaxLineBytes = size_t(4) << 20;

  // Appends a chunk and calls on_data(payload) for every complete line that
  // starts with "data:" (after trimming), with the rest trimmed. Invalid
  // UTF-8 in a line reads as U+FFFD. A last line without a line feed stays
  // buffered and is never read. Each byte is searched once, however the
  // stream is cut; past kMaxLineBytes without a line feed, the error.
  template <class F>
  Status feed(std::string_view chunk, F&& on_data) {
    size_t from = buf_.size();  // what is buffered holds no line feed
    buf_.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = buf_.find('\n', from)) != std::string::npos; start = from = nl + 1) {
      if (nl - start > kMaxLineBytes) return too_long();
      std::string_view raw = std::string_view(buf_).substr(start, nl - start);
      std::string fixed;
      if (!util::valid_utf8(raw)) {
        fixed = util::encode_utf8(util::decode_utf8(raw));
        raw = fixed;
      }
      std::string_view line = util::trim(raw);
      if (line.size() < 5 || !line.starts_with("data:")) continue;
      on_data(util::trim(line.substr(5)));
    }
    buf_.erase(0, start);
    if (buf_.size() > kMaxLineBytes) return too_long();
    return Ok();
  }

 private:
  Status too_long() {
    buf_.clear();
    return Err("a streamed line is longer than {} MiB", kMaxLineBytes >> 20);
  }
  std::string buf_;  // bytes after the last line feed seen
};

}  // namespace sse
