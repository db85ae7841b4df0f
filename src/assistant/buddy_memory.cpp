// Facts about the user: explicit "remember that …" requests, the memories
// recalled for a message, and the facts a model picks from a message,
// kept only when they can be traced to the user's own words.
#include <algorithm>
#include <array>
#include <span>

#include <fmt/ranges.h>

#include "assistant/buddy.h"
#include "assistant/buddy_jobs.h"
#include "knowledge/recall.h"
#include "util/text.h"

namespace buddy {

namespace {

// Lower case, as they are sought in the lowered text. Their order is free, because
// remember_request compares position and length itself.
constexpr std::array<std::string_view, 13> kRememberPhrases = {
    "hãy nhớ rằng", "hãy nhớ là",    "hãy nhớ",       "nhớ giúp mình", "nhớ giúp tôi",   "ghi nhớ rằng",   "ghi nhớ là",
    "ghi nhớ",      "nhớ rằng",      "please remember that", "remember that", "please remember", "remember:"};

// Only the entries with a space depend on this list; a single short word before the phrase is
// accepted anyway.
constexpr std::array<std::string_view, 9> kAddressing = {"ê",      "hey",        "này",        "buddy",           "bạn",
                                                         "vazode", "hey buddy", "hey vazode", "vazode assistant"};

bool has_space(std::string_view s) {
  return std::ranges::any_of(util::decode_utf8(s), [](char32_t c) { return util::is_space(c); });
}

bool ends_sentence(std::string_view s) { return s.ends_with('.') || s.ends_with('!') || s.ends_with('?'); }

constexpr std::array<std::string_view, 17> kStopWords = {"em", "is",  "am",  "my",  "of",  "at",   "in",   "to",  "an",
                                                         "là", "và", "the", "and", "tôi", "tớ", "mình", "của"};

// kDayPhrases starts at index 7 of this list. A phrase added or removed before " hôm nay " shifts
// that index, so the two must change together.
constexpr std::array<std::string_view, 21> kSkip = {
    " sẽ ",        " will ",   " would ",   " nếu ",       " if ",          " muốn đi ",     " want to ",
    " hôm nay ",   " chiều nay ", " sáng nay ", " tối nay ", " trưa nay ", " tuần này ", " ngày mai ",
    " today ",     " tonight ", " tomorrow ", " this morning ", " this afternoon ", " this evening ", " this week "};
// The day phrases are the skip phrases from " hôm nay " on.
constexpr std::span<const std::string_view> kDayPhrases = std::span(kSkip).subspan(7);

// Used only when the message names a day. The model may leave the day out of its fact, and "Tôi
// họp lúc 3 giờ" would then pass for something lasting.
constexpr std::array<std::string_view, 10> kTimeWords = {" lúc ", " giờ", " chiều", " sáng", " tối",
                                                         " trưa", " at ",  " pm",    " am ",  "o'clock"};

constexpr std::array<std::string_view, 7> kPreferenceWords = {"thích", "muốn", "ưu tiên", "prefer", "like", "always", "luôn"};

// Plain substring search: word boundaries come only from the spaces written into the phrases.
bool contains_any(std::string_view s, std::span<const std::string_view> phrases) {
  return std::ranges::any_of(phrases, [&](std::string_view p) { return s.find(p) != std::string_view::npos; });
}

// Both the message and the picked fact go through here, so their words can be compared directly.
std::vector<std::string> memory_words(std::string_view text) {
  return content_words(text, 2, kStopWords);
}

// The added spaces let phrases such as " will " match the first and last words as well.
std::string padded_lower(std::string_view s) { return fmt::format(" {} ", util::to_lower(s)); }

// "update <n>" names the n-th known memory: digits, one leading "+" allowed.
std::optional<std::string> update_target(std::string_view head,
                                         const std::vector<std::pair<std::string, std::string>>& known) {
  if (head.size() <= 5 || !head.starts_with("update")) return std::nullopt;
  std::string_view num = util::trim(head.substr(6));
  if (num.starts_with('+')) num.remove_prefix(1);
  // Digits only and at most nine of them, so stoul below can neither fail nor overflow.
  if (num.empty() || num.size() > 9 || !std::ranges::all_of(num, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  size_t n = std::stoul(std::string(num));
  // The list shown to the model counts from 1, so 0 and numbers past its end name nothing.
  if (n < 1 || n > known.size()) return std::nullopt;
  return known[n - 1].first;
}

}  // namespace

// Finds the phrase, checks that what precedes it is only a form of address, and returns the rest
// as a sentence. "Please remember that my office is in Hue" gives "My office is in Hue."
std::optional<std::string> remember_request(std::string_view text) {
  // Lower-casing can change byte lengths, so positions in the lowered text need this map before
  // they are used on the original.
  const util::LowerMap low = util::lower_mapped(text);
  const std::string& lower = low.text;
  size_t pos = std::string::npos, len = 0;
  for (std::string_view p : kRememberPhrases) {
    size_t at = lower.find(p);
    if (at == std::string::npos) continue;
    // The earliest phrase wins, then the longest. "hãy nhớ rằng" beats "hãy nhớ" at the same
    // place; otherwise "rằng" would end up in the fact.
    if (at < pos || (at == pos && p.size() > len)) {
      pos = at;
      len = p.size();
    }
  }
  if (pos == std::string::npos) return std::nullopt;

  std::string_view prefix = util::trim(std::string_view(lower).substr(0, pos));
  prefix = util::trim(util::trim_any_end(prefix, ",!:"));
  // Accepts nothing, one word of up to 12 characters, a listed address, or anything ending in
  // "ơi". In "Do you remember that film" the prefix "do you" fits none of these, so it is not
  // taken as a request.
  bool accepted = prefix.empty() || (!has_space(prefix) && util::char_count(prefix) < 13) ||
                  std::ranges::find(kAddressing, prefix) != kAddressing.end() || prefix.ends_with("ơi");
  if (!accepted) return std::nullopt;

  // Where the phrase ends in the text as written.
  std::string_view rest = text.substr(low.to_orig_end(pos + len));
  std::string_view fact = util::trim(util::trim_any_start(util::trim(rest), " ,-:"));
  // Three characters or fewer are too little to be a fact.
  if (util::char_count(fact) <= 3) return std::nullopt;
  // The first letter may take several bytes, as "đ" does, so it is cut by its real length before
  // being raised to upper case.
  size_t first = util::first_char_bytes(fact);
  std::string out = util::to_upper(fact.substr(0, first)) + std::string(fact.substr(first));
  if (!ends_sentence(out)) out += '.';
  return out;
}

// Gives an empty string when nothing is recalled, otherwise one line holding at most three
// memories.
std::string recall_note(std::string_view text) {
  auto memories = knowledge::recall_memories(text, 3);
  if (memories.empty()) return {};
  std::vector<std::string> texts;
  for (auto& m : memories) texts.push_back(std::move(m.text));
  return fmt::format("Also known about the user, use only if it helps: {}.", fmt::join(texts, "; "));
}

std::pair<std::string, std::vector<ChatMsg>> memory_messages(std::string_view text, std::string_view language,
                                                              const std::vector<std::string>& known) {
  std::string block;
  // Numbered from 1 to match update_target, which subtracts one again.
  for (size_t i = 0; i < known.size(); ++i) block += fmt::format("{}{}. {}", i ? "\n" : "", i + 1, known[i]);
  if (known.empty()) block = "(nothing yet)";
  std::string user = fmt::format(
      "Message from the user: \"{}\"\n"
      "\n"
      "Already remembered:\n"
      "{}\n"
      "\n"
      "List what is worth remembering about the user for months: their name, job or department, where they live or "
      "work, their company (what it sells, the software it uses — these count too), the people they work with "
      "(coworkers and bosses count too: keep their names and how the user addresses them), lasting preferences "
      "(language, tone, format). Only what the user says is true now. Skip questions, requests to you, plans, "
      "wishes, \"if …\" sentences, feelings and one-off events (today, this week). Skip what is already "
      "remembered.\n"
      "Examples:\n"
      "\"Tôi tên Quela, làm nhân sự ở Hà Nội.\" → new || Tôi tên Quela. / new || Tôi làm nhân sự ở Hà Nội.\n"
      "\"Trưởng phòng của mình là chị Tiev.\" → new || Trưởng phòng của tôi là chị Tiev.\n"
      "\"We do our invoices in Xero.\" → new || Our company does its invoices in Xero.\n"
      "\"Công ty mình làm nội thất.\" → new || Công ty tôi làm nội thất.\n"
      "\"My boss is Ms. Brae, I report to her every Monday.\" → new || My boss is Ms. Brae.\n"
      "\"Nếu trúng số tôi sẽ nghỉ việc.\" → NONE\n"
      "\"Mai tôi bay ra Huế.\" → NONE\n"
      "\n"
      "Write each fact as one short sentence in {}, from the user's point of view (\"Tôi …\" / \"I …\"). One line "
      "per fact, at most 2 lines:\n"
      "new || <fact>\n"
      "or, when the message changes a remembered fact:\n"
      "update <number> || <fact>\n"
      "If there is nothing worth remembering, output only: NONE",
      util::trim(text), block, language);
  // The pair is the system prompt and then the messages, here a single one from the user.
  return {"You pick out lasting facts about the user from one chat message, for a personal assistant's memory.",
          {ChatMsg{"user", std::move(user)}}};
}

// Checks each "head || fact" line of the answer against the user's message and keeps what passes.
// The model's word is not enough: a fact needs enough of the user's own words and a valid head.
std::vector<MemoryPick> parse_memory_picks(std::string_view answer, std::string_view message,
                                           const std::vector<std::pair<std::string, std::string>>& known) {
  std::vector<std::string> message_words = memory_words(message);
  // Sorted for the binary_search below.
  std::sort(message_words.begin(), message_words.end());
  bool day_message = contains_any(padded_lower(message), kDayPhrases);
  std::vector<MemoryPick> picks;
  for (std::string_view line : util::split_lines(answer)) {
    // Counts accepted picks, so rejected lines don't use up the limit of two.
    if (picks.size() >= 2) break;
    auto sep = line.find("||");
    if (sep == std::string_view::npos) continue;
    // Drops list marks, so "- New" is read as "new".
    std::string head = util::to_lower(util::trim_any_start(util::trim(line.substr(0, sep)), "-* "));
    std::string fact(util::trim(line.substr(sep + 2)));
    // Quotes at the ends: straight and curly double quotes, apostrophes.
    for (bool changed = true; changed;) {
      // Repeats until a pass finds nothing more, which peels nested quotes such as "'…'" layer by
      // layer.
      changed = false;
      for (std::string_view q : {"\"", "\u201c", "\u201d", "'"}) {
        if (fact.starts_with(q)) fact.erase(0, q.size()), changed = true;
        if (fact.ends_with(q) && !fact.empty()) fact.resize(fact.size() - q.size()), changed = true;
      }
    }
    // Trimmed again, because there may have been spaces inside the quotes.
    fact = std::string(util::trim(fact));
    size_t words = util::count_words(fact);
    if (words < 2 || words > 30 || util::to_lower(fact) == "none") continue;
    std::string padded = padded_lower(fact);
    if (contains_any(padded, kSkip)) continue;
    // The day is sought in the message but the time in the fact, since the fact alone may no
    // longer show that it is about one day.
    if (day_message && contains_any(padded, kTimeWords)) continue;
    auto fact_words = memory_words(fact);
    size_t hits = std::ranges::count_if(fact_words, [&](const std::string& w) {
      return std::binary_search(message_words.begin(), message_words.end(), w);
    });
    // At least half of the fact's words must occur in the message. "Tôi làm nhân sự ở Hà Nội"
    // leaves five (làm, nhân, sự, hà, nội), so two hits fail and three pass. A fact with only stop
    // words is dropped.
    if (fact_words.empty() || 2 * hits < fact_words.size()) continue;
    std::optional<std::string> id = update_target(head, known);
    // An update with a number that isn't in the list is dropped, not saved as a new memory.
    if (!head.starts_with("new") && !id) continue;
    std::string lower = util::to_lower(fact);
    std::string kind = contains_any(lower, kPreferenceWords) ? "preference" : "fact";
    // Added only after the checks, which work on the fact as the model wrote it.
    if (!ends_sentence(fact)) fact += '.';
    picks.push_back({std::move(fact), std::move(kind), std::move(id)});
  }
  return picks;
}

std::vector<knowledge::Memory> save_picks(const std::vector<MemoryPick>& picks) {
  std::vector<knowledge::Memory> saved;
  for (const auto& p : picks) {
    std::optional<std::string_view> id;
    // A view into the pick, valid because picks outlives the save call.
    if (p.id) id = *p.id;
    auto r = knowledge::save_auto_memory(p.text, p.kind, id);
    // The outer test is for failure, the inner one for a call that succeeded without giving back a
    // memory. Either skips this pick, and the rest are still saved.
    if (r && *r) saved.push_back(std::move(**r));
  }
  return saved;
}

}  // namespace buddy
