// The reminder time grammar: relative offsets, words for now, dates, day
// words, weekdays, parts of the day and clock times, over lower-cased text.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>
#include <tuple>

#include "assistant/reminders.h"
#include "util/regex.h"
#include "util/text.h"

namespace reminders {

using namespace std::chrono;

namespace {

using Lowered = util::LowerMap;
Lowered lower(std::string_view s) { return util::lower_mapped(s); }

util::Regex compile(std::string_view p, bool icase = false) {
  auto r = util::Regex::compile(p, {icase});
  if (!r) throw std::logic_error(std::string("reminder pattern: ") + r.error());
  return *r;
}

std::string_view group(std::string_view s, const util::RegexMatch& m, size_t i) { return m.group(s, i); }
UTIL_NO_VIEW_OF_TEMPORARY(group);
bool took_part(const util::RegexMatch& m, size_t i) { return i < m.groups.size() && m.groups[i].first >= 0; }

// ASCII digits only: other Unicode digits match \d but are not read.
std::optional<int64_t> ascii_int(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool is_space_at(std::string_view s, size_t i) {
  if (i >= s.size()) return false;
  auto cs = util::decode_utf8(s.substr(i, util::first_char_bytes(s.substr(i))));
  return !cs.empty() && util::is_space(cs[0]);
}

// Where the character that ends at byte `pos` begins.
size_t prev_char(std::string_view s, size_t pos) {
  size_t b = pos == 0 ? 0 : pos - 1;
  while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
  return b;
}

char32_t char_before(std::string_view s, size_t pos) {
  if (pos == 0 || pos > s.size()) return 0;
  size_t b = prev_char(s, pos);
  auto cs = util::decode_utf8(s.substr(b, pos - b));
  return cs.empty() ? 0 : cs[0];
}

// The white-space-separated word that ends before byte `pos`, spaces skipped;
// only that word is looked at, so the cost does not grow with the text.
std::string_view word_before(std::string_view s, size_t pos) {
  size_t e = std::min(pos, s.size());
  while (e > 0 && util::is_space(char_before(s, e))) e = prev_char(s, e);
  size_t b = e;
  while (b > 0 && !util::is_space(char_before(s, b))) b = prev_char(s, b);
  return s.substr(b, e - b);
}
UTIL_NO_VIEW_OF_TEMPORARY(word_before);

// The words that put a clock time after them: "lúc 8h", "at 10".
bool clock_lead(std::string_view word) {
  return word == "lúc" || word == "vào" || word == "at" || word == "by" || word == "luc" || word == "vao";
}

// "nhac toi 8h", "cho toi": typed without marks, the "toi" after these is
// the pronoun "tôi", not the evening "tối" or the "tới" of next.
bool pronoun_toi(std::string_view L, size_t start) {
  static constexpr const char* verbs[] = {"nhac", "nhắc", "nho", "nhở", "giup", "giúp", "cho", "voi", "với",
                                          "goi", "gọi", "bao", "báo", "cua", "của"};
  std::string_view w = word_before(L, start);
  return std::any_of(std::begin(verbs), std::end(verbs), [&](const char* v) { return w == v; });
}

bool currency_sign(char32_t c) { return c == U'$' || c == U'€' || c == U'£' || c == U'¥' || c == U'₫'; }

// A number right after one of these belongs to a larger one, a date or a
// price ("1.500", "15/4", "$12"), not to a time of its own.
bool joined_before(char32_t c) { return c == U'.' || c == U',' || c == U':' || c == U'/' || currency_sign(c); }

// A currency right after byte `pos`: "12.50€", "12.50 usd".
bool price_after(std::string_view s, size_t pos) {
  while (pos < s.size() && s[pos] == ' ') ++pos;
  std::string_view rest = s.substr(pos);
  auto cs = util::decode_utf8(rest.substr(0, util::first_char_bytes(rest)));
  if (!cs.empty() && currency_sign(cs[0])) return true;
  for (std::string_view w : {"usd", "vnd", "eur", "đồng", "dollars", "dollar", "euros", "euro"}) {
    if (!rest.starts_with(w)) continue;
    auto next = util::decode_utf8(rest.substr(w.size(), util::first_char_bytes(rest.substr(w.size()))));
    if (next.empty() || !util::is_alnum(next[0])) return true;
  }
  return false;
}

enum class Part { None, Morning, Noon, Afternoon, Evening, Night, Midnight };

int default_hour(Part p) {
  switch (p) {
    case Part::Noon: return 12;
    case Part::Afternoon: return 15;
    case Part::Evening: return 20;
    case Part::Night: return 21;
    case Part::Midnight: return 0;
    default: return 9;
  }
}

struct DayWord {
  const char* word;
  int days;
  Part part;
  bool toneless = false;
};
constexpr DayWord kDayWords[] = {
    {"day after tomorrow", 2, Part::None}, {"ngày kia", 2, Part::None},        {"ngày mốt", 2, Part::None},
    {"sáng ngày mai", 1, Part::Morning},   {"trưa ngày mai", 1, Part::Noon},    {"chiều ngày mai", 1, Part::Afternoon},
    {"tối ngày mai", 1, Part::Evening},    {"sáng mai", 1, Part::Morning},      {"trưa mai", 1, Part::Noon},
    {"chiều mai", 1, Part::Afternoon},     {"tối mai", 1, Part::Evening},       {"đêm mai", 1, Part::Night},
    // Typed without tone marks: only at the start or after a clock time
    // ("toi mai 8h", "8h toi mai"), never the "tôi" of "nhac toi mai 8h".
    {"sang mai", 1, Part::Morning, true},  {"trua mai", 1, Part::Noon, true}, {"chieu mai", 1, Part::Afternoon, true},
    {"toi mai", 1, Part::Evening, true},   {"dem mai", 1, Part::Night, true},
    {"tomorrow morning", 1, Part::Morning}, {"tomorrow afternoon", 1, Part::Afternoon},
    {"tomorrow evening", 1, Part::Evening}, {"tomorrow night", 1, Part::Night}, {"ngày mai", 1, Part::None},
    {"tomorrow", 1, Part::None},           {"mốt", 2, Part::None},              {"mai", 1, Part::None},
    {"sáng nay", 0, Part::Morning},        {"trưa nay", 0, Part::Noon},         {"chiều nay", 0, Part::Afternoon},
    {"tối nay", 0, Part::Evening},         {"đêm nay", 0, Part::Night},         {"this morning", 0, Part::Morning},
    {"this afternoon", 0, Part::Afternoon}, {"this evening", 0, Part::Evening}, {"tonight", 0, Part::Evening},
    {"sang nay", 0, Part::Morning, true},  {"trua nay", 0, Part::Noon, true}, {"chieu nay", 0, Part::Afternoon, true},
    {"toi nay", 0, Part::Evening, true},   {"dem nay", 0, Part::Night, true},
    {"hôm nay", 0, Part::None},            {"today", 0, Part::None},
    {"ngay kia", 2, Part::None},           {"ngay mot", 2, Part::None},         {"ngay mai", 1, Part::None},
    {"hom nay", 0, Part::None},
};
// "mai" and "mốt" are also first names: not a day after these words.
constexpr const char* kNameGuard[] = {"em", "anh", "cô", "bà", "cho", "con", "dì", "chú", "bác",
                                      "ông", "tên", "nhà", "chị", "bạn", "với", "gặp", "cậu"};

struct PartWord {
  const char* word;
  Part part;
  bool toneless = false;
};
constexpr PartWord kPartWords[] = {
    {"buổi sáng", Part::Morning},  {"buổi trưa", Part::Noon},         {"buổi chiều", Part::Afternoon},
    {"buổi tối", Part::Evening},   {"sáng", Part::Morning},           {"trưa", Part::Noon},
    {"chiều", Part::Afternoon},    {"tối", Part::Evening},            {"nửa đêm", Part::Midnight},
    {"đêm", Part::Night},
    {"in the morning", Part::Morning}, {"in the afternoon", Part::Afternoon}, {"in the evening", Part::Evening},
    {"at night", Part::Night},     {"noon", Part::Noon},              {"midnight", Part::Midnight},
    // "friday evening", "monday morning"
    {"morning", Part::Morning},    {"afternoon", Part::Afternoon},    {"evening", Part::Evening},
    {"night", Part::Night},
    // Without tone marks, only right after a clock time: "8h toi", "3h chieu".
    {"sang", Part::Morning, true}, {"trua", Part::Noon, true}, {"chieu", Part::Afternoon, true},
    {"toi", Part::Evening, true},  {"dem", Part::Night, true},
};
// "tối ưu", "chiều cao", "sáng tạo": ordinary words, not parts of the day.
constexpr const char* kPartExclusions[] = {"ưu", "cao", "dài", "sâu", "dạ", "tạo", "sủa",
                                           "lập", "lòng", "rộng", "kiến", "suốt", "chuộng"};

std::optional<double> number_word(std::string_view w) {
  struct NW {
    const char* w;
    double v;
  };
  static constexpr NW table[] = {
      {"nửa", 0.5},  {"half a", 0.5}, {"half an", 0.5}, {"a", 1},        {"an", 1},          {"một", 1},
      {"mot", 1},    {"one", 1},      {"hai", 2},       {"two", 2},      {"ba", 3},          {"three", 3},
      {"vài", 3},    {"few", 3},      {"a few", 3},     {"bốn", 4},      {"four", 4},        {"năm", 5},
      {"five", 5},   {"sáu", 6},      {"six", 6},       {"bảy", 7},      {"seven", 7},       {"tám", 8},
      {"eight", 8},  {"chín", 9},     {"nine", 9},      {"mười", 10},    {"ten", 10},        {"mười lăm", 15},
      {"fifteen", 15}, {"hai mươi", 20}, {"twenty", 20}, {"ba mươi", 30}, {"thirty", 30},    {"bốn mươi lăm", 45},
      {"forty-five", 45}, {"forty five", 45}};
  for (const auto& n : table)
    if (w == n.w) return n.v;
  return std::nullopt;
}

int64_t unit_seconds(std::string_view u) {
  for (const char* s : {"s", "sec", "secs", "giây", "second", "seconds"})
    if (u == s) return 1;
  for (const char* s : {"p", "min", "mins", "phut", "phút", "minute", "minutes"})
    if (u == s) return 60;
  for (const char* s : {"h", "hr", "hrs", "gio", "giờ", "hour", "hours", "tieng", "tiếng"})
    if (u == s) return 3600;
  for (const char* s : {"day", "days", "ngay", "ngày"})
    if (u == s) return 86400;
  return 604800;  // week, weeks, tuan, tuần
}

// A relative offset past this is no reminder time (and would leave the
// calendar's range for large enough numbers).
constexpr double kMaxOffsetSeconds = 100.0 * 366 * 86400;

// Hours written as words in clock times ("bảy giờ", "seven pm"); eleven and
// twelve are here too, which the offsets' number words do not need.
#define HOUR_WORDS_VI "mười một|mười hai|mười|một|hai|ba|bốn|năm|sáu|bảy|tám|chín"
#define HOUR_WORDS_EN "one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve"
#define CLOCK_LEAD R"((?:\b(?:lúc|vào lúc|vào|luc|vao luc|vao|at|by)\s+)?)"
#define MARK R"((am|pm|a\.m\.|p\.m\.))"
// Minutes of "twenty past 6", longest first.
#define PAST_MINUTES "twenty[- ]five|twenty|ten|five|thirty|fifteen|forty[- ]five|forty|fifty"
#define MONTHS "january|february|march|april|may|june|july|august|september|october|november|december|" \
               "jan|feb|mar|apr|jun|jul|aug|sept|sep|oct|nov|dec"

// A pattern over words with marks and its twin for the same words typed
// without them ("tuần sau", "tuan sau"); the twin's words are plain ASCII,
// so it matches only text typed that way.
struct TwoWays {
  util::Regex marked, plain;
  bool search(std::string_view s) const { return marked.search(s) || plain.search(s); }
};
TwoWays two_ways(std::string_view p) { return {compile(p), compile(util::without_marks(p))}; }

// The forms of a clock time, tried in this order.
enum class Form { Dotted, Kem, Hours, HalfBare, Mark, OClock, PastTo, Lead, BeforePart };
constexpr Form kForms[] = {Form::Dotted, Form::Kem,  Form::PastTo, Form::Hours,     Form::HalfBare,
                           Form::Mark,   Form::OClock, Form::Lead, Form::BeforePart};

struct Patterns {
  util::Regex hours_minutes = compile(
      R"((?:\b(?:sau|in|trong|after)\s+)?\b(\d{1,2})\s*(?:h|giờ|gio|tiếng|tieng)\s*(\d{1,2})(?:\s*(?:phút|phut|p)\b)?\s*(nữa|nua|later|from now|sau\b)?)");
  util::Regex number_unit = compile(
      R"(\b(\d+(?:[.,]\d+)?|một|mot|hai mươi|ba mươi|bốn mươi lăm|mười lăm|hai|ba|bốn|năm|sáu|bảy|tám|chín|mười|nửa|vài|an?|one|two|three|four|five|six|seven|eight|nine|ten|fifteen|twenty|thirty|forty[- ]five|half an?|a few|few)\s*(giây|giay|seconds?|secs?|phút|phut|minutes?|mins?|tiếng|tieng|giờ|gio|hours?|hrs?|hr|ngày|ngay|days?|tuần|tuan|weeks?|h|p|s)\b(\s*rưỡi|\s+and a half)?)");
  util::Regex lead = compile(R"((?:\b(sau|in|trong vòng|trong vong|trong|after|within)\s+(?:khoảng\s+|khoang\s+|about\s+|around\s+)?)\z)");
  util::Regex tail = compile(R"(\s*(nữa|nua|later|from now|sau|tới)\b)");
  // "10 minutes past 9", "15 to 9": minutes of a clock time, not an offset.
  util::Regex past_to_after = compile(R"(\s+(?:past|after|to|till)\s+(?:\d|)" HOUR_WORDS_EN R"())");
  // The minutes of "9 giờ 15 phút" follow their hour.
  util::Regex after_hour = compile(R"(\d\s*(?:h|g|giờ|gio)\s*\z)");
  util::Regex iso_date = compile(R"(\b(\d{4})-(\d{1,2})-(\d{1,2})\b)");
  util::Regex day_month = compile(R"((?:\b(?:ngày|ngay|hôm|hom|vào|vao|on)\s+)?\b(\d{1,2})[/.](\d{1,2})(?:[/.](\d{2,4}))?\b)");
  // "20 tháng 4", "ngày 20 tháng 4 năm 2026".
  util::Regex day_month_vi = compile(R"((?:\b(?:ngày|ngay)\s+)?\b(\d{1,2})\s+(?:tháng|thang)\s+(\d{1,2})\b(?:\s*,?\s*(?:năm|nam)\s+(\d{4})\b)?)");
  // "20 March", "the 20th of March", "March 20th, 2026".
  util::Regex day_month_en = compile(R"((?:\bon\s+)?(?:\bthe\s+)?\b(\d{1,2})(?:st|nd|rd|th)?\s+(?:of\s+)?()" MONTHS R"()\b\.?(?:,?\s+(\d{4})\b)?)");
  util::Regex month_day_en = compile(R"((?:\bon\s+)?\b()" MONTHS R"()\b\.?\s+(?:the\s+)?(\d{1,2})(?:st|nd|rd|th)?\b(?:,?\s+(\d{4})\b)?)");
  util::Regex weekday = compile(
      R"((?:\b(next|this|on)\s+)?\b(thứ hai|thứ ba|thứ tư|thứ năm|thứ sáu|thứ bảy|thứ [2-7]|thu [2-7]|thu hai|thu ba|thu tu|thu nam|thu sau|thu bay|chủ nhật|chu nhat|monday|tuesday|wednesday|thursday|friday|saturday|sunday)\b(\s+(?:tuần sau|tuần tới|tuan sau|tuan toi|next week|tuần này|tuan nay|this week))?(\s+(?:tới|này|nay)\b)?)");
  // One per Form, in its order.
  util::Regex clock[9] = {
      // The minutes end the number: "1.500" and "12.505" are no clock.
      compile(CLOCK_LEAD R"(\b(\d{1,2})[:.](\d{2})(?!\d|[.,]\d)\s*)" MARK "?"),
      // "9h kém 15": a quarter to nine.
      compile(CLOCK_LEAD R"(\b(\d{1,2}|)" HOUR_WORDS_VI R"()\s*(h|g|giờ|gio)\s*(?:kém|kem)\s*(\d{1,2}|mười lăm|hai mươi|ba mươi|mười|năm)(?:\s*(?:p|phút|phut))?\b)"),
      compile(CLOCK_LEAD R"(\b(\d{1,2}|)" HOUR_WORDS_VI R"()\s*(h|g|giờ|gio)(?:\s*(\d{1,2}(?![.,/]\d)|rưỡi|ruoi)(?:\s*(?:p|phút|phut))?)?\b(?!\s*(?:kém|kem)))"),
      // "8 rưỡi tối".
      compile(CLOCK_LEAD R"(\b(\d{1,2}|)" HOUR_WORDS_VI R"()\s+(?:rưỡi|ruoi)\b)"),
      compile(CLOCK_LEAD R"(\b(\d{1,2}|)" HOUR_WORDS_EN R"()\s*)" MARK),
      compile(CLOCK_LEAD R"(\b(\d{1,2}|)" HOUR_WORDS_EN R"()\s*o['’]?clock\b(?:\s*)" MARK ")?"),
      compile(CLOCK_LEAD R"(\b(half|(?:a\s+)?quarter|\d{1,2}|)" PAST_MINUTES R"()(\s+minutes?)?\s+(past|after|to|till)\s+(\d{1,2}|)" HOUR_WORDS_EN R"()\b(?:\s*)" MARK ")?"),
      compile(R"(\b(?:lúc|vào lúc|luc|vao luc|at)\s+(\d{1,2})\b(?![.:,]\d))"),
      // "9 tối", "8 tonight": a bare hour right before a part of the day.
      compile(CLOCK_LEAD R"(\b(\d{1,2})(?=\s+(?:sáng|trưa|chiều|tối|đêm|tonight|this\s+(?:morning|afternoon|evening)|in\s+the\s+(?:morning|afternoon|evening)|at\s+night|tomorrow\s+(?:morning|afternoon|evening|night))\b))"),
  };
  // Words about time that no reading above places; left in the text beside
  // a reading, they make it a guess. Typed without marks too.
  TwoWays unread = two_ways(
      R"(\b(?:tuần|tuan)\s+(?:sau|tới|này|trước|rồi)\b|\bcuối\s+tuần\b|\b(?:next|this|last|coming)\s+(?:week|month|year|weekend)\b)"
      R"(|\bweekends?\b|\bnăm\s+(?:sau|tới)\b|\bsang\s+năm\b|\b(?:cuối|đầu|giữa)\s+tháng\b|\bend\s+of\s+(?:the\s+)?(?:week|month|year)\b)"
      R"(|\btháng\s+(?:\d{1,2}|sau|tới|này|trước|giêng|chạp)\b|\b\d{1,2}\s+tháng\b|\b(?:ngày|mùng|mồng)\s+\d{1,2}\b)"
      R"(|\b\d{1,2}\s*/\s*\d{1,2}\b|\b\d{4}-\d{1,2}-\d{1,2}\b)"
      R"(|\b(?:)" MONTHS R"()\.?\s+\d{1,2}(?:st|nd|rd|th)?\b|\b\d{1,2}(?:st|nd|rd|th)?\s+(?:of\s+)?(?:)" MONTHS R"()\b)"
      R"(|\b(?:in|on|by|until|till|before|after|next|this|early|late|mid)\s+(?:january|february|march|april|june|july|august|september|october|november|december)\b)"
      R"(|\b(?:on|by|until|till|before|after)\s+(?:the\s+)?\d{1,2}(?:st|nd|rd|th)\b)"
      R"(|\bo['’]?clock\b|\b(?:half|quarter)\s+(?:past|to|till|after)\b)"
      R"(|\b(?:\d{1,2}|)" HOUR_WORDS_VI R"()\s*(?:h|g|giờ|gio)\s*kém\b|\d\s*(?:h|g|giờ|gio|tiếng|tieng)?\s*rưỡi\b)"
      R"(|\b(?:at|lúc|vào lúc)\s+(?:)" HOUR_WORDS_EN "|" HOUR_WORDS_VI R"()\b)"
      // "an hour before 5pm", "1 tiếng trước 5h": hours counted from a time
      R"(|\b(?:\d+(?:[.,]\d+)?|half an?|an?|one|two|three|four|five|six|một|hai|ba|bốn|năm|sáu|nửa|vài)\s*)"
      R"((?:hours?|hrs?|h|tiếng|tieng|giờ|gio)\s+(?:before|after|earlier|later than|trước|sớm hơn)\b)"
      // "tmr at 9am"; "8-9h", "in 2 or 3 days": a range
      R"(|\b(?:tmr|tmrw|tmw|tmrow|tomorow|tommorow|tommorrow)\b|\b\d{1,2}\s*(?:[-–~]|or\b|hoặc\b))");
  // Reminders that repeat are not kept: no single time is what was meant.
  util::Regex recurring = compile(
      R"(\b(?:every|each)\s+(?:other\s+)?(?:day|days|morning|afternoon|evening|night|week|weekday|month|year|hour|minute|)"
      R"(monday|tuesday|wednesday|thursday|friday|saturday|sunday|\d+)\b|\b(?:daily|weekly|monthly|hourly|everyday)\b)"
      R"(|\b(?:hàng|hằng|mỗi)\s+(?:buổi\s+)?(?:ngày|tuần|tháng|năm|sáng|trưa|chiều|tối|đêm|giờ|tiếng|thứ|chủ nhật|\d+)\b)");
  // The same typed without marks; not "hang 2 pictures".
  util::Regex recurring_plain = compile(
      R"(\b(?:hang|moi)\s+(?:buoi\s+)?(?:ngay|tuan|thang|nam|sang|trua|chieu|toi|dem|gio|tieng|thu|chu nhat)\b|\bmoi\s+\d+\b)");
  // "tomorrow 7", "thứ 6 8": an hour left bare after a day or a part of the day.
  util::Regex bare_hour = compile(R"(\s+\d{1,2}\s*(?:[,.;!?]|\z))");
  // A day already gone: no reminder time.
  TwoWays past_day = two_ways(R"(\b(?:yesterday|last night|hôm qua|(?:sáng|trưa|chiều|tối|đêm)\s+qua)\b)");
  util::Regex request = compile(
      R"(^(?:/\S+\s+)?(?:(?:hãy|làm ơn|please|buddy,?|ơi,?)\s+)*(?:nhắc(?:\s+nhở)?\s+(?:tôi|mình|em|anh|chị)?(?:\s+(?:là|về|việc|để))?|remind\s+me(?:\s+(?:to|about|that))?|reminder:?|nhắc:?)?\s*)",
      true);
};
#undef HOUR_WORDS_VI
#undef HOUR_WORDS_EN
#undef CLOCK_LEAD
#undef MARK
#undef PAST_MINUTES
#undef MONTHS

const Patterns& P() {
  static const Patterns p;
  return p;
}

struct Offset {
  std::vector<Span> spans;
  double day_seconds = 0;  // from day and week units: these count on the local date
  double seconds = 0;      // from the others: these count on the clock
  bool refused = false;    // two offsets apart in the text: which one is meant?
  bool marked = true;      // a lead or tail word says it counts from now ("in", "nữa")
  double total() const { return day_seconds + seconds; }
};

// "tuần sau", "tháng sau", "hôm sau": the "sau" closes a day or week word
// ("thứ 2 tuần sau 8h") and leads no offset.
bool closes_period(std::string_view L, size_t sau_start) {
  std::string_view w = word_before(L, sau_start);
  return w == "tuần" || w == "tuan" || w == "tháng" || w == "năm" || w == "hôm" || w == "ngày";
}

// A lead word ("sau", "in", "trong vòng khoảng") that ends exactly at `pos`;
// only the few bytes before it are searched.
std::optional<size_t> lead_at(std::string_view L, size_t pos) {
  size_t from = pos > 48 ? pos - 48 : 0;
  while (from > 0 && (static_cast<unsigned char>(L[from]) & 0xC0) == 0x80) --from;
  auto m = P().lead.search(L.substr(from, pos - from));
  if (!m) return std::nullopt;
  size_t b = from + size_t(m->begin());
  if (group(L.substr(from), *m, 1) == "sau" && closes_period(L, b)) return std::nullopt;
  return b;
}

// Steps of the relative reading: "sau 2h30", "2h30 nữa" ...
std::optional<Offset> hours_minutes(std::string_view L, bool& clock_like) {
  auto m = P().hours_minutes.search(L);
  if (!m) return std::nullopt;
  bool lead = m->begin() != m->groups[1].first;
  if (lead && L.substr(size_t(m->begin())).starts_with("sau") && closes_period(L, size_t(m->begin()))) lead = false;
  if (!lead && !took_part(*m, 3)) {
    clock_like = true;  // "8h30" is a clock time
    return std::nullopt;
  }
  auto h = ascii_int(group(L, *m, 1)), mi = ascii_int(group(L, *m, 2));
  if (!h || !mi) return std::nullopt;
  size_t b = lead ? size_t(m->begin()) : size_t(m->groups[1].first);
  return Offset{{Span{b, size_t(m->end())}}, 0, double(*h * 3600 + *mi * 60)};
}

// A day-month right after byte `pos`: the "ngày" of "ngày 15/4" names a date.
bool date_follows(std::string_view L, size_t pos) {
  while (pos < L.size() && L[pos] == ' ') ++pos;
  size_t d = 0;
  while (pos + d < L.size() && d < 3 && L[pos + d] >= '0' && L[pos + d] <= '9') ++d;
  return d >= 1 && d <= 2 && pos + d + 1 < L.size() && (L[pos + d] == '/' || L[pos + d] == '.') &&
         L[pos + d + 1] >= '0' && L[pos + d + 1] <= '9';
}

// Only white space, a comma or "and" between two parts of one offset
// ("2 ngày 3 giờ nữa", "1 hour and 30 minutes").
bool joins_offset(std::string_view between) {
  std::string_view t = util::trim(between);
  if (!t.empty() && t.front() == ',') t = util::trim(t.substr(1));
  return t.empty() || t == "and" || t == "và";
}

// ... and numbers with units: "10 phút", "in 2 hours", "1 tiếng rưỡi nữa".
// A number counts only when it stands for an amount of time: not the hour
// of "lúc 8h", not part of a date, a price or a larger number, not the
// minutes of "kém 15" or "10 minutes past 9", and a decimal only beside a
// word that makes it relative ("1,5 giờ nữa").
std::optional<Offset> numbers_with_units(std::string_view L) {
  // Accepted matches joined by white space, a comma or "and" make one run;
  // a run is an offset when a lead or tail word marks it, or when it has no
  // hour unit (a bare "5 giờ" is a clock time).
  struct Run {
    size_t first = 0, last = 0;
    double day_seconds = 0, seconds = 0;
    bool hour_unit = false;
  };
  std::vector<Run> runs;
  for (const auto& m : P().number_unit.find_all(L)) {
    std::string_view num = group(L, m, 1), unit = group(L, m, 2);
    const size_t b = size_t(m.begin()), e = size_t(m.end());
    if (b >= 6 && L.substr(b - 6, 6) == "thứ ") continue;  // "thứ 2 tuần sau"
    if (b >= 4 && L.substr(b - 4, 4) == "thu ") continue;
    std::string_view before = word_before(L, b);
    if (clock_lead(before) || before == "kém") continue;
    if (P().past_to_after.match_at(L, e)) continue;
    const int64_t unit_s = unit_seconds(unit);
    if (unit_s == 60) {
      size_t from = b > 16 ? b - 16 : 0;
      while (from > 0 && (static_cast<unsigned char>(L[from]) & 0xC0) == 0x80) --from;
      if (P().after_hour.search(L.substr(from, b - from))) continue;
    }
    if ((unit == "ngày" || unit == "ngay") && date_follows(L, size_t(m.groups[2].second))) continue;
    double value;
    if (!num.empty() && num.front() >= '0' && num.front() <= '9') {
      if (joined_before(char_before(L, b))) continue;
      bool decimal = num.find_first_of(".,") != std::string_view::npos;
      if (decimal && !lead_at(L, b) && !P().tail.match_at(L, e)) continue;
      std::string n(num);
      std::replace(n.begin(), n.end(), ',', '.');
      auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), value);
      if (ec != std::errc() || p != n.data() + n.size()) continue;
    } else {
      auto w = number_word(num);
      if (!w || util::char_count(unit) <= 1 || !is_space_at(L, size_t(m.groups[1].second))) continue;
      value = *w;
    }
    if (runs.empty() || !joins_offset(L.substr(runs.back().last, b - runs.back().last))) runs.push_back(Run{b, e});
    Run& r = runs.back();
    double c = std::trunc(value * double(unit_s) + (took_part(m, 3) ? double(unit_s) / 2 : 0.0));
    (unit_s >= 86400 ? r.day_seconds : r.seconds) += c;
    if (unit_s == 3600) r.hour_unit = true;
    r.last = e;
  }
  std::optional<Offset> out;
  for (Run& r : runs) {
    bool found = false;
    if (auto lead = lead_at(L, r.first)) {
      r.first = *lead;
      found = true;
    }
    if (auto tail = P().tail.match_at(L, r.last)) {
      r.last = size_t(tail->end());
      found = true;
    }
    if (!found && r.hour_unit) continue;
    if (out) {  // two offsets apart in the text: which one is meant?
      out->refused = true;
      return out;
    }
    out = Offset{{Span{r.first, r.last}}, r.day_seconds, r.seconds};
    out->marked = found;
  }
  return out;
}

date::sys_days today_of(LocalTime now) { return date::sys_days(date::floor<date::days>(now).time_since_epoch()); }

// Years past this are no reminder time (and would leave the range of the
// nanosecond clock).
constexpr int64_t kLastYear = 2200;

std::optional<date::year_month_day> valid_date(int64_t y, int64_t m, int64_t d) {
  if (y < 1900 || y > kLastYear || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  date::year_month_day ymd{date::year(int(y)), date::month(unsigned(m)), date::day(unsigned(d))};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

int weekday_index(std::string_view name) {
  static constexpr const char* names[7][3] = {
      {"thứ hai", "thứ 2", "monday"}, {"thứ ba", "thứ 3", "tuesday"}, {"thứ tư", "thứ 4", "wednesday"},
      {"thứ năm", "thứ 5", "thursday"}, {"thứ sáu", "thứ 6", "friday"}, {"thứ bảy", "thứ 7", "saturday"},
      {"chủ nhật", "sunday", "chu nhat"}};
  static constexpr const char* toneless[6] = {"thu hai", "thu ba", "thu tu", "thu nam", "thu sau", "thu bay"};
  if (name.size() == 5 && name.starts_with("thu ") && name[4] >= '2' && name[4] <= '7') return name[4] - '2';
  for (int i = 0; i < 6; ++i)
    if (name == toneless[i]) return i;
  for (int i = 0; i < 7; ++i)
    for (const char* n : names[i])
      if (name == n) return i;
  return -1;
}

bool is_strip_punct(char c) { return c != 0 && std::strchr(",.;:-", c) != nullptr; }

// A trailing politeness word and the punctuation after it, trimmed from the
// end by hand: a pattern tried from every position costs the square of a
// long run of commas. White space is already single spaces here.
std::string_view drop_politeness(std::string_view s) {
  auto trailing = [](char c) { return c == ' ' || (c != 0 && std::strchr(",.;:!-", c) != nullptr); };
  size_t end = s.size();
  while (end > 0 && trailing(s[end - 1])) --end;
  size_t cut = end;
  for (std::string_view w : {"nhé", "nha", "nhá", "giúp tôi", "giúp mình", "giùm", "giùm tôi", "please"}) {
    if (w.size() >= end) continue;
    size_t b = end - w.size();
    if (s[b - 1] == ' ' && util::to_lower(s.substr(b, w.size())) == w) cut = std::min(cut, b - 1);
  }
  while (cut > 0 && s[cut - 1] == ' ') --cut;
  return s.substr(0, cut);
}
UTIL_NO_VIEW_OF_TEMPORARY(drop_politeness);

bool in_list(std::string_view w, std::span<const char* const> list) {
  return std::any_of(list.begin(), list.end(), [&](const char* x) { return w == x; });
}

// "gặp Mai", "Mai ơi": the "mai" at `start` is a name. After "nhắc" the
// guard's word is the one being reminded ("nhắc em mai …"), not a title.
bool guarded_name(std::string_view L, size_t start) {
  std::string_view before = word_before(L, start);
  if (in_list(before, kNameGuard)) {
    std::string_view lead = word_before(L, size_t(before.data() - L.data()));
    if (lead != "nhắc" && lead != "nhở" && lead != "giúp" && lead != "nhac" && lead != "nho" && lead != "giup")
      return true;
  }
  auto after = util::words(L.substr(start, 24));
  return after.size() > 1 && after[1].starts_with("ơi");
}

}  // namespace

std::optional<Span> find_word(std::string_view hay, std::string_view word) {
  if (word.empty()) return std::nullopt;
  auto alnum_before = [&](size_t s) {
    if (s == 0) return false;
    size_t b = s - 1;
    while (b > 0 && (static_cast<unsigned char>(hay[b]) & 0xC0) == 0x80) --b;
    auto cs = util::decode_utf8(hay.substr(b, s - b));
    return !cs.empty() && util::is_alnum(cs[0]);
  };
  auto alnum_at = [&](size_t s) {
    if (s >= hay.size()) return false;
    auto cs = util::decode_utf8(hay.substr(s, util::first_char_bytes(hay.substr(s))));
    return !cs.empty() && util::is_alnum(cs[0]);
  };
  size_t pos = 0;
  while (pos <= hay.size()) {
    size_t s = hay.find(word, pos);
    if (s == std::string_view::npos) return std::nullopt;
    if (!alnum_before(s) && !alnum_at(s + word.size())) return Span{s, s + word.size()};
    pos = s + word.size();
  }
  return std::nullopt;
}

namespace {

// The absolute pieces of a text: a date, a day word or weekday, a part of the
// day and a clock time, each with the span it was read from.
struct ClockTime {
  int hour = 0, minute = 0;
  int minus = 0;  // minutes before the hour: "9h kém 15", "quarter to 9"
  char mark = 0;  // 'a', 'p' or none
};

struct Pieces {
  std::optional<date::sys_days> day;
  bool explicit_date = false;  // written as a date ("15/4", "2025-04-01", "20 tháng 4")
  bool roll_week = false;      // a weekday of this week, which may roll to the next
  int weekday = -1;            // the weekday named, Monday 0
  std::optional<Span> day_span;
  Part part = Part::None;
  std::optional<Span> part_span;
  bool meal = false;  // "ăn tối", "bữa trưa": it tells the hour but stays in the task
  std::optional<ClockTime> clock;
  std::optional<Span> clock_span;
  bool any() const { return day || (part_span && !meal) || clock; }
  bool found() const { return day_span || part_span || clock_span; }
};

int weekday_of(date::sys_days d) { return int(date::weekday(d).iso_encoding()) - 1; }

// The words before a bare or decimal number that make it part of the task:
// "room 5", "tập 3", "python 3.9".
bool task_number_lead(std::string_view w) {
  static constexpr const char* words[] = {
      "version", "ver", "v", "bản", "room", "phòng", "tầng", "floor", "gate", "cổng", "table", "bàn", "chapter",
      "chương", "episode", "tập", "lesson", "bài", "top", "order", "số", "no", "number", "mục", "page", "trang",
      "level", "season", "score", "điểm", "node", "python", "java", "php", "ios", "android", "lớp", "class"};
  return in_list(w, words);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "8h", "7g15", "3pm", "20th": a number with a clock or ordinal mark.
bool clockish(std::string_view w) {
  if (w.empty() || !is_digit(w.front())) return false;
  size_t i = 0;
  while (i < w.size() && is_digit(w[i])) ++i;
  if (i == w.size()) return false;
  std::string_view rest = w.substr(i);
  for (std::string_view m : {"h", "g", "giờ", "gio", "am", "pm", "p", "phút", "phut", "st", "nd", "rd", "th", "min",
                             "mins", "hr", "hrs"}) {
    if (rest == m) return true;
    if (rest.starts_with(m) && (m == "h" || m == "g") && is_digit(rest[m.size()])) return true;  // "8h30"
  }
  return false;
}

bool digits_only(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return is_digit(c); });
}

bool ascii_word(std::string_view w) {
  return std::all_of(w.begin(), w.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Words about time, as written and, for a word typed without marks, as the
// list's words read without theirs ("truoc", "phut", "toi").
class Lexicon {
 public:
  explicit Lexicon(std::initializer_list<const char*> words) {
    for (const char* w : words) {
      words_.emplace_back(w);
      std::string plain = util::without_marks(w);
      if (plain != w) plain_.push_back(std::move(plain));
    }
  }
  bool has(std::string_view w) const {
    if (std::find(words_.begin(), words_.end(), w) != words_.end()) return true;
    return ascii_word(w) && std::find(plain_.begin(), plain_.end(), w) != plain_.end();
  }

 private:
  std::vector<std::string> words_, plain_;
};

// Words that name a time on their own.
bool time_word(std::string_view w) {
  static const Lexicon words{
      "sáng", "trưa", "chiều", "tối", "đêm", "morning", "afternoon", "evening", "night", "tonight", "tonite",
      "noon", "midnight", "today", "tomorrow", "tmr", "tmrw", "tmw", "tomorow", "tommorow", "tommorrow",
      "yesterday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday", "mondays",
      "tuesdays", "wednesdays", "thursdays", "fridays", "saturdays", "sundays", "weekday", "weekdays", "weekend",
      "weekends", "ago", "rưỡi", "kém", "daily", "weekly", "monthly", "hourly", "everyday", "o'clock", "oclock"};
  return words.has(w);
}

// "room 12.5", "bản 1.2", "1.10.3", "$12", "thứ 6": a number that is no date or time.
bool not_a_time(std::string_view L, size_t b, size_t e) {
  std::string_view w = word_before(L, b);
  if (w == "version" || w == "ver" || w == "v" || w == "bản" || w == "room" || w == "phòng") return true;
  // "thứ 6 tối" is Friday evening, not 6 pm
  if (w == "thứ" || w == "tháng" || w == "thu" || w == "thang") return true;
  if (joined_before(char_before(L, b))) return true;
  return e + 1 < L.size() && (L[e] == '.' || L[e] == '/') && L[e + 1] >= '0' && L[e + 1] <= '9';
}

// "vào ngày mai", "at noon", "by tonight": the word that leads a piece goes with it.
Span with_lead(std::string_view L, Span s) {
  std::string_view w = word_before(L, s.start);
  if (w == "at" || w == "by" || w == "on" || w == "lúc" || w == "vào" || w == "luc" || w == "vao") {
    size_t b = size_t(w.data() - L.data());
    std::string_view v = word_before(L, b);
    if ((w == "lúc" && v == "vào") || (w == "luc" && v == "vao")) b = size_t(v.data() - L.data());
    return {b, s.end};
  }
  return s;
}

// A day and month, in the year given, else this year or, once that date
// has passed, the next.
std::optional<date::sys_days> calendar_day(std::string_view y, int64_t mo, int64_t d, const date::year_month_day& today) {
  int64_t year = int(today.year());
  if (!y.empty()) {
    auto v = ascii_int(y);
    if (!v) return std::nullopt;
    year = *v < 100 ? *v + 2000 : *v;
  } else if (std::pair<int64_t, int64_t>(mo, d) <
             std::pair<int64_t, int64_t>(unsigned(today.month()), unsigned(today.day()))) {
    if (valid_date(year + 1, mo, d)) year += 1;
  }
  auto v = valid_date(year, mo, d);
  if (!v) return std::nullopt;
  return date::sys_days(*v);
}

int month_number(std::string_view name) {
  static constexpr const char* names[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int i = 0; i < 12; ++i)
    if (name.starts_with(names[i])) return i + 1;
  return 0;
}

// Digits, or an hour word ("bảy", "seven", "mười hai").
std::optional<int64_t> hour_value(std::string_view s) {
  if (auto v = ascii_int(s)) return v;
  static constexpr std::pair<const char*, int> words[] = {
      {"một", 1},  {"hai", 2},  {"ba", 3},    {"bốn", 4},   {"năm", 5},     {"sáu", 6},     {"bảy", 7},
      {"tám", 8},  {"chín", 9}, {"mười", 10}, {"mười một", 11}, {"mười hai", 12}, {"one", 1}, {"two", 2},
      {"three", 3}, {"four", 4}, {"five", 5}, {"six", 6},   {"seven", 7},   {"eight", 8},   {"nine", 9},
      {"ten", 10}, {"eleven", 11}, {"twelve", 12}};
  for (const auto& [w, v] : words)
    if (s == w) return v;
  return std::nullopt;
}

int64_t past_minutes(std::string_view w) {
  static constexpr std::pair<const char*, int> words[] = {
      {"five", 5},        {"ten", 10},         {"fifteen", 15}, {"twenty", 20},      {"twenty-five", 25},
      {"twenty five", 25}, {"thirty", 30},     {"forty", 40},   {"forty-five", 45},  {"forty five", 45}, {"fifty", 50}};
  for (const auto& [n, v] : words)
    if (w == n) return v;
  return -1;
}

char mark_of(std::string_view m) { return m.empty() ? 0 : m.front() == 'p' ? 'p' : 'a'; }

enum class Fit { Skip, Invalid, Ok };

// One clock match read in its form; Skip when the match is no clock time
// at all (an amount, a version), so the form's next match is tried.
Fit clock_of(Form f, std::string_view L, const util::RegexMatch& m, ClockTime& c) {
  auto g = [&](size_t i) { return group(L, m, i); };
  const size_t b = size_t(m.groups[1].first), e = size_t(m.groups[1].second);
  auto word_hour = [&](std::string_view unit) {  // "hai giờ", never "hai h"
    return !(g(1).front() >= '0' && g(1).front() <= '9') && unit != "giờ" && unit != "gio";
  };
  std::optional<int64_t> h;
  int64_t minute = 0, minus = 0;
  switch (f) {
    case Form::Dotted: {
      if (not_a_time(L, b, size_t(m.groups[2].second)) || price_after(L, size_t(m.groups[2].second))) return Fit::Skip;
      if (L[size_t(m.groups[1].second)] == '.' && task_number_lead(word_before(L, b))) return Fit::Skip;
      h = ascii_int(g(1));
      auto mi = ascii_int(g(2));
      if (!mi) return Fit::Invalid;
      minute = *mi;
      c.mark = mark_of(g(3));
      break;
    }
    case Form::Kem: {
      if (not_a_time(L, b, e) || word_hour(g(2))) return Fit::Skip;
      h = hour_value(g(1));
      auto k = ascii_int(g(3));
      if (!k) {
        auto w = number_word(g(3));
        if (w) k = int64_t(*w);
      }
      if (!k || *k < 1 || *k > 59) return Fit::Invalid;
      minus = *k;
      break;
    }
    case Form::Hours: {
      if (not_a_time(L, b, e) || word_hour(g(2))) return Fit::Skip;
      h = hour_value(g(1));
      if (g(3) == "rưỡi" || g(3) == "ruoi") minute = 30;
      else if (!g(3).empty()) {
        auto mi = ascii_int(g(3));
        if (!mi) return Fit::Invalid;
        minute = *mi;
      }
      break;
    }
    case Form::HalfBare:
      if (not_a_time(L, b, e)) return Fit::Skip;
      h = hour_value(g(1));
      minute = 30;
      break;
    case Form::Mark:
    case Form::OClock:
      if (not_a_time(L, b, e)) return Fit::Skip;
      h = hour_value(g(1));
      c.mark = mark_of(g(2));
      break;
    case Form::PastTo: {
      std::string_view amount = g(1), dir = g(3);
      bool digits = amount.front() >= '0' && amount.front() <= '9';
      if (digits && (dir == "to" || dir == "till") && !took_part(m, 2)) return Fit::Skip;  // "from 2 to 4"
      int64_t n = amount == "half" ? 30 : digits ? ascii_int(amount).value_or(-1) : amount.ends_with("quarter") ? 15 : past_minutes(amount);
      if (n < 1 || n > 59) return Fit::Invalid;
      (dir == "past" || dir == "after" ? minute : minus) = n;
      h = hour_value(g(4));
      c.mark = mark_of(g(5));
      break;
    }
    case Form::Lead:
      h = ascii_int(g(1));
      break;
    case Form::BeforePart: {
      // Only a number that starts the phrase, or follows a lead or a day
      // ("9 tối", "mai 8 tối"); "a table for 4 tonight" is four people.
      std::string_view w = word_before(L, size_t(m.begin()));
      bool day = time_word(w) || w == "mai" || w == "mốt" || w == "nay";
      if (not_a_time(L, b, e) || (!w.empty() && !clock_lead(w) && !day)) return Fit::Skip;
      h = ascii_int(g(1));
      break;
    }
  }
  if (!h || *h > 24 || minute > 59) return Fit::Invalid;
  if (c.mark && *h > 12) return Fit::Invalid;  // "13pm" is no time
  c.hour = int(*h);
  c.minute = int(minute);
  c.minus = int(minus);
  return Fit::Ok;
}

// "15.4" is a date where a person puts one: after a date lead ("ngày 15.4",
// "on 15.4"), or as the time phrase itself, at the start or after a time
// ("15.4 lúc 8h", "8h 15.4"). After a word of the task it belongs to the
// task ("ruby 3.4", "đọc sách 2.3"), and after a clock lead it is a clock
// time when it can be one ("lúc 9.30", "vào 10.12").
bool dotted_date_meant(std::string_view L, const util::RegexMatch& m, int64_t day, size_t minute_digits) {
  const size_t b = size_t(m.begin()), g1 = size_t(m.groups[1].first);
  const bool clock = minute_digits == 2 && day <= 24;
  std::string_view lead = b == g1 ? std::string_view() : word_before(L, g1);
  if (!lead.empty()) return !(clock && clock_lead(lead));
  std::string_view w = word_before(L, b);
  if (w.empty() || clockish(w) || time_word(w) || w == "mai" || w == "nay") return true;
  if (clock_lead(w)) return !clock;
  // Right after the request ("nhắc tôi 15.4 …") it still starts the phrase.
  auto req = P().request.search(L);
  return req && util::trim(L.substr(size_t(req->end()), b - std::min(b, size_t(req->end())))).empty() &&
         size_t(req->end()) <= b && req->end() > req->begin();
}

// L is the lower-cased text (pieces already read blanked out, if any); the
// original text decides the name guard's capital M.
Pieces read_pieces(std::string_view L, std::string_view text, const Lowered& low, date::sys_days today) {
  Pieces pc;
  const date::year_month_day ymd_today{today};
  auto set_date = [&](date::sys_days d, size_t b, size_t e) {
    pc.day = d;
    pc.explicit_date = true;
    pc.day_span = with_lead(L, Span{b, e});
  };

  // Explicit date; a day-month is the first one that is a calendar date
  // and neither a clock time ("lúc 9.30"), a version nor a price.
  if (auto m = P().iso_date.search(L)) {
    auto y = ascii_int(group(L, *m, 1)), mo = ascii_int(group(L, *m, 2)), d = ascii_int(group(L, *m, 3));
    if (y && mo && d)
      if (auto v = valid_date(*y, *mo, *d)) set_date(date::sys_days(*v), size_t(m->begin()), size_t(m->end()));
  } else {
    for (const auto& m : P().day_month.find_all(L)) {
      size_t g1 = size_t(m.groups[1].first);
      bool dotted = L[size_t(m.groups[1].second)] == '.';
      if (currency_sign(char_before(L, g1)) || price_after(L, size_t(m.end()))) continue;
      if (not_a_time(L, g1, size_t(m.end()))) continue;
      auto d = ascii_int(group(L, m, 1)), mo = ascii_int(group(L, m, 2));
      if (!d || !mo) continue;
      if (dotted && !dotted_date_meant(L, m, *d, group(L, m, 2).size())) continue;
      if (auto day = calendar_day(group(L, m, 3), *mo, *d, ymd_today)) {
        set_date(*day, size_t(m.begin()), size_t(m.end()));
        break;
      }
    }
    for (const auto& m : pc.day ? std::vector<util::RegexMatch>{} : P().day_month_vi.find_all(L)) {
      auto d = ascii_int(group(L, m, 1)), mo = ascii_int(group(L, m, 2));
      if (!d || !mo) continue;
      if (auto day = calendar_day(group(L, m, 3), *mo, *d, ymd_today)) {
        set_date(*day, size_t(m.begin()), size_t(m.end()));
        break;
      }
    }
    for (int order = 0; order < 2 && !pc.day; ++order) {
      const util::Regex& re = order == 0 ? P().day_month_en : P().month_day_en;
      for (const auto& m : re.find_all(L)) {
        auto d = ascii_int(group(L, m, order == 0 ? 1 : 2));
        int mo = month_number(group(L, m, order == 0 ? 2 : 1));
        if (!d || !mo) continue;
        if (auto day = calendar_day(group(L, m, 3), mo, *d, ymd_today)) {
          set_date(*day, size_t(m.begin()), size_t(m.end()));
          break;
        }
      }
    }
  }

  // Day words.
  if (!pc.day) {
    for (const auto& row : kDayWords) {
      auto occ = find_word(L, row.word);
      if (!occ) continue;
      std::string_view w = row.word;
      if (row.toneless && !word_before(L, occ->start).empty() && !clockish(word_before(L, occ->start))) continue;
      if (row.toneless && pronoun_toi(L, occ->start)) continue;
      if (w == "mai" || w == "mốt") {
        size_t orig = low.to_orig_start(occ->start);
        if (occ->start != 0 && orig < text.size() && text[orig] == 'M') continue;
        if (guarded_name(L, occ->start)) continue;
      }
      pc.day = today + date::days(row.days);
      pc.day_span = with_lead(L, *occ);
      if (row.part != Part::None) {
        pc.part = row.part;
        pc.part_span = pc.day_span;
      }
      break;
    }
  }

  // Weekdays.
  if (!pc.day) {
    if (auto m = P().weekday.search(L)) {
      int target = weekday_index(group(L, *m, 2));
      int wd = weekday_of(today);
      std::string_view next_word = group(L, *m, 1), week = group(L, *m, 3);
      bool next = next_word == "next" ||
                  (took_part(*m, 3) && (week.find("sau") != std::string_view::npos ||
                                        week.find("tới") != std::string_view::npos ||
                                        week.find("toi") != std::string_view::npos ||
                                        week.find("next") != std::string_view::npos));
      if (target >= 0) {
        if (next) {
          pc.day = today + date::days(target + 7 - wd);
        } else {
          pc.day = today + date::days(((target - wd) % 7 + 7) % 7);
          pc.roll_week = true;
        }
        pc.weekday = target;
        pc.day_span = with_lead(L, Span{size_t(m->begin()), size_t(m->end())});
      }
    }
  }

  // Part of the day. A meal ("ăn tối") counts only when nothing else names
  // a part, and is left in the task.
  auto after_weekday = [&](size_t pos) {
    if (pc.weekday < 0 || !pc.day_span || pc.day_span->end > pos) return false;
    return util::trim(L.substr(pc.day_span->end, pos - pc.day_span->end)).empty();
  };
  if (!pc.part_span) {
    std::optional<std::pair<Part, Span>> meal;
    for (const auto& row : kPartWords) {
      std::string_view w = row.word;
      for (size_t pos = 0; pos < L.size();) {
        auto occ = find_word(L.substr(pos), w);
        if (!occ) break;
        Span sp{pos + occ->start, pos + occ->end};
        pos = sp.end;
        auto after = util::words(L.substr(sp.end, 32));
        if (!after.empty() && in_list(after.front(), kPartExclusions)) continue;
        std::string_view before = word_before(L, sp.start);
        // Without marks, right after a clock time ("8h toi", "8 gio ruoi toi") or
        // a weekday ("thu 6 toi").
        const bool after_clock = clockish(before) || before == "gio" || before == "giờ" || before == "ruoi" ||
                                 before == "rưỡi" || before == "phut" || before == "phút";
        if (row.toneless && (pronoun_toi(L, sp.start) || (!after_clock && !after_weekday(sp.start)))) continue;
        if (before == "ăn" || before == "bữa" || before == "cơm") {
          if (!meal) meal = {row.part, sp};
          continue;
        }
        pc.part = row.part;
        pc.part_span = with_lead(L, sp);
        break;
      }
      if (pc.part_span) break;
    }
    if (!pc.part_span && meal) {
      pc.part = meal->first;
      pc.part_span = meal->second;
      pc.meal = true;
    }
  }

  // Clock time: each form at its first match that is a clock time at all;
  // when that one is not a valid time the form's later matches are not tried.
  for (Form f : kForms) {
    const util::Regex& re = P().clock[int(f)];
    // The next start is taken in the body: g++ destroys a for-condition's
    // variable before the loop's increment runs.
    for (size_t pos = 0; auto m = re.search(L, pos);) {
      pos = size_t(m->end());
      ClockTime c;
      Fit fit = clock_of(f, L, *m, c);
      if (fit == Fit::Skip) continue;
      if (fit == Fit::Ok) {
        pc.clock = c;
        pc.clock_span = Span{size_t(m->begin()), size_t(m->end())};
      }
      break;
    }
    if (pc.clock) break;
  }
  return pc;
}

// The hour of the day the clock and the part of the day give together.
std::pair<int, int> hour_minute(const std::optional<ClockTime>& clock, Part part) {
  if (!clock) return {default_hour(part), 0};
  int hour = clock->hour;
  if (clock->mark == 'a') {
    if (hour == 12) hour = 0;
  } else if (clock->mark == 'p') {
    if (hour != 12) hour = std::min(hour, 11) + 12;
  } else if (hour <= 12) {
    switch (part) {
      case Part::Noon:
        if (hour <= 5) hour += 12;
        break;
      case Part::Night:
        if (hour >= 6 && hour <= 11) hour += 12;
        else if (hour == 12) hour = 24;  // "12 giờ đêm": the midnight that ends the night's day
        break;
      case Part::Evening:
        hour = hour == 12 ? 24 : hour + 12;  // "12 tonight", "12 giờ tối": the midnight that ends the evening
        break;
      case Part::Afternoon:
        if (hour != 12) hour += 12;
        break;
      case Part::Midnight:
        if (hour == 12) hour = 0;
        break;
      default: break;
    }
  }
  return {hour, clock->minute};
}

// The moment of `day` the clock and the part give; before the hour for "kém".
LocalTime at_time(date::sys_days day, const Pieces& pc) {
  auto [hour, minute] = hour_minute(pc.clock, pc.part);
  hour = std::min(hour, 24);  // 24:00 is the start of the next day
  int minus = pc.clock ? pc.clock->minus : 0;
  return LocalTime(duration_cast<nanoseconds>(day.time_since_epoch())) + hours(hour) + minutes(minute - minus);
}

// A clock time that the part of the day cannot hold ("9pm this morning",
// "20h sáng mai") disagrees with it.
bool clock_fits_part(const Pieces& pc) {
  if (!pc.clock || !pc.part_span || pc.meal) return true;
  const int h = hour_minute(pc.clock, pc.part).first;
  switch (pc.part) {
    case Part::Morning: return h <= 12;
    case Part::Noon: return h >= 10 && h <= 17;
    case Part::Afternoon: return h >= 12;
    case Part::Evening: return h >= 13 || h == 0;
    case Part::Night: return h >= 18 || h <= 5;
    case Part::Midnight: return h == 0 || h == 24;
    default: return true;
  }
}

// A bare hour right after the day or the part of the day, with nothing after
// it ("tomorrow 7"): an hour that no reading placed.
bool bare_hour_after(std::string_view masked, const Pieces& pc) {
  for (const auto& s : {pc.day_span, pc.part_span})
    if (s && P().bare_hour.match_at(masked, s->end)) return true;
  return false;
}

// Whether a further piece of the text says what the first ones say.
bool agrees(const Pieces& pc, const Pieces& more) {
  if (more.day) {
    if (!pc.day) return false;
    if (more.roll_week) {
      if (weekday_of(*pc.day) != more.weekday) return false;  // "20/3 thứ 5"
    } else if (*pc.day != *more.day) {
      return false;
    }
  }
  if (more.part_span && !more.meal && more.part != pc.part) return false;
  if (more.clock) {
    if (!pc.clock) return false;
    auto a = hour_minute(pc.clock, pc.part), b = hour_minute(more.clock, pc.part);
    if (a.first * 60 + a.second - pc.clock->minus != b.first * 60 + b.second - more.clock->minus) return false;
  }
  return true;
}

void add_spans(std::vector<Span>& out, const Pieces& pc, bool with_day) {
  for (const auto& s : {with_day ? pc.day_span : std::nullopt, pc.meal ? std::nullopt : pc.part_span, pc.clock_span})
    if (s && std::find(out.begin(), out.end(), *s) == out.end()) out.push_back(*s);
}

void blank(std::string& masked, const std::optional<Span>& s) {
  if (s) std::fill(masked.begin() + long(s->start), masked.begin() + long(s->end), ' ');
}

void blank(std::string& masked, const Pieces& pc) {
  blank(masked, pc.day_span);
  blank(masked, pc.part_span);
  blank(masked, pc.clock_span);
}

// Every further piece of the text must say what `pc` says (their spans join
// `spans`), and nothing about time may be left that no reading placed:
// "update to 3.10 tomorrow at 9am" or "tuần sau 8h" are no time rather than
// a guess.
bool settle(std::string& masked, std::string_view text, const Lowered& low, date::sys_days today, const Pieces& pc,
            std::vector<Span>& spans) {
  blank(masked, pc);
  for (int i = 0; i < 8; ++i) {
    Pieces more = read_pieces(masked, text, low, today);
    if (!more.found()) return !P().unread.search(masked);
    if (!agrees(pc, more)) return false;
    add_spans(spans, more, true);
    blank(masked, more);
  }
  return false;
}

void sort_spans(std::vector<Span>& spans) {
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return std::tie(a.start, a.end) < std::tie(b.start, b.end); });
}

// ---- every word about time is read ----
//
// The readings above each take the bits of text they understood. A word
// about time left over beside them ("last friday", "10 phút trước",
// "between 3 and 4pm", "4 tonight") means the reading is not what was said:
// the answer is that we couldn't tell, never a guess.

struct Token {
  size_t b = 0, e = 0;
  std::string_view w;
  bool read = false;  // inside a span a reading took
};

std::vector<Token> tokens_of(std::string_view L, const std::vector<Span>& spans) {
  std::vector<Token> out;
  for (size_t i = 0; i < L.size();) {
    size_t n = util::first_char_bytes(L.substr(i));
    auto cs = util::decode_utf8(L.substr(i, n));
    bool word = !cs.empty() && util::is_alnum(cs[0]);
    if (!word) {
      i += std::max<size_t>(n, 1);
      continue;
    }
    size_t b = i;
    while (i < L.size()) {
      size_t k = util::first_char_bytes(L.substr(i));
      auto c = util::decode_utf8(L.substr(i, k));
      if (c.empty() || !util::is_alnum(c[0])) break;
      i += std::max<size_t>(k, 1);
    }
    Token t{b, i, L.substr(b, i - b)};
    t.read = std::any_of(spans.begin(), spans.end(), [&](const Span& s) { return s.start <= b && i <= s.end; });
    out.push_back(t);
  }
  return out;
}

// Amounts of time: a unit right after a number is one.
bool unit_word(std::string_view w) {
  static const Lexicon words{"giây", "second", "seconds", "sec", "secs", "phút", "minute", "minutes", "min",
                             "mins", "giờ", "tiếng", "hour", "hours", "hr", "hrs", "ngày", "day", "days",
                             "tuần", "week", "weeks", "tháng", "month", "months", "year", "years", "h", "p"};
  return words.has(w);
}

bool amount_word(std::string_view w) {
  static const Lexicon words{"a", "an", "one", "two", "three", "four", "five", "six", "seven",
                             "eight", "nine", "ten", "fifteen", "twenty", "thirty", "few", "half",
                             "một", "hai", "ba", "bốn", "năm", "sáu", "bảy", "tám", "chín",
                             "mười", "nửa", "vài", "lăm", "mươi"};
  return digits_only(w) || words.has(w);
}

// Words that count a time from another: beside an amount or a time they
// say which way ("10 phút trước", "30 minutes before", "last friday",
// "thứ 6 vừa rồi").
bool direction_word(std::string_view w) {
  static const Lexicon words{"past", "to", "till", "before", "after", "last", "next", "previous", "prior", "nữa",
                             "trước", "sau", "tới", "later", "earlier", "sớm", "muộn", "ago", "vừa"};
  return words.has(w);
}

// Words that join or bound two times: "between 3 and 4pm", "9h hoặc 10h".
bool connector_word(std::string_view w) {
  static const Lexicon words{"or", "and", "between", "from", "until", "every", "each",
                             "hoặc", "và", "từ", "đến", "tuần", "tháng", "mỗi"};
  return words.has(w);
}

// The meal of "ăn tối" or a word such as "tối ưu" is no part of the day.
bool plain_part_word(const std::vector<Token>& t, size_t i) {
  std::string_view w = t[i].w;
  bool part = w == "sáng" || w == "trưa" || w == "chiều" || w == "tối" || w == "đêm";
  if (!part) return false;
  if (i + 1 < t.size() && in_list(t[i + 1].w, kPartExclusions)) return true;
  if (i > 0 && (t[i - 1].w == "ăn" || t[i - 1].w == "bữa" || t[i - 1].w == "cơm")) return true;
  return false;
}

// "mai" and "mốt" that the name guard reads as names.
bool name_word(std::string_view L, std::string_view text, const Lowered& low, const std::vector<Token>& t, size_t i) {
  if (t[i].w != "mai" && t[i].w != "mốt") return false;
  size_t orig = low.to_orig_start(t[i].b);
  if (t[i].b != 0 && orig < text.size() && text[orig] == 'M') return true;
  return guarded_name(L, t[i].b);
}

// Whether every word about time in L is inside `spans`.
bool all_time_read(std::string_view L, std::string_view text, const Lowered& low, const std::vector<Span>& spans) {
  auto t = tokens_of(L, spans);
  auto joined = [&](size_t a, size_t b) {  // only white space between tokens a < b
    for (size_t k = t[a].e; k < t[b].b; ++k)
      if (L[k] != ' ' && L[k] != '\t') return false;
    return true;
  };
  // "2.5", "18.17": the digits after the point belong to the number before.
  auto decimal_tail = [&](size_t i) {
    return i > 0 && t[i - 1].e + 1 == t[i].b && (L[t[i - 1].e] == '.' || L[t[i - 1].e] == ',') &&
           digits_only(t[i - 1].w) && digits_only(t[i].w);
  };
  auto beside = [&](size_t i, auto&& pred) {
    return (i > 0 && joined(i - 1, i) && pred(i - 1)) || (i + 1 < t.size() && joined(i, i + 1) && pred(i + 1));
  };
  // A word of a day, a weekday or a clock time that a reading took ("6" of
  // "thứ 6"), not the lead before it ("lúc", "at").
  auto read_time = [&](size_t k) { return t[k].read && !clock_lead(t[k].w) && t[k].w != "on"; };
  // Typed without marks, "kem" (ice cream), "ruoi" (a fly) and "mot" (one)
  // are about time only beside a number or a time: "2h kem 15", "8h ruoi",
  // "mot 9h", "kem mai"; not "an kem luc 3h".
  auto near_clock = [&](size_t k) { return digits_only(t[k].w) || clockish(t[k].w) || read_time(k); };
  auto timeish = [&](size_t i) {
    std::string_view w = t[i].w;
    if (w == "kem" || w == "ruoi") return beside(i, near_clock);
    if (w == "mot") return beside(i, [&](size_t k) { return near_clock(k) || clock_lead(t[k].w); });
    if (plain_part_word(t, i) || name_word(L, text, low, t, i)) return false;
    if (w == "toi" && pronoun_toi(L, t[i].b)) return false;
    return time_word(w) || clockish(w) || w == "mai" || w == "mốt";
  };
  auto amount = [&](size_t i) {  // "2 tiếng", "a week"
    return unit_word(t[i].w) && i > 0 && joined(i - 1, i) && amount_word(t[i - 1].w);
  };
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].read) continue;
    std::string_view w = t[i].w;
    if (w == "toi" && pronoun_toi(L, t[i].b)) continue;
    if (timeish(i)) return false;
    if (digits_only(w) && !decimal_tail(i)) {
      bool task = i > 0 && joined(i - 1, i) && task_number_lead(t[i - 1].w);
      if (!task && beside(i, timeish)) return false;  // "4 tonight", "between 9 and 10 tomorrow"
    }
    // "to", "till", "past" place a time only between numbers: "ten to 9",
    // "3 till 5pm"; "at noon to eat" is the task.
    const bool between_numbers_only = w == "to" || w == "till" || w == "past";
    auto number_like = [&](size_t k) {  // not the "1" of "to 1.10.3"
      bool in_decimal = decimal_tail(k) || (k + 1 < t.size() && decimal_tail(k + 1));
      if (digits_only(t[k].w)) return !in_decimal;
      return clockish(t[k].w) || hour_value(t[k].w).has_value();
    };
    if (between_numbers_only) {
      // "to 9", "ten to", "20 minutes to"; not "at 5pm to pay rent"
      if (i + 1 < t.size() && joined(i, i + 1) && number_like(i + 1)) return false;
      if (i > 0 && joined(i - 1, i) && !clockish(t[i - 1].w) && (number_like(i - 1) || amount(i - 1))) return false;
      // "this past monday"
      if (w == "past" && i + 1 < t.size() && joined(i, i + 1) && timeish(i + 1)) return false;
    } else if (direction_word(w)) {
      // "before 5pm", "trước 5h chiều": a deadline, read as its time.
      bool deadline = (w == "before" || w == "trước" || w == "truoc") && i + 1 < t.size() && joined(i, i + 1) &&
                      t[i + 1].read && timeish(i + 1) && !(i > 0 && joined(i - 1, i) && (amount(i - 1) || timeish(i - 1)));
      // Beside anything a reading took ("last at 7pm"); "nữa" only says
      // "from now" after an amount or a time, so "lần nữa lúc 9h" is the
      // task's, as "sớm" is in "dậy sớm lúc 6h".
      const bool tail_only = w == "nữa" || w == "nua" || w == "sớm" || w == "som" || w == "muộn" || w == "muon" ||
                             w == "later" || w == "earlier";
      if (!deadline && beside(i, [&](size_t k) {
            return timeish(k) || amount(k) || (tail_only ? read_time(k) : t[k].read);
          }))
        return false;
    }
    // "10 phút nữa hoặc", "mỗi lúc 8h": beside what a reading took as well;
    // "or" and "and" may close it ("in an hour or two"), and "tuần" after
    // a number is an amount of the task ("lịch 1 tuần lúc 5h").
    const bool closes = w == "or" || w == "and" || w == "và" || w == "va";
    const bool unit = unit_word(w);
    if (connector_word(w) && beside(i, [&](size_t k) {
          return timeish(k) || (amount(k) && !t[k].read) || (!closes && (unit ? read_time(k) : t[k].read));
        }))
      return false;
    // a weekday no reading took: "thứ 6", "thu hai", "chu nhat"
    if (w == "thứ" && i + 1 < t.size() && joined(i, i + 1)) return false;
    if (w == "thu" && i + 1 < t.size() && joined(i, i + 1) &&
        (weekday_index("thu " + std::string(t[i + 1].w)) >= 0))
      return false;
    if ((w == "chủ" || w == "chu") && i + 1 < t.size() && joined(i, i + 1) && util::without_marks(t[i + 1].w) == "nhat")
      return false;
  }
  return true;
}

}  // namespace

namespace {

int64_t unix_of(Instant t) { return duration_cast<seconds>(floor<seconds>(t).time_since_epoch()).count(); }

// A day already gone; not the "toi qua" of "nhac toi qua nha" (remind me to come over).
bool past_day(std::string_view L) {
  if (P().past_day.marked.search(L)) return true;
  for (const auto& m : P().past_day.plain.find_all(L))
    if (!(L.substr(size_t(m.begin())).starts_with("toi") && pronoun_toi(L, size_t(m.begin())))) return true;
  return false;
}

// In the hour the clock repeats, the pass of the reading that is still ahead.
WhenParse absolute(std::vector<Span> spans, LocalTime due, Instant inow) {
  sort_spans(spans);
  return WhenParse{std::move(spans), due, unix_of(from_local_after(due, inow))};
}

// `now` both on the wall clock and as the instant it stands for: in an hour
// the clock repeats, only the instant tells the two passes apart.
std::optional<WhenParse> read_pieces_when(std::string_view text, const Lowered& low, LocalTime now, Instant inow,
                                          bool* passed) {
  std::string_view L = low.text;
  if (util::trim(L).empty()) return std::nullopt;
  if (past_day(L)) return std::nullopt;  // "hôm qua", "yesterday"
  // "every day at 8am", "hàng ngày lúc 8h", "moi sang 7h"
  if (P().recurring.search(L) || P().recurring_plain.search(L)) return std::nullopt;
  const date::sys_days today = today_of(now);

  // Relative times.
  bool clock_like = false;
  std::optional<Offset> rel = hours_minutes(L, clock_like);
  if (!rel) rel = numbers_with_units(L);
  if (rel && rel->refused) return std::nullopt;
  // "buy a week planner at 5pm", "học 30 phút lúc 8h": an amount without
  // "in", "sau" or "nữa" beside a time of day is part of the task.
  if (rel && !rel->marked) {
    std::string masked(L);
    for (const auto& sp : rel->spans) blank(masked, sp);
    if (read_pieces(masked, text, low, today).any()) rel.reset();
  }
  if (rel && rel->total() > kMaxOffsetSeconds) return std::nullopt;
  if (rel && rel->total() > 0) {
    // What the rest of the text says must agree with the offset.
    std::string masked(L);
    for (const auto& sp : rel->spans) blank(masked, sp);
    Pieces pc = read_pieces(masked, text, low, today);
    const int64_t days = int64_t(rel->day_seconds) / 86400;
    const int64_t secs = int64_t(rel->seconds) + int64_t(rel->day_seconds) % 86400;
    // "in 3 hours tomorrow", "10 phút nữa ngày 15/4": which one?
    if (pc.day) return std::nullopt;
    // "3 ngày nữa lúc 8h sáng": the offset's day at that time. A clock or a
    // part of the day beside hours or minutes cannot hold both.
    const bool timed = pc.clock || (pc.part_span && !pc.meal);
    if (timed && (days == 0 || secs != 0)) return std::nullopt;
    std::vector<Span> spans = rel->spans;
    add_spans(spans, pc, false);
    if (!settle(masked, text, low, today, pc, spans) || !clock_fits_part(pc)) return std::nullopt;
    bool clock_again = false;
    auto again = hours_minutes(masked, clock_again);
    if (!again) again = numbers_with_units(masked);
    if (again && (again->refused || again->total() > 0)) return std::nullopt;  // a second offset
    if (timed) return absolute(std::move(spans), at_time(today + date::days(days), pc), inow);
    // Days on the local date, the rest on the clock.
    Instant at = (days ? from_local(now + date::days(days)) : inow) + seconds(secs);
    return WhenParse{std::move(spans), to_local(at), unix_of(at)};
  }

  // Words for now.
  std::string_view trimmed = util::trim(L);
  for (const char* w : {"now", "ngay", "right now", "bây giờ", "ngay bây giờ"})
    if (trimmed == w) return WhenParse{{Span{0, L.size()}}, to_local(inow + seconds(5)), unix_of(inow + seconds(5))};

  Pieces pc = read_pieces(L, text, low, today);
  if (!pc.any()) return std::nullopt;
  std::vector<Span> spans;
  add_spans(spans, pc, true);
  std::string masked(L);
  if (!settle(masked, text, low, today, pc, spans) || !clock_fits_part(pc) || bare_hour_after(masked, pc))
    return std::nullopt;
  // Gone or ahead by the instant: in an hour the clock repeats, a reading
  // whose first pass has gone may still have its second ahead.
  auto ahead = [&](LocalTime d) { return from_local_after(d, inow) > inow; };
  LocalTime due = at_time(pc.day.value_or(today), pc);
  if (!pc.day && !ahead(due)) due += date::days(1);
  else if (pc.roll_week && !ahead(due)) due += date::days(7);
  if (!ahead(due)) {
    if (passed) *passed = true;
    return std::nullopt;
  }
  return absolute(std::move(spans), due, inow);
}

// A reading stands only when it took every word about time, and is after now.
std::optional<WhenParse> read_when(std::string_view text, LocalTime now, Instant inow, bool* passed = nullptr) {
  const Lowered low = lower(text);
  auto r = read_pieces_when(text, low, now, inow, passed);
  if (!r || !all_time_read(low.text, text, low, r->spans)) return std::nullopt;
  if (r->at <= unix_of(inow)) {
    if (passed) *passed = true;
    return std::nullopt;
  }
  return r;
}

std::optional<std::pair<WhenParse, std::string>> split_with(std::string_view text, std::optional<WhenParse> r) {
  if (!r) return std::nullopt;
  const Lowered low = lower(text);
  std::string rest;
  size_t cursor = 0;
  for (const auto& s : r->spans) {
    size_t start = low.to_orig_start(s.start), end = low.to_orig_end(s.end);
    if (start < cursor) {
      cursor = std::max(cursor, end);
      continue;
    }
    rest.append(text.substr(cursor, start - cursor));
    rest += ' ';
    cursor = end;
  }
  rest.append(text.substr(std::min(cursor, text.size())));
  std::string task = clean_task(rest);
  return std::pair{std::move(*r), std::move(task)};
}

}  // namespace

std::optional<WhenParse> parse_when_at(std::string_view text, Instant now) {
  return read_when(text, to_local(now), now);
}

std::optional<WhenParse> parse_when_at(std::string_view text, LocalTime now) {
  return read_when(text, now, from_local(now));
}

bool time_passed(std::string_view text, Instant now) {
  bool passed = false;
  return !read_when(text, to_local(now), now, &passed) && passed;
}

std::optional<LocalTime> parse_when(std::string_view text) {
  auto r = parse_when_at(text, clock_now());
  if (!r) return std::nullopt;
  return r->due;
}

std::optional<std::pair<WhenParse, std::string>> split_request_at(std::string_view text, Instant now) {
  return split_with(text, parse_when_at(text, now));
}

std::optional<std::pair<WhenParse, std::string>> split_request_at(std::string_view text, LocalTime now) {
  return split_with(text, parse_when_at(text, now));
}

std::string clean_task(std::string_view text) {
  std::string s;
  for (auto w : util::words(text)) {
    if (!s.empty()) s += ' ';
    s += w;
  }
  if (auto m = P().request.search(s)) s.erase(size_t(m->begin()), size_t(m->end() - m->begin()));
  s.resize(drop_politeness(s).size());
  auto strip = [](std::string_view v) {
    for (;;) {
      std::string_view t = util::trim(v);
      while (!t.empty() && is_strip_punct(t.front())) t.remove_prefix(1);
      while (!t.empty() && is_strip_punct(t.back())) t.remove_suffix(1);
      if (t.size() == v.size()) return t;
      v = t;
    }
  };
  std::string_view t = strip(s);
  if (t.empty()) return "";
  size_t n = util::first_char_bytes(t);
  return util::to_upper(t.substr(0, n)) + std::string(t.substr(n));
}

}  // namespace reminders
