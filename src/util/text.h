// Unicode text helpers on ICU, for UTF-8 strings.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace util {

namespace detail {
template <class T>
inline constexpr bool owns_elements = false;
template <class C, class Tr, class A>
inline constexpr bool owns_elements<std::basic_string<C, Tr, A>> = true;
template <class T, class A>
inline constexpr bool owns_elements<std::vector<T, A>> = true;
}  // namespace detail

// A string or vector that dies at the end of the statement that made it.
template <class S>
concept Temporary = !std::is_lvalue_reference_v<S> && detail::owns_elements<std::remove_cv_t<S>>;

// Declared beside a helper that answers a view (string_view, span, pointer,
// vector of views) into its first argument: a temporary there no longer
// compiles, since the view would outlive it. The owner gets a name first.
// A template rather than a plain `name(std::string&&) = delete`, which
// would make `name("literal")` ambiguous.
#define UTIL_NO_VIEW_OF_TEMPORARY(name) \
  template <::util::Temporary S, class... Rest> \
  void name(S&&, Rest&&...) = delete

enum class NormalForm { NFC, NFD, NFKC, NFKD };

// Invalid UTF-8 is read as U+FFFD throughout.
std::string normalize(std::string_view s, NormalForm form);
std::string to_lower(std::string_view s);  // full Unicode lower case
std::string to_upper(std::string_view s);
// The text as typed without accents or tone marks: combining marks dropped
// and "đ" read as "d" ("tuần" → "tuan", "Đêm" → "Dem").
std::string without_marks(std::string_view s);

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
UTIL_NO_VIEW_OF_TEMPORARY(first_chars);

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

// White space removed at both ends, at the start or at the end (Unicode
// White_Space).
std::string_view trim(std::string_view s);
UTIL_NO_VIEW_OF_TEMPORARY(trim);
std::string_view trim_start(std::string_view s);
UTIL_NO_VIEW_OF_TEMPORARY(trim_start);
std::string_view trim_end(std::string_view s);
UTIL_NO_VIEW_OF_TEMPORARY(trim_end);

// The same for ASCII white space alone (" \t\n\v\f\r"), where a format
// defines its spaces so; other bytes, UTF-8 ones included, stay.
std::string_view trim_ascii(std::string_view s);
UTIL_NO_VIEW_OF_TEMPORARY(trim_ascii);
std::string_view trim_ascii_start(std::string_view s);
UTIL_NO_VIEW_OF_TEMPORARY(trim_ascii_start);
std::string_view trim_ascii_end(std::string_view s);
UTIL_NO_VIEW_OF_TEMPORARY(trim_ascii_end);

// A copy of trim's view, for a text that is itself a temporary.
std::string trimmed(std::string_view s);

// Bytes found in `bytes` removed at both ends, at the start or at the end.
std::string_view trim_any(std::string_view s, std::string_view bytes);
UTIL_NO_VIEW_OF_TEMPORARY(trim_any);
std::string_view trim_any_start(std::string_view s, std::string_view bytes);
UTIL_NO_VIEW_OF_TEMPORARY(trim_any_start);
std::string_view trim_any_end(std::string_view s, std::string_view bytes);
UTIL_NO_VIEW_OF_TEMPORARY(trim_any_end);

// Any of `affixes` removed from either end for as long as one is there
// (quotes of several scripts, say, each one or more characters).
std::string_view strip_affixes(std::string_view s, std::initializer_list<std::string_view> affixes);
UTIL_NO_VIEW_OF_TEMPORARY(strip_affixes);

// ASCII letters lower-cased, every other byte as it is (header names,
// file extensions, protocol words).
std::string ascii_lower(std::string_view s);

// Equal but for the case of ASCII letters.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// A decimal number with an optional leading "+"; none for anything else,
// other scripts' digits and overflow included.
std::optional<uint64_t> parse_u64(std::string_view s);

// Runs of characters between white space.
size_t count_words(std::string_view s);
// As copies, each malformed sequence as U+FFFD.
std::vector<std::string> split_white_space(std::string_view s);
// As views into `s`, bytes as they are.
std::vector<std::string_view> words(std::string_view s);
UTIL_NO_VIEW_OF_TEMPORARY(words);

// Every occurrence of `from` (left to right, not overlapping) replaced by
// `to`; an empty `from` changes nothing.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// The parts with `sep` between each two.
std::string join(std::span<const std::string> parts, std::string_view sep);
std::string join(std::span<const std::string_view> parts, std::string_view sep);

// Lines: "\n" ends a line, a "\r" before it goes, a final "\n" opens no
// new line.
std::vector<std::string_view> split_lines(std::string_view s);
UTIL_NO_VIEW_OF_TEMPORARY(split_lines);

// Every part between two "\n" (a text ending in "\n" ends in an empty
// line), each without a "\r" at its end: joined by "\n" they are the text
// again, carriage returns aside.
std::vector<std::string_view> split_lines_all(std::string_view s);
UTIL_NO_VIEW_OF_TEMPORARY(split_lines_all);

// The parts between each two `sep`, empty ones included: "a,,b" is three
// parts, "" is one. At most `max_parts`, the last holding the rest; an
// empty `sep` gives the whole text as one part.
std::vector<std::string_view> split(std::string_view s, std::string_view sep, size_t max_parts = SIZE_MAX);
UTIL_NO_VIEW_OF_TEMPORARY(split);

}  // namespace util
