/*
 * Handles UTF-8 text for the rest of the program, with ICU behind case mapping, normalization and
 * character classes, and plain loops behind trimming, splitting and parsing. Functions that step
 * through characters keep a byte offset, and one malformed sequence counts as one character. What
 * returns a string_view returns part of its argument, so the caller's bytes must outlive it; what
 * builds a string through decoding turns malformed bytes into U+FFFD. Nothing here changes shared
 * state. Lengths go to ICU as int32_t, so a text must stay below 2 GiB.
 */
#include "util/text.h"

#include <algorithm>
#include <charconv>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace util {

namespace {

icu::UnicodeString from_utf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// A failure in ICU gives back the input bytes unchanged, so callers cannot tell it from text that
// was already normal. On success malformed bytes come out as U+FFFD. The instances belong to ICU
// and must not be deleted.
std::string normalize(std::string_view s, NormalForm form) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case NormalForm::NFC: n = icu::Normalizer2::getNFCInstance(err); break;
    case NormalForm::NFD: n = icu::Normalizer2::getNFDInstance(err); break;
    case NormalForm::NFKC: n = icu::Normalizer2::getNFKCInstance(err); break;
    case NormalForm::NFKD: n = icu::Normalizer2::getNFKDInstance(err); break;
  }
  if (U_FAILURE(err) || !n) return std::string(s);
  icu::UnicodeString out = n->normalize(from_utf8(s), err);
  if (U_FAILURE(err)) return std::string(s);
  return to_utf8(out);
}

// The root locale keeps the result the same on every machine: under a Turkish locale "I" would
// become a dotless i. The byte length may change, so offsets into the result do not fit the input;
// lower_mapped is for that.
std::string to_lower(std::string_view s) {
  auto u = from_utf8(s);
  u.toLower(icu::Locale::getRoot());
  return to_utf8(u);
}

// NFD splits an accented letter into its base and marks, so "é" becomes "e" plus U+0301 and the
// mark is dropped. Nothing is composed again afterwards, so Hangul syllables stay split into their
// jamo.
std::string without_marks(std::string_view s) {
  std::u32string out;
  for (char32_t c : decode_utf8(normalize(s, NormalForm::NFD))) {
    if (is_mark(c)) continue;
    // The stroke of đ is no combining mark and NFD leaves the letter whole, so it is mapped by
    // hand.
    out.push_back(c == U'đ' ? U'd' : c == U'Đ' ? U'D' : c);
  }
  return encode_utf8(out);
}

// Lowers one character at a time and notes, for each byte of the result, where its source
// character starts and ends. "İa" is 3 bytes and lowers to 4, as İ becomes "i" plus U+0307:
// from_start is 0,0,0,2 and from_end is 2,2,2,3. Without context a final Σ becomes σ, where
// to_lower on the whole word gives ς.
LowerMap lower_mapped(std::string_view s) {
  LowerMap l;
  l.orig_size = s.size();
  size_t pos = 0;
  while (pos < s.size()) {
    size_t n = std::max<size_t>(first_char_bytes(s.substr(pos)), 1);
    std::string low = to_lower(s.substr(pos, n));
    l.text += low;
    l.from_start.insert(l.from_start.end(), low.size(), pos);
    l.from_end.insert(l.from_end.end(), low.size(), pos + n);
    pos += n;
  }
  return l;
}

// The result can have more characters than the input: "ß" becomes "SS".
std::string to_upper(std::string_view s) {
  auto u = from_utf8(s);
  u.toUpper(icu::Locale::getRoot());
  return to_utf8(u);
}

std::string lossy_utf8(std::string_view s) {
  return valid_utf8(s) ? std::string(s) : encode_utf8(decode_utf8(s));
}

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count is enough room.
  out.reserve(s.size());
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves i forward even on a malformed sequence, which it reports as a negative c, so
    // the loop ends on any input.
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string encode_utf8(char32_t c) {
  char buf[4];
  int32_t i = 0;
  UBool err = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), i, 4, static_cast<UChar32>(c), err);
  // Surrogates and values above 0x10FFFF have no UTF-8 form; they become the bytes of U+FFFD.
  if (err) return "\xEF\xBF\xBD";
  return std::string(buf, static_cast<size_t>(i));
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) out += encode_utf8(c);
  return out;
}

// Agrees with decode_utf8(s).size() without building the string.
size_t char_count(std::string_view s) {
  size_t n = 0;
  int32_t i = 0, len = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    ++n;
  }
  return n;
}

// Cuts between characters only. With fewer than n characters the whole text comes back.
std::string_view first_chars(std::string_view s, size_t n) {
  int32_t i = 0, len = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  for (size_t k = 0; k < n && i < len; ++k) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    (void)c;
  }
  return s.substr(0, static_cast<size_t>(i));
}

size_t first_char_bytes(std::string_view s) {
  if (s.empty()) return 0;
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
  (void)c;
  return static_cast<size_t>(i);
}

// Gives the length that can be decoded now, leaving a cut-off last character for the next chunk.
// For "a" and the byte C3, the lead needs 2 bytes and 1 is there, so the answer is 1; with all
// three bytes of "€" in, it is the full size.
size_t utf8_complete_prefix(std::string_view s) {
  // Look back at most 3 bytes for a lead byte whose sequence is cut short.
  size_t n = s.size();
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    auto b = static_cast<unsigned char>(s[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte
    // A byte that can lead no sequence, such as FF, counts as complete, so it is passed on as
    // malformed and not held back for bytes that would never fit.
    size_t need = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    return back < need ? n - back : n;
  }
  return n;
}

bool valid_utf8(std::string_view s) {
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// Goes by the general category, so it is narrower than is_alphabetic, which also takes letter-like
// numbers such as "Ⅷ" and some marks.
bool is_letter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }
// Wider than digits: "½" and "Ⅷ" count too, so a true answer does not mean the character can be
// parsed.
bool is_number(char32_t c) {
  auto cat = u_charType(static_cast<UChar32>(c));
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}
bool is_mark(char32_t c) {
  auto cat = u_charType(static_cast<UChar32>(c));
  return cat == U_NON_SPACING_MARK || cat == U_ENCLOSING_MARK || cat == U_COMBINING_SPACING_MARK;
}
// Takes every mark, so a decomposed "é" is alphanumeric throughout; is_alphanumeric refuses its
// U+0301.
bool is_alnum(char32_t c) { return is_letter(c) || is_mark(c) || is_number(c); }
bool is_alphanumeric(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || is_number(c); }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
// Includes the no-break space U+00A0, which trim and the word splitters therefore treat as a
// space.
bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool is_upper(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }
// Punctuation categories only: "+" and "$" are symbols and answer to is_symbol.
bool is_punct(char32_t c) { return u_ispunct(static_cast<UChar32>(c)); }
bool is_symbol(char32_t c) {
  auto cat = u_charType(static_cast<UChar32>(c));
  return cat == U_MATH_SYMBOL || cat == U_CURRENCY_SYMBOL || cat == U_MODIFIER_SYMBOL || cat == U_OTHER_SYMBOL;
}
bool is_control(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR; }
bool is_emoji(char32_t c) {
  auto u = static_cast<UChar32>(c);
  // Digits, "#" and "*" are emoji components as well; the lower bound of 0x1F000 keeps them from
  // counting as emoji.
  return u_hasBinaryProperty(u, UCHAR_EXTENDED_PICTOGRAPHIC) || u_hasBinaryProperty(u, UCHAR_REGIONAL_INDICATOR) ||
         u_hasBinaryProperty(u, UCHAR_EMOJI_MODIFIER) || (u >= 0x1F000 && u_hasBinaryProperty(u, UCHAR_EMOJI_COMPONENT));
}

// Finds the first and last characters that are not white space, stepping by whole characters. For
// U+00A0, "a", space (4 bytes) begin is 2 and end is 3. A malformed byte counts as text and stops
// the trimming.
std::string_view trim(std::string_view s) {
  size_t begin = 0, end = s.size();
  {
    int32_t i = 0, n = static_cast<int32_t>(s.size());
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    while (i < n) {
      int32_t start = i;
      UChar32 c;
      U8_NEXT(p, i, n, c);
      if (c < 0 || !u_isUWhiteSpace(c)) {
        begin = static_cast<size_t>(start);
        break;
      }
      begin = static_cast<size_t>(i);
    }
    int32_t j = n;
    // Stopping at begin matters for text that is all white space: begin is then the size, this
    // loop does not run, and the result is empty.
    while (j > static_cast<int32_t>(begin)) {
      int32_t stop = j;
      UChar32 c;
      U8_PREV(p, 0, j, c);
      if (c < 0 || !u_isUWhiteSpace(c)) {
        end = static_cast<size_t>(stop);
        break;
      }
      end = static_cast<size_t>(j);
    }
  }
  return s.substr(begin, end - begin);
}

std::string_view trim_start(std::string_view s) {
  std::string_view t = trim(s);
  // The trimmed view points into s, so the pointer difference is the number of bytes cut at the
  // front.
  return t.empty() ? t : s.substr(static_cast<size_t>(t.data() - s.data()));
}

std::string_view trim_end(std::string_view s) {
  std::string_view t = trim(s);
  return t.empty() ? t : s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size());
}

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

namespace {
constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
}  // namespace

std::string_view trim_ascii(std::string_view s) { return trim_any(s, kAsciiSpace); }
std::string_view trim_ascii_start(std::string_view s) { return trim_any_start(s, kAsciiSpace); }
std::string_view trim_ascii_end(std::string_view s) { return trim_any_end(s, kAsciiSpace); }

// `bytes` is a set of single bytes, not a string to match. Keep it ASCII: a longer character in it
// would match byte by byte and could cut another character in half.
std::string_view trim_any(std::string_view s, std::string_view bytes) { return trim_any_end(trim_any_start(s, bytes), bytes); }

std::string_view trim_any_start(std::string_view s, std::string_view bytes) {
  size_t b = s.find_first_not_of(bytes);
  // The check is needed because substr throws when given npos as its start.
  return b == std::string_view::npos ? s.substr(s.size()) : s.substr(b);
}

std::string_view trim_any_end(std::string_view s, std::string_view bytes) {
  size_t e = s.find_last_not_of(bytes);
  return e == std::string_view::npos ? s.substr(0, 0) : s.substr(0, e + 1);
}

// Goes round until a full pass removes nothing, so nested affixes come off in whatever order they
// are listed: "**_a_**" with {"_", "**"} loses the stars in the first pass and the underscores in
// the second.
std::string_view strip_affixes(std::string_view s, std::initializer_list<std::string_view> affixes) {
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (auto a : affixes) {
      // An empty affix matches every text and would keep the loop going forever.
      if (a.empty()) continue;
      if (s.starts_with(a)) {
        s.remove_prefix(a.size());
        again = true;
      }
      if (s.ends_with(a)) {
        s.remove_suffix(a.size());
        again = true;
      }
    }
  }
  return s;
}

// Bytes from 0x80 up are left alone, so UTF-8 stays intact and the length is the same.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lo = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lo(static_cast<unsigned char>(a[i])) != lo(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  // from_chars takes no plus sign, so one is skipped here; "++5" and "-5" still fail.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses overflow as well as trailing bytes: "12a" parses 12 but ends before the end of the
  // text.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

size_t count_words(std::string_view s) {
  size_t n = 0;
  bool in_word = false;
  for (char32_t c : decode_utf8(s)) {
    bool space = is_space(c);
    // Counts a word at its first character, so runs of spaces and spaces at the ends add nothing.
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

// Works from left to right and does not search inserted text again: "aaa" with "aa" replaced by
// "b" gives "ba". An empty `from` would match without moving on, hence the early return.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = s.find(from, pos)) != std::string_view::npos; pos = at + from.size()) {
    out.append(s, pos, at - pos);
    out.append(to);
  }
  out.append(s, pos);
  return out;
}

namespace {
template <class S>
std::string join_parts(std::span<const S> parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}
}  // namespace

std::string join(std::span<const std::string> parts, std::string_view sep) { return join_parts(parts, sep); }
std::string join(std::span<const std::string_view> parts, std::string_view sep) { return join_parts(parts, sep); }

// A final line feed opens no further line, and a carriage return goes only when a line feed
// follows it: "a\r\n\nb\r" gives "a", "" and "b\r". Empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

// Unlike split_lines, keeps the empty line after a final line feed, gives one empty line for empty
// text, and drops a carriage return from the last line too.
std::vector<std::string_view> split_lines_all(std::string_view s) {
  std::vector<std::string_view> out = split(s, "\n");
  for (auto& line : out)
    if (line.ends_with('\r')) line.remove_suffix(1);
  return out;
}

// The last part holds the unsplit rest: "a:b:c" at ":" with max_parts 2 gives "a" and "b:c". There
// is always at least one part, even for max_parts 0, empty text or an empty separator.
std::vector<std::string_view> split(std::string_view s, std::string_view sep, size_t max_parts) {
  std::vector<std::string_view> out;
  while (!sep.empty() && out.size() + 1 < max_parts) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  out.push_back(s);
  return out;
}

// The words are views with their original bytes, malformed ones included; split_white_space gives
// copies in which those read as U+FFFD.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t n = std::max<size_t>(first_char_bytes(s.substr(i)), 1);
    auto cs = decode_utf8(s.substr(i, n));
    bool space = !cs.empty() && is_space(cs[0]);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // A word that runs to the end has no space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string> split_white_space(std::string_view s) {
  std::vector<std::string> out;
  std::u32string cur;
  for (char32_t c : util::decode_utf8(s)) {
    if (util::is_space(c)) {
      if (!cur.empty()) out.push_back(util::encode_utf8(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(util::encode_utf8(cur));
  return out;
}

}  // namespace util
