/*
 * Each line is built whole in memory, then passed to one write loop on stderr; text is not escaped
 * here, so untrusted text needs escape_control first.
 */
#include "util/log.h"

#include <unistd.h>

#include <cerrno>

namespace util {

namespace {
void write_all(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest of the text, and callers are not told.
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

void log_raw(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  write_all(line);
}

void log_line(std::string_view tag, std::string_view text) {
  std::string line;
  // The 4 covers "[", "] " and the line feed.
  line.reserve(tag.size() + text.size() + 4);
  line.push_back('[');
  line.append(tag);
  line.append("] ");
  line.append(text);
  line.push_back('\n');
  write_all(line);
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so UTF-8 bytes from 0x80 up don't compare as negative and get escaped; ESC becomes
  // \x1b.
  for (unsigned char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace util
