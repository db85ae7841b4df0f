// Reading a server-sent-event stream as it arrives: bytes in, the payloads of
// its "data:" lines out. A line is read only once its line feed is in, so a
// character whose bytes arrive in two chunks stays whole.
#pragma once

#include <string>
#include <string_view>

#include "util/text.h"

namespace sse {

class DataLines {
 public:
  // Appends a chunk and calls on_data(payload) for every complete line that
  // starts with "data:" (after trimming), with the rest trimmed. Invalid
  // UTF-8 in a line reads as U+FFFD. A last line without a line feed stays
  // buffered and is never read.
  template <class F>
  void feed(std::string_view chunk, F&& on_data) {
    buf_.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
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
  }

 private:
  std::string buf_;  // bytes after the last line feed seen
};

}  // namespace sse
