// Cheap text tests behind the chat's language choices: which language a
// message is in, whether it looks like a given one, and whether it may say
// something about the user. No model is asked.
#include <algorithm>
#include <array>
#include <span>

#include "assistant/buddy.h"
#include "assistant/buddy_jobs.h"
#include "knowledge/recall.h"
#include "util/text.h"

namespace buddy {

namespace {

// Lower case only, since has_vietnamese_letters lowers the text first. Accented letters missing
// here, such as "é" or "à", don't count, so "café" is not taken for Vietnamese.
constexpr std::u32string_view kVietLetters =
    U"ăâđêôơưạảấầẩẫậắằẳẵặẹẻẽếềểễệỉịọỏốồổỗộớờởỡợụủứừửữựỳỵỷỹ";

// The spaces make these match whole words only; may_tell_about_self pads the text to suit.
constexpr std::array<std::string_view, 22> kSelfMarkers = {
    " tôi ", " mình ", " tớ ", " em ", " tao ", " công ty ", " sếp ", " nhóm ", " phòng ", " vợ ", " chồng ",
    " con tôi ", " i ", " i'm ", " i've ", " i'd ", " my ", " me ", " we ", " our ", " us ", " call me "};

bool any_in(std::u32string_view s, char32_t lo, char32_t hi) {
  return std::ranges::any_of(s, [&](char32_t c) { return c >= lo && c <= hi; });
}

}  // namespace

bool has_vietnamese_letters(std::string_view text) {
  for (char32_t c : util::decode_utf8(util::to_lower(text)))
    if (c >= 0x80 && kVietLetters.find(c) != std::u32string_view::npos) return true;
  return false;
}

bool looks_like(std::string_view text, std::string_view language) {
  bool viet = has_vietnamese_letters(text);
  size_t words = util::count_words(text);
  if (language == "Vietnamese") return viet;
  // These four share one test and are not told apart: at least three words, no Vietnamese letters,
  // and mostly unaccented letters.
  if (language == "English" || language == "Spanish" || language == "French" || language == "German") {
    if (text.empty() || viet || words < 3) return false;
    size_t ascii = 0, alpha = 0;
    for (char32_t c : util::decode_utf8(text)) {
      if (!util::is_alphabetic(c)) continue;
      ++alpha;
      if (c < 0x80) ++ascii;
    }
    // More than half of the letters must be ASCII. "Où est la gare" has 10 of 11 and passes; text
    // without letters gives 0 > 0 and fails.
    return 2 * ascii > alpha;
  }
  return !viet && words > 1;
}

std::optional<std::string> message_language(std::string_view text) {
  if (looks_like(text, "Vietnamese")) return "Vietnamese";
  std::u32string s = util::decode_utf8(text);
  // Must come before the Chinese test: Japanese mixes kana with characters from that same range,
  // so "日本語です" has to be caught by its kana.
  if (any_in(s, 0x3040, 0x30FF)) return "Japanese";
  if (any_in(s, 0xAC00, 0xD7AF)) return "Korean";
  if (any_in(s, 0x4E00, 0x9FFF)) return "Chinese";
  if (any_in(s, 0x0E00, 0x0E7F)) return "Thai";
  if (looks_like(text, "English")) return "English";
  // Reached by short texts such as "ok thanks", whose two words are too few for the English test;
  // chat_lang then uses the configured language.
  return std::nullopt;
}

std::string notes_lang(const BuddyConfig& cfg) {
  return util::trim(cfg.reply_lang).empty() ? cfg.native_lang : cfg.reply_lang;
}

std::string chat_lang(const BuddyConfig& cfg, std::string_view text) {
  // The language of the message wins over the configured one.
  if (auto l = message_language(text)) return *l;
  return notes_lang(cfg);
}

std::optional<std::string> reply_language(const BuddyConfig& cfg, std::string_view text) {
  if (cfg.mode == "correct" || cfg.mode == "translate") return std::nullopt;
  return chat_lang(cfg, text);
}

bool may_tell_about_self(std::string_view text) {
  if (util::count_words(text) < 3) return false;
  std::u32string padded = U" ";
  for (char32_t c : util::decode_utf8(util::to_lower(text)))
    padded.push_back(util::is_alphanumeric(c) || c == U'\'' ? c : U' ');
  padded.push_back(U' ');
  std::string s = util::encode_utf8(padded);
  return std::ranges::any_of(kSelfMarkers, [&](std::string_view m) { return s.find(m) != std::string::npos; });
}

std::vector<std::string> content_words(std::string_view text, size_t min_chars, std::span<const std::string_view> stop) {
  std::vector<std::string> out;
  std::u32string word;
  auto flush = [&] {
    // The word is held as code points, so min_chars counts characters and not bytes.
    if (word.size() >= min_chars) {
      std::string w = util::encode_utf8(word);
      if (std::ranges::find(stop, w) == stop.end()) out.push_back(std::move(w));
    }
    word.clear();
  };
  for (char32_t c : util::decode_utf8(util::to_lower(text))) {
    if (util::is_alphanumeric(c)) word.push_back(c);
    else flush();
  }
  // Takes the last word, which has no separator after it when the text ends in a letter.
  flush();
  return out;
}

// The order matters: the position in this list is the number that the model sees and names in
// "update <n>".
std::vector<std::pair<std::string, std::string>> known_for(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& m : knowledge::core_memories()) out.emplace_back(std::move(m.id), std::move(m.text));
  for (auto& m : knowledge::recall_memories(text, 8)) out.emplace_back(std::move(m.id), std::move(m.text));
  return out;
}

}  // namespace buddy
