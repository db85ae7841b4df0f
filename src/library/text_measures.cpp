/*
 * Measures text in several ways, from word counts and token estimates to code density and sentence
 * cuts. word_units and estimate_tokens both decode UTF-8 and walk the same white-space-delimited
 * words, but weigh their characters differently. The character classes overlap, so the order in
 * which they are tested matters. The counter made by token_counter uses a real tokenizer and falls
 * back to estimate_tokens when loading or encoding fails.
 */
#include "library/text_measures.h"

#include <unicode/uchar.h>

#include <mutex>

#include "tokenizer/tokenizer.h"
#include "util/text.h"

namespace library {

namespace {

bool is_thai(char32_t c) { return c >= 0x0E00 && c <= 0x0E7F; }

template <class F>
void for_each_word(std::u32string_view s, F f) {
  // Each word handed to `f` is a view into `s`, so it must not outlive that string.
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && util::is_space(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && !util::is_space(s[i])) ++i;
    if (i > b) f(s.substr(b, i - b));
  }
}

float units_of(std::u32string_view w) {
  size_t c = 0, t = 0;
  bool alnum = false;
  for (char32_t ch : w) {
    // CJK and Thai go first because their letters are alphabetic too and would otherwise count as
    // alnum.
    if (is_cjk(ch)) ++c;
    else if (is_thai(ch)) ++t;
    else if (is_alnum_char(ch)) alnum = true;
  }
  if (c == 0 && t == 0) return 1.0f;
  // A mixed word adds one unit for its whole alphanumeric part: three Latin letters and two
  // ideographs give 1 + 2 * 0.6 = 2.2.
  return (alnum ? 1.0f : 0.0f) + 0.25f * static_cast<float>(t) + 0.6f * static_cast<float>(c);
}

}  // namespace

bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF66 && c <= 0xFF9F);
}

bool is_alnum_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  if (c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  if (c >= 0xB2 && u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE) return true;
  return false;
}

float word_units(std::string_view text) {
  std::u32string s = util::decode_utf8(text);
  float sum = 0;
  for_each_word(s, [&](std::u32string_view w) { sum += units_of(w); });
  return sum;
}

uint64_t estimate_tokens(std::string_view text) {
  std::u32string s = util::decode_utf8(text);
  uint64_t n = 2;
  for_each_word(s, [&](std::u32string_view w) {
    uint64_t cjk = 0, other = 0, alnum = 0;
    for (char32_t c : w) {
      if (is_cjk(c)) ++cjk;
      else if (is_alnum_char(c)) ++alnum;
      else ++other;
    }
    // Integer division makes letters free up to four per word. "hello, world" gives 2 + (1 + 1 +
    // 1) + (1 + 1) = 7.
    n += 1 + cjk + other + alnum / 5;
  });
  return n;
}

uint64_t approx_tokens(std::string_view text) {
  uint64_t cjk = 0, other = 0;
  for (char32_t c : util::decode_utf8(text)) (is_cjk(c) ? cjk : other)++;
  // Spaces count as `other` here. 35 Latin characters give 70 / 7 + 1 = 11, and an empty text
  // gives 1.
  return cjk + 2 * other / 7 + 1;
}

float code_ratio(std::string_view text) {
  static constexpr std::string_view kCode = "`{}()[]<>=;_/\\|#*$";
  size_t n = 0;
  for (char c : text) n += kCode.find(c) != std::string_view::npos;
  // The added 1 keeps the divisor above zero for a text without words.
  return static_cast<float>(n) / (word_units(text) + 1.0f);
}

std::vector<std::string> split_sentences(std::string_view text) {
  std::vector<std::string> out;
  auto push = [&](std::string_view s) {
    auto t = util::trim(s);
    if (!t.empty()) out.emplace_back(t);
  };
  size_t start = 0, i = 0;
  while (i < text.size()) {
    size_t len = std::max<size_t>(util::first_char_bytes(text.substr(i)), 1);
    std::string_view ch = text.substr(i, len);
    size_t next = i + len;
    // Full-width marks end a sentence whatever follows, while ASCII marks need white space or the
    // end of the text, so "3.5" stays whole.
    bool end = ch == "。" || ch == "！" || ch == "？";
    if (!end && (ch == "." || ch == "!" || ch == "?")) {
      if (next >= text.size()) {
        end = true;
      } else {
        std::u32string n = util::decode_utf8(text.substr(next, util::first_char_bytes(text.substr(next))));
        end = !n.empty() && util::is_space(n[0]);
      }
    }
    if (end) {
      push(text.substr(start, next - start));
      start = next;
    }
    i = next;
  }
  push(text.substr(start));
  return out;
}

TokenCounter token_counter(const std::filesystem::path& model_dir) {
  static std::mutex mu;
  static std::optional<std::pair<std::filesystem::path, std::shared_ptr<tokenizer::Tokenizer>>> cache;
  std::lock_guard lock(mu);
  // Only the last folder's tokenizer is kept, and a failed load leaves the cache empty, so the
  // next call tries again.
  if (!cache || cache->first != model_dir) {
    auto tok = tokenizer::Tokenizer::from_file(model_dir / "tokenizer.json");
    if (!tok) {
      cache.reset();
      return [](std::string_view t) { return estimate_tokens(t); };
    }
    cache.emplace(model_dir, std::make_shared<tokenizer::Tokenizer>(std::move(*tok)));
  }
  std::shared_ptr<tokenizer::Tokenizer> shared = cache->second;
  // The counter holds its own reference, so it keeps working after the cache moves on to another
  // folder.
  return [shared](std::string_view t) -> uint64_t {
    auto enc = shared->encode(t, true);
    return enc ? enc->ids.size() : estimate_tokens(t);
  };
}

}  // namespace library
