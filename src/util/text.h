// Unicode text helpers on ICU, for UTF-8 strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

enum class NormalForm { NFC, NFD, NFKC, NFKD };

// Invalid UTF-8 is read as U+FFFD throughout.
std::string normalize(std::string_view s, NormalForm form);
std::string to_lower(std::string_view s);  // full Unicode lower case
std::string to_upper(std::string_view s);

std::u32string decode_utf8(std::string_view s);
std::string encode_utf8(char32_t c);
std::string encode_utf8(std::u32string_view s);
// Number of code points.
size_t char_count(std::string_view s);
// The longest prefix that does not end inside a multi-byte sequence: what
// can be shown of a stream of bytes so far.
size_t utf8_complete_prefix(std::string_view s);
// Bytes of the first character (a malformed sequence counts as the bytes
// the decoder skips for it); 0 for an empty text.
size_t first_char_bytes(std::string_view s);
bool valid_utf8(std::string_view s);
// The text itself when valid, else with each malformed sequence as U+FFFD.
std::string lossy_utf8(std::string_view s);
// The first `n` characters (all of `s` when it has fewer).
std::string_view first_chars(std::string_view s, size_t n);

// Lower-cased text that remembers, for each of its bytes, the character of
// the original it came from: offsets found in it map back even where
// lower-casing changes byte lengths ("İ" takes one byte more).
struct LowerMap {
  std::string text;                          // lower case, one character at a time
  std::vector<size_t> from_start, from_end;  // per byte of `text`: that character's bounds in the original
  size_t orig_size = 0;

  size_t to_orig_start(size_t i) const { return i < text.size() ? from_start[i] : orig_size; }
  size_t to_orig_end(size_t i) const { return i == 0 ? 0 : (i <= text.size() ? from_end[i - 1] : orig_size); }
};
LowerMap lower_mapped(std::string_view s);

// Code point classes (Unicode general categories).
bool is_letter(char32_t c);
bool is_number(char32_t c);  // N*
bool is_alnum(char32_t c);   // letters, marks and numbers, as \w without "_"
bool is_alphanumeric(char32_t c);  // the Alphabetic property or a number; combining accents are not
bool is_alphabetic(char32_t c);    // the Alphabetic property
bool is_mark(char32_t c);    // M* (combining marks)
bool is_space(char32_t c);   // White_Space
bool is_upper(char32_t c);   // the Uppercase property
bool is_punct(char32_t c);   // P*
bool is_symbol(char32_t c);  // S*
bool is_control(char32_t c); // Cc
// Emoji and pictographs (Extended_Pictographic, regional indicators, modifiers).
bool is_emoji(char32_t c);

// White space removed at both ends (Unicode White_Space).
std::string_view trim(std::string_view s);

// Equal but for the case of ASCII letters.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// A decimal number with an optional leading "+"; none for anything else,
// other scripts' digits and overflow included.
std::optional<uint64_t> parse_u64(std::string_view s);

// Runs of characters between white space.
size_t count_words(std::string_view s);
std::vector<std::string> split_white_space(std::string_view s);

// Every occurrence of `from` (left to right, not overlapping) replaced by
// `to`; an empty `from` changes nothing.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// The parts with `sep` between each two.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Lines: "\n" ends a line, a "\r" before it goes, a final "\n" opens no
// new line.
std::vector<std::string_view> split_lines(std::string_view s);

}  // namespace util
