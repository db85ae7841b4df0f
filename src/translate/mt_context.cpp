/*
 * Picks the earlier translation pairs that accompany a new text. context_pairs starts from the
 * base pairs and, if the text is long enough, adds what select_context chooses, skipping sources
 * already listed. select_context takes the newest two and ranks older ones by the words key_words
 * finds in both texts.
 */
#include "translate/mt_context.h"

#include <algorithm>
#include <array>

#include "util/text.h"

namespace mt_context {

namespace {

// Compared before the trailing "s" is removed, so "thing" and "things" both need an entry.
constexpr std::array<std::string_view, 41> kStopWords{
    "that",  "this",  "with",  "have",   "from",    "they",   "would", "there", "their", "what",  "about",
    "which", "when",  "were",  "been",   "then",    "than",   "them",  "into",  "just",  "like",  "your",
    "will",  "some",  "could", "should", "because", "really", "know",  "going", "thing", "things", "very",
    "also",  "here",  "những", "người",  "chúng",   "được",   "không", "nhưng"};

bool is_stop_word(std::string_view w) { return std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end(); }

size_t word_count(std::u32string_view s) {
  size_t n = 0;
  bool in_word = false;
  for (char32_t c : s) {
    bool space = util::is_space(c);
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

}  // namespace

std::unordered_set<std::string> key_words(std::string_view text) {
  std::unordered_set<std::string> out;
  std::u32string chars = util::decode_utf8(text);
  auto take = [&](std::u32string_view piece) {
    if (piece.empty()) return;
    std::string w = util::to_lower(util::encode_utf8(piece));
    // Length is tested before the "s" is stripped, in characters rather than bytes: "cats" passes
    // with four and is stored as "cat".
    if (util::char_count(w) < 4 || is_stop_word(w)) return;
    while (!w.empty() && w.back() == 's') w.pop_back();
    out.insert(std::move(w));
  };
  // Words are runs of letters and numerals; a combining accent of
  // decomposed text is neither, so it splits the word there.
  size_t start = 0;
  // Runs one step past the end so that a word reaching the end of the text is taken too.
  for (size_t i = 0; i <= chars.size(); ++i) {
    if (i == chars.size() || !util::is_alphanumeric(chars[i])) {
      take(std::u32string_view(chars).substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// With six pairs, 4 and 5 are always taken and 0 to 3 compete. If 3 scores best and 1 next, the
// result is 4, 5, 1, 3: recent pairs first, then the older ones.
std::vector<Pair> select_context(std::string_view text, const std::vector<Pair>& history) {
  size_t n = history.size();
  size_t recent = std::min<size_t>(n, 2);
  size_t older = n - recent;

  std::vector<std::pair<size_t, size_t>> scored;  // (score, index)
  if (older > 0) {
    auto words = key_words(text);
    for (size_t i = 0; i < older; ++i) {
      size_t score = 0;
      // Both sides are sets, so a shared word adds 1 however often it occurs.
      for (const auto& w : key_words(history[i].first)) score += words.count(w);
      if (score > 0) scored.emplace_back(score, i);
    }
  }
  // Best score first; among equals the later pair.
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second > b.second;
  });
  if (scored.size() > 2) scored.resize(2);
  std::vector<size_t> taken;
  for (const auto& s : scored) taken.push_back(s.second);
  // Back from score order to document order.
  std::sort(taken.begin(), taken.end());

  std::vector<Pair> out;
  for (size_t i = older; i < n; ++i) out.push_back(history[i]);
  for (size_t i : taken) out.push_back(history[i]);
  return out;
}

std::optional<std::vector<Pair>> context_pairs(std::string_view text, const std::vector<Pair>& base,
                                               const std::vector<Pair>& history) {
  std::u32string chars = util::decode_utf8(text);
  size_t words = word_count(chars);
  bool use_history = !history.empty() && (words > 3 || chars.size() >= 12);
  std::vector<Pair> out = base;
  if (use_history) {
    for (auto& p : select_context(text, history)) {
      // The first pair with a given source wins, so a base pair takes precedence over a history
      // pair.
      bool seen = std::any_of(out.begin(), out.end(), [&](const Pair& q) { return q.first == p.first; });
      if (!seen) out.push_back(std::move(p));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace mt_context
