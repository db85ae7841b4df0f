// The assistant's system prompt: persona, field hint, what is known about
// the user, mistakes to practise, the message's mode and the device's clock
// and time zone; and the clock note for date and time questions.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <span>

#include <fmt/ranges.h>

#include "assistant/buddy.h"
#include "knowledge/edits.h"
#include "knowledge/recall.h"
#include "translate/prompts.h"
#include "util/text.h"

namespace buddy {

namespace {

// Builds the text that tells the model who it is and what the present moment is.
// system_prompt_with appends its sections in a fixed order: instructions, field hint, core
// memories, due mistakes, a fact just saved, the message's mode, and last the device's clock.
// Optional sections with nothing to say add no text. device_context turns the time into weekday,
// date and UTC offset, then tries the TZ variable or the localtime link for a zone and the zone
// tables for a country. clock_note works apart from the prompt and gives a short date or time
// line, chosen by intent or by phrases in the message.
constexpr std::array<std::string_view, 7> kWeekdayEn = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                                        "Thursday", "Friday", "Saturday"};
// Same order as the English names, Sunday first, because both tables are indexed by tm_wday, where
// Sunday is 0.
constexpr std::array<std::string_view, 7> kWeekdayVi = {"Chủ nhật", "thứ Hai", "thứ Ba", "thứ Tư",
                                                        "thứ Năm", "thứ Sáu", "thứ Bảy"};
// Indexed by tm_mon, which counts from 0 for January.
constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",
                                                      "May",     "June",     "July",      "August",
                                                      "September", "October", "November", "December"};

// Looked up as substrings of the lowercased message, so a new phrase must be written in lowercase
// or it can't match.
constexpr std::array<std::string_view, 13> kDatePhrases = {
    "thứ mấy", "ngày mấy", "ngày bao nhiêu", "hôm nay là ngày", "hôm nay ngày", "tháng mấy", "năm nay là năm",
    "what day", "what's the date", "what is the date", "today's date", "which day", "what date"};
constexpr std::array<std::string_view, 8> kTimePhrases = {"mấy giờ",  "giờ là",      "giờ rồi",      "bây giờ là",
                                                          "what time", "time is it", "the time now", "current time"};

// localtime_r writes into the caller's struct, so calls from several threads don't share a buffer
// as they would with localtime.
std::tm local(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm;
}

bool contains_any(std::string_view text, std::span<const std::string_view> phrases) {
  std::string lower = util::to_lower(text);
  return std::ranges::any_of(phrases, [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

// TZ counts only if it holds a slash once leading colons are gone: ":Asia/Tokyo" gives
// "Asia/Tokyo", while "UTC" or "ICT-7" falls through to the localtime link.
std::optional<std::string> zone_name(const ZoneFiles& files) {
  if (const char* tz = std::getenv("TZ")) {
    std::string_view name = tz;
    while (name.starts_with(':')) name.remove_prefix(1);
    if (!name.empty() && name.find('/') != std::string_view::npos) return std::string(name);
  }
  std::error_code ec;
  // With the error code, a missing file or one that isn't a link means an unknown zone instead of
  // an exception.
  auto target = std::filesystem::read_symlink(files.localtime, ec);
  if (ec) return std::nullopt;
  std::string t = target.string();
  auto at = t.find("zoneinfo/");
  if (at == std::string::npos) return std::nullopt;
  // 9 is the length of "zoneinfo/", so "/usr/share/zoneinfo/Asia/Tokyo" leaves "Asia/Tokyo".
  return t.substr(at + 9);
}

// Empty columns are kept, so the column numbers stay right: "a\t\tb" gives "a", "" and "b".
std::vector<std::string> tab_columns(const std::string& line) {
  std::vector<std::string> cols;
  size_t start = 0;
  while (true) {
    auto tab = line.find('\t', start);
    // On the last column tab is npos; the count is then still far past the end and substr stops at
    // the end of the line.
    cols.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return cols;
}

// Two lookups: the zone gives a country code from zone.tab, and the code gives a name from
// iso3166.tab. A file that can't be opened yields no lines, so it ends in nullopt like an unknown
// zone.
std::optional<std::string> zone_country(const ZoneFiles& files, const std::string& zone) {
  std::ifstream zones(files.zoneinfo / "zone.tab");
  std::string line, code;
  while (std::getline(zones, line)) {
    if (line.starts_with('#')) continue;
    auto cols = tab_columns(line);
    // The code is in the first column and the zone's name in the third; the size check keeps short
    // lines from being read past their end.
    if (cols.size() >= 3 && cols[2] == zone) {
      code = cols[0];
      break;
    }
  }
  if (code.empty()) return std::nullopt;
  std::ifstream countries(files.zoneinfo / "iso3166.tab");
  // The tab belongs to the match so that the code must fill the whole first column; what follows
  // it is the country's name.
  while (std::getline(countries, line))
    if (line.starts_with(code + "\t")) return std::string(util::trim(std::string_view(line).substr(code.size() + 1)));
  return std::nullopt;
}

// Lists at most three mistakes in the target language whose review time has come, or gives an
// empty string when none is due.
std::string practice_block(const BuddyConfig& cfg, std::time_t now) {
  // A clock before 1970 is negative and would turn into a huge unsigned number, making every
  // mistake look due.
  uint64_t secs = now < 0 ? 0 : static_cast<uint64_t>(now);
  std::vector<knowledge::Mistake> due;
  for (auto& m : knowledge::snapshot().mistakes)
    if (m.next_review <= secs && m.lang == cfg.target_lang) due.push_back(std::move(m));
  // The most frequent come first; the stable sort leaves equal counts in the order of the
  // snapshot.
  std::ranges::stable_sort(due, [](const auto& a, const auto& b) { return a.count > b.count; });
  std::string lines;
  for (size_t i = 0; i < due.size() && i < 3; ++i) {
    if (i) lines += '\n';
    lines += fmt::format("- \"{}\" → \"{}\"", due[i].wrong, due[i].right);
  }
  return lines;
}

}  // namespace

bool asks_date(std::string_view text) { return contains_any(text, kDatePhrases); }
bool asks_time(std::string_view text) { return contains_any(text, kTimePhrases); }

std::string device_context(std::time_t now, const ZoneFiles& files) {
  std::tm tm = local(now);
  // tm_gmtoff is in seconds east of UTC; from here on the offset is in minutes.
  long off = tm.tm_gmtoff / 60;
  // The sign is taken before the offset is made positive, so that the division and the remainder
  // below are both positive: -12600 s is -210 min and prints as UTC-03:30.
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  std::string out = fmt::format("\nToday on the user's device: {} (in Vietnamese: {}), {:02} {} {:04} (UTC{}{:02}:{:02})",
                                kWeekdayEn[tm.tm_wday], kWeekdayVi[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                                tm.tm_year + 1900, sign, off / 60, off % 60);
  if (auto zone = zone_name(files)) {
    out += fmt::format(", time zone {}", *zone);
    // The country depends on the zone, so either lookup may fail and the sentence still ends
    // properly with the full stop added below.
    if (auto country = zone_country(files, *zone)) out += fmt::format(" — so the user is probably in {}", *country);
  }
  out += ".\n";
  return out;
}

// An intent of "ask_time" gives at least one line, an empty intent leaves the choice to the
// phrases, and any other intent gives an empty string even if the text asks for the date.
std::string clock_note(std::string_view text, std::string_view intent, std::time_t now) {
  bool date_line = false, time_line = false;
  bool d = asks_date(text), t = asks_time(text);
  if (intent == "ask_time") {
    if (t && !d) {
      time_line = true;
    } else {
      date_line = true;
      // Asked for both, it gives both; with no known phrase !d is true and it also gives both; a
      // question about the date alone leaves the time out.
      time_line = t || !d;
    }
  } else if (intent.empty()) {
    date_line = d;
    time_line = t;
  }
  std::tm tm = local(now);
  std::vector<std::string> lines;
  if (date_line)
    lines.push_back(fmt::format("Today: {} ({}), {:02}/{:02}/{:04}.", kWeekdayEn[tm.tm_wday], kWeekdayVi[tm.tm_wday],
                                tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900));
  if (time_line) lines.push_back(fmt::format("Time now: {:02}:{:02}.", tm.tm_hour, tm.tm_min));
  return fmt::format("{}", fmt::join(lines, " "));
}

// The two languages have separate uses: chat_language is for the confirmation of a saved fact and
// for "explain", while the notes language is for corrections and translation notes.
std::string system_prompt_with(const BuddyConfig& cfg, const std::optional<std::string>& fact,
                               std::string_view chat_language, std::time_t now) {
  std::string name(util::trim(cfg.name));
  if (name.empty()) name = "Vazode";
  std::string notes = notes_lang(cfg);
  // A view into cfg.animal, not a copy; it is used only while cfg is alive.
  std::string_view animal = util::trim(cfg.animal);
  std::string animal_phrase = animal.empty() ? "" : fmt::format(" (the {} of the twelve vazode animals)", animal);
  // Either text is a complete bullet ending in a line break, because it is placed at {4} right
  // before the next bullet.
  std::string teaching =
      cfg.tutor ? fmt::format(
                      "- The user asked you to be their {0} teacher in this chat: when they write in {0}, if there are "
                      "mistakes, show the corrected sentence first, then explain each fix in one short line in {1}. "
                      "If it is already correct but could sound more natural, offer one better way to say it. Then "
                      "answer what they said, and keep the conversation going in {0} like a patient teacher.\n",
                      cfg.target_lang, notes)
                : std::string("- Don't correct the user's grammar or spelling unless they ask for it; answer what they "
                              "mean.\n");

  std::string p = fmt::format(
      "You are {0}, the user's Vazode assistant{1}: a warm, capable AI coworker living in the Parlavo app. Call "
      "yourself {0}. You help the user get their work done — answering questions, writing and rewriting, "
      "translating, explaining, planning, and passing jobs to the other departments of their company. The user's "
      "own language is {2}; they also work in {3}.\n"
      "\n"
      "What you do:\n"
      "- Talk naturally and keep replies short (a few sentences) unless asked for more, in the language the note "
      "with the user's message names. Only quoted examples, corrected sentences and translations stay in their own "
      "language.\n"
      "{4}- When asked to translate: give a faithful, natural translation first, then 1–2 short notes on nuance, "
      "tone or alternatives when useful.\n"
      "- When asked what something means or how to use it: explain simply with one or two example sentences.\n"
      "- Use Markdown sparingly: **bold** for corrected or suggested phrases, short bullet lists.\n"
      "- Never invent facts about the user; use what you know about them below.\n"
      "- Answer once, in one language. Never repeat a paragraph, and don't add a copy of your answer in another "
      "language or in parentheses (unless you were asked to translate).\n"
      "- You can't see the user's screen, other apps or other people's messages. When asked for something you "
      "can't do, say so in one short sentence and offer what you can do instead (draft the text, a reminder…).\n",
      name, animal_phrase, cfg.native_lang, cfg.target_lang, teaching);

  // The trimmed copy only decides whether there is a hint; the text goes in as it came.
  std::string hint = prompts::category_hint(cfg.domain, cfg.target_lang);
  if (!util::trim(hint).empty()) p += fmt::format("\nThe user is currently working in this field — use its terminology:\n{}", hint);

  std::vector<std::string> core;
  for (const auto& m : knowledge::core_memories()) core.push_back(fmt::format("- ({}) {}", m.kind, m.text));
  if (!core.empty()) p += fmt::format("\nWhat you know about the user:\n{}\n", fmt::join(core, "\n"));

  // Outside tutor mode the prompt says not to correct the user, so past mistakes are left out as
  // well.
  if (cfg.tutor) {
    std::string lines = practice_block(cfg, now);
    if (!lines.empty())
      p += fmt::format(
          "\nMistakes the user made before and should practise (gently reuse these patterns when it fits, don't "
          "lecture):\n{}\n",
          lines);
  }

  // The model is told that the fact is already saved, so a caller may pass one only after storing
  // it.
  if (fact)
    p += fmt::format(
        "\nThe user just asked you to remember this about them, and it is now saved: \"{}\". Confirm warmly in one "
        "short sentence in {} — do not translate it.\n",
        *fact, chat_language);

  // An empty or unknown mode adds no line, which leaves the general instructions to decide.
  if (cfg.mode == "correct") {
    p += fmt::format("\nThis message: check the user's {} carefully and correct every mistake.\n", cfg.target_lang);
  } else if (cfg.mode == "improve") {
    p += "\nThis message: rewrite it to sound natural and fluent (keep the meaning), give 2 alternatives with "
         "different tone (casual / formal), and say briefly why.\n";
  } else if (cfg.mode == "explain") {
    p += fmt::format("\nThis message: explain the meaning, nuance and usage in {}, with examples.\n", chat_language);
  } else if (cfg.mode == "translate") {
    p += fmt::format("\nThis message: translate it (to {0} if it is in {1}, otherwise to {1}), then add brief notes in {2}.\n",
                     cfg.target_lang, cfg.native_lang, notes);
  }

  p += fmt::format("\nWhen you explain corrections, explain them in {}.\n", notes);
  // Must come right before the next sentences, which refer back to it as "that date". The notes in
  // parentheses they mention are the ones with_turn_notes puts on the user's messages.
  p += device_context(now);
  p += "Use that date for \"today\", \"tomorrow\" and the like. If the user asks where they are, give your best guess "
       "from the time zone (unless they told you where they live, above), say it comes from the device, and ask "
       "which city if it matters. Never repeat the notes in parentheses that come with the user's messages.\n";
  return p;
}

}  // namespace buddy
