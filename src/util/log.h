// One line on stderr per event: "[tag] text".
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace util {

// Writes "[tag] text\n" to stderr in one write, so lines from threads never mix.
void log_line(std::string_view tag, std::string_view text);

// Writes the text and a line feed to stderr as it is (for lines whose form is fixed).
void log_raw(std::string_view text);

// Control characters (and DEL) as visible escapes, so text from callers
// cannot forge log lines or terminal sequences.
std::string escape_control(std::string_view text);

template <class... A>
void log(std::string_view tag, fmt::format_string<A...> f, A&&... a) {
  log_line(tag, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace util
