// Older chat messages folded into short factual notes: the model proposes
// facts per user message, only those traced to the user's words are kept,
// and the merged notes stay short, keeping the ones with numbers or names.
#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include <fmt/ranges.h>

#include "assistant/buddy_jobs.h"
#include "assistant/buddy_summary.h"
#include "util/log.h"
#include "util/tasks.h"
#include "util/text.h"

namespace buddy {

namespace {

// Turns older messages into a short bulleted list of facts. summarize has the model or the server
// write facts per user message, parse_summary drops those it can't trace to the user's words, and
// merge_notes adds the rest to the old summary within the size limits. The prompt and the text
// used for checking both leave out the assistant's messages, so a fact is measured against the
// same words the model was shown. CHAT_GEN is read at the start and compared again once the answer
// is there; a newer turn makes the result an error instead of notes.
constexpr size_t kMaxFacts = 8;
constexpr size_t kMaxFactChars = 200;
constexpr size_t kMaxNotes = 16;
constexpr size_t kMaxNoteChars = 1600;

constexpr std::array<std::string_view, 20> kStopWords = {"a",   "is",   "an",   "of",  "to",  "in",   "là",
                                                         "và",  "có",   "the",  "are", "and", "tôi",  "user",
                                                         "mình", "bạn", "của", "dùng", "được", "người"};
// Compared with the start of the lowercased fact. The space in "how " keeps a fact that begins
// with "however" from being dropped.
constexpr std::array<std::string_view, 23> kRequestPrefixes = {
    "viết", "dịch", "cho tôi", "cho em", "cho mình", "gợi ý", "giúp", "giải thích", "tóm tắt", "hãy", "làm sao", "yêu cầu",
    "user asked", "user wants", "write", "translate", "rewrite", "suggest", "explain", "help", "can you", "please", "how "};
// Compared as whole words with the first three of a fact, which catches requests such as "khách
// nhờ viết" that no prefix above covers.
constexpr std::array<std::string_view, 11> kRequestVerbs = {"sửa",  "gợi",     "write",   "viết",    "dịch",     "soạn",
                                                            "rewrite", "suggest", "explain", "rephrase", "translate"};

// The facts, the source and the keys of notes all pass through here, so they are compared on equal
// terms.
std::vector<std::string> summary_words(std::string_view text) { return content_words(text, 1, kStopWords); }

// A letter counts as upper case if lowercasing changes it, so digits and letters without case do
// not.
bool is_upper(char32_t c) {
  std::string s = util::encode_utf8(c);
  return util::is_letter(c) && util::to_lower(s) != s;
}

bool has_digit(std::string_view s) { return std::ranges::any_of(s, [](char c) { return c >= '0' && c <= '9'; }); }

// Works on code points, since Vietnamese letters take several bytes and must not be cut. "(viết),"
// gives "viết", and a word of punctuation alone gives an empty string.
std::string strip_non_alnum(std::string_view w) {
  std::u32string s = util::decode_utf8(w);
  size_t b = 0, e = s.size();
  while (b < e && !util::is_alphanumeric(s[b])) ++b;
  while (e > b && !util::is_alphanumeric(s[e - 1])) --e;
  return util::encode_utf8(std::u32string_view(s).substr(b, e - b));
}

// Reads two forms: a bulleted line is one candidate, and a numbered line is split at semicolons,
// so "2: a; b" gives " a" and " b". Other lines are ignored. The pieces are not trimmed;
// parse_summary does that.
std::vector<std::string> candidates(std::string_view answer) {
  std::vector<std::string> out;
  for (std::string_view raw : util::split_lines(answer)) {
    std::string_view line = util::trim(raw);
    bool bullet = false;
    for (std::string_view b : {"*", "•", "-"})
      if (line.starts_with(b)) {
        out.emplace_back(line.substr(b.size()));
        bullet = true;
        break;
      }
    if (bullet) continue;
    auto at = line.find_first_of(".:");
    if (at == std::string_view::npos || at == 0) continue;
    std::string_view num = util::trim(line.substr(0, at));
    // Only digits may stand before the mark, so a line such as "Note: ..." is not taken for an
    // answer.
    if (num.empty() || !std::ranges::all_of(num, [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::string_view rest = line.substr(at + 1);
    size_t start = 0;
    while (true) {
      auto semi = rest.find(';', start);
      out.emplace_back(rest.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
  }
  return out;
}

// A note without digits or a capitalised word after its first one.
bool plain_note(std::string_view note) {
  if (has_digit(note)) return false;
  auto words = util::split_white_space(note);
  // Starts at the second word, as the first is often capitalised just for opening the sentence.
  for (size_t i = 1; i < words.size(); ++i)
    if (is_upper(util::decode_utf8(words[i])[0])) return false;
  return true;
}

}  // namespace

// The numbers count user messages only, without gaps. The answer form asked for here is the one
// candidates reads, so the two must change together.
std::pair<std::string, std::vector<ChatMsg>> summary_messages(const std::vector<ChatMsg>& messages,
                                                               std::string_view notes_language) {
  std::vector<std::string> lines;
  for (const auto& m : messages) {
    if (m.assistant()) continue;
    // Line breaks become spaces so that each message stays on its own numbered line.
    lines.push_back(fmt::format("{}. \"{}\"", lines.size() + 1, util::replace_all(util::trim(m.content), "\n", " ")));
  }
  std::string user = fmt::format(
      "The user's messages, in order:\n"
      "{}\n"
      "\n"
      "For each message, write the facts it states that may matter later (names, numbers, dates, amounts, places, "
      "products, customers, decisions, things to do), as short statements in {} that make sense alone (say who "
      "\"they\" are, from the earlier messages). A question or a request (write, translate, rephrase, suggest, "
      "explain) has no fact unless the user gives one inside it. Greetings, small talk and feelings: NONE.\n"
      "One line per message:\n"
      "<number>: <fact>; <fact>\n"
      "or\n"
      "<number>: NONE\n"
      "Example:\n"
      "1. \"Khách ABC muốn 30 bộ bàn ghế.\" 2. \"Họ cần giao trước tháng 3.\" 3. \"Còn cách nào khác không?\" 4. \"Bên "
      "mình giao trong 5 ngày, viết giúp câu báo khách nhé.\" 5. \"Hôm nay mệt quá.\"\n"
      "1: Khách ABC muốn 30 bộ bàn ghế.\n"
      "2: Khách ABC cần giao trước tháng 3.\n"
      "3: NONE\n"
      "4: Công ty giao hàng trong 5 ngày.\n"
      "5: NONE",
      fmt::join(lines, "\n"), notes_language);
  return {"You take notes of the facts in part of a chat, so the assistant can recall them later.",
          {ChatMsg{"user", std::move(user)}}};
}

std::string source_text(const std::vector<ChatMsg>& messages) {
  std::vector<std::string_view> parts;
  for (const auto& m : messages)
    if (!m.assistant()) parts.push_back(m.content);
  return fmt::format("{}", fmt::join(parts, "\n"));
}

// Keeps a fact only if it has at least two words, is short enough, is no question or request, and
// rests on the source in its numbers and in most of its words.
std::vector<std::string> parse_summary(std::string_view answer, std::string_view source) {
  auto src_list = summary_words(source);
  std::set<std::string> src_words(src_list.begin(), src_list.end());
  std::set<std::pair<std::string, std::string>> src_pairs;
  // Neighbouring words are paired from the list, because the set has lost their order.
  for (size_t i = 1; i < src_list.size(); ++i) src_pairs.emplace(src_list[i - 1], src_list[i]);

  std::vector<std::string> facts;
  for (const auto& cand : candidates(answer)) {
    std::string fact(util::trim(cand));
    while (fact.starts_with('*')) fact.erase(0, 1);
    while (fact.ends_with('*')) fact.pop_back();
    fact = std::string(util::trim(fact));
    std::string lower = util::to_lower(fact);
    if (fact.empty() || lower == "none") continue;
    auto words = summary_words(fact);
    if (words.size() < 2) continue;
    if (util::char_count(fact) > kMaxFactChars) continue;
    if (lower.ends_with('?') ||
        std::ranges::any_of(kRequestPrefixes, [&](std::string_view p) { return lower.starts_with(p); }))
      continue;
    auto first_words = util::split_white_space(lower);
    if (first_words.size() > 3) first_words.resize(3);
    if (std::ranges::any_of(first_words, [](const std::string& w) {
          return std::ranges::find(kRequestVerbs, strip_non_alnum(w)) != kRequestVerbs.end();
        }))
      continue;
    // A word with a digit must occur in the source next to the same neighbour. From "30 bộ bàn",
    // the fact "30 bộ" passes, "50 bộ" fails on the number, and "30 ghế" fails on the pair.
    bool numbers_ok = true;
    for (size_t i = 0; i < words.size() && numbers_ok; ++i) {
      if (!has_digit(words[i])) continue;
      bool paired = (i > 0 && src_pairs.contains({words[i - 1], words[i]})) ||
                    (i + 1 < words.size() && src_pairs.contains({words[i], words[i + 1]}));
      numbers_ok = src_words.contains(words[i]) && paired;
    }
    if (!numbers_ok) continue;
    size_t hits = std::ranges::count_if(words, [&](const std::string& w) { return src_words.contains(w); });
    // At least 60% of the words must come from the source, in whole numbers to avoid rounding: of
    // 5 words 3 are enough (30 against 30), of 4 words 3 are needed (20 is under 24).
    if (10 * hits < 6 * words.size()) continue;
    // Once the list is full, later facts are passed over, so the earliest in the answer win.
    if (facts.size() < kMaxFacts) facts.push_back(std::move(fact));
  }
  return facts;
}

// Old notes come first and new facts after them, which keeps the "oldest first" order that
// with_summary promises the model.
std::string merge_notes(std::string_view old_summary, const std::vector<std::string>& facts) {
  std::vector<std::string> notes;
  for (std::string_view line : util::split_lines(old_summary)) {
    while (!line.empty() && (line[0] == '-' || line[0] == ' ')) line.remove_prefix(1);
    line = util::trim(line);
    if (!line.empty()) notes.emplace_back(line);
  }
  // Two notes with the same summary words in the same order count as one, whatever their
  // punctuation.
  auto key = [](std::string_view s) { return fmt::format("{}", fmt::join(summary_words(s), " ")); };
  std::set<std::string> keys;
  for (const auto& n : notes) keys.insert(key(n));
  // The set grows as facts are added, so a fact repeated within the new list is dropped too.
  for (const auto& f : facts)
    if (keys.insert(key(f)).second) notes.push_back(f);
  auto size = [&] {
    size_t total = 0;
    // The 3 stands for "- " and the line break that each note gets in the result.
    for (const auto& n : notes) total += util::char_count(n) + 3;
    return total;
  };
  while (notes.size() > kMaxNotes || size() > kMaxNoteChars) {
    // The oldest plain note goes first; if every note has a number or a name, the oldest of all
    // goes. Each round removes one, so the loop ends.
    auto it = std::ranges::find_if(notes, [](const std::string& n) { return plain_note(n); });
    notes.erase(it == notes.end() ? notes.begin() : it);
  }
  std::vector<std::string> lines;
  for (const auto& n : notes) lines.push_back("- " + n);
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// If no fact passes the checks, the result is the old summary's notes, still held to the limits.
Result<std::string> summarize(const ModelSlot& slot, std::string_view summary, const std::vector<ChatMsg>& messages,
                              const BuddyConfig& cfg) {
  // Read before the slow work, so that any turn starting during it is noticed.
  uint64_t gen = CHAT_GEN.load();
  auto [system, prompt] = summary_messages(messages, notes_lang(cfg));
  std::string answer;
  if (cfg.backend == "server") {
    answer = TRY(server_chat(system, prompt, cfg));
  } else {
    answer = TRY(util::run_blocking([&]() -> Result<std::string> {
      auto g = TRY(slot.lock());
      proofread_cancel()->store(false);  // before the check, as for the after-reply job
      if (CHAT_GEN.load() != gen) return Err("superseded");
      if (g.empty()) return Err("The Vazode assistant's model is not loaded");
      // The same 220 is the room set aside for the answer here and its limit in the call below.
      inference::Prompt p = TRY(render_fitted(*g, system, prompt, 220));
      auto start = std::chrono::steady_clock::now();
      std::string out = TRY(g->generate_stream_on(2, p, 220, *proofread_cancel(), 0.1f));
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      util::log("vazode", "noted the older part of the chat in {:.1f} s", secs);
      return out;
    }));
  }
  // The server path has no earlier check, and on the local path a turn may have begun during
  // generation.
  if (CHAT_GEN.load() != gen) return Err("superseded");
  return merge_notes(summary, parse_summary(answer, source_text(messages)));
}

}  // namespace buddy
