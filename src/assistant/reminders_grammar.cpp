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

// Lower-cased text with, for each of its bytes, the original character it
// came from, so spans found here map back even when lower-casing changes
// byte lengths.
struct Lowered {
  std::string text;
  std::vector<size_t> from_start, from_end;  // per byte of `text`
  size_t orig_size = 0;

  size_t to_orig_start(size_t i) const { return i < text.size() ? from_start[i] : orig_size; }
  size_t to_orig_end(size_t i) const { return i == 0 ? 0 : (i <= text.size() ? from_end[i - 1] : orig_size); }
};

Lowered lower(std::string_view s) {
  Lowered l;
  l.orig_size = s.size();
  size_t pos = 0;
  while (pos < s.size()) {
    size_t n = std::max<size_t>(util::first_char_bytes(s.substr(pos)), 1);
    std::string low = util::to_lower(s.substr(pos, n));
    l.text += low;
    l.from_start.insert(l.from_start.end(), low.size(), pos);
    l.from_end.insert(l.from_end.end(), low.size(), pos + n);
    pos += n;
  }
  return l;
}

util::Regex compile(std::string_view p, bool icase = false) {
  auto r = util::Regex::compile(p, {icase});
  if (!r) throw std::logic_error(std::string("reminder pattern: ") + r.error());
  return *r;
}

std::string_view group(std::string_view s, const util::RegexMatch& m, size_t i) {
  if (i >= m.groups.size() || m.groups[i].first < 0) return {};
  return s.substr(static_cast<size_t>(m.groups[i].first),
                  static_cast<size_t>(m.groups[i].second - m.groups[i].first));
}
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

std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space_at(s, i)) i += util::first_char_bytes(s.substr(i));
    size_t b = i;
    while (i < s.size() && !is_space_at(s, i)) i += std::max<size_t>(util::first_char_bytes(s.substr(i)), 1);
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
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
};
constexpr DayWord kDayWords[] = {
    {"day after tomorrow", 2, Part::None}, {"ngày kia", 2, Part::None},        {"ngày mốt", 2, Part::None},
    {"sáng ngày mai", 1, Part::Morning},   {"trưa ngày mai", 1, Part::Noon},    {"chiều ngày mai", 1, Part::Afternoon},
    {"tối ngày mai", 1, Part::Evening},    {"sáng mai", 1, Part::Morning},      {"trưa mai", 1, Part::Noon},
    {"chiều mai", 1, Part::Afternoon},     {"tối mai", 1, Part::Evening},       {"đêm mai", 1, Part::Night},
    {"tomorrow morning", 1, Part::Morning}, {"tomorrow afternoon", 1, Part::Afternoon},
    {"tomorrow evening", 1, Part::Evening}, {"tomorrow night", 1, Part::Night}, {"ngày mai", 1, Part::None},
    {"tomorrow", 1, Part::None},           {"mốt", 2, Part::None},              {"mai", 1, Part::None},
    {"sáng nay", 0, Part::Morning},        {"trưa nay", 0, Part::Noon},         {"chiều nay", 0, Part::Afternoon},
    {"tối nay", 0, Part::Evening},         {"đêm nay", 0, Part::Night},         {"this morning", 0, Part::Morning},
    {"this afternoon", 0, Part::Afternoon}, {"this evening", 0, Part::Evening}, {"tonight", 0, Part::Evening},
    {"hôm nay", 0, Part::None},            {"today", 0, Part::None},
};
// "mai" and "mốt" are also first names: not a day after these words.
constexpr const char* kNameGuard[] = {"em", "anh", "cô", "bà", "cho", "con", "dì", "chú", "bác",
                                      "ông", "tên", "nhà", "chị", "bạn", "với", "gặp", "cậu"};

struct PartWord {
  const char* word;
  Part part;
};
constexpr PartWord kPartWords[] = {
    {"buổi sáng", Part::Morning},  {"buổi trưa", Part::Noon},         {"buổi chiều", Part::Afternoon},
    {"buổi tối", Part::Evening},   {"sáng", Part::Morning},           {"trưa", Part::Noon},
    {"chiều", Part::Afternoon},    {"tối", Part::Evening},            {"đêm", Part::Night},
    {"in the morning", Part::Morning}, {"in the afternoon", Part::Afternoon}, {"in the evening", Part::Evening},
    {"at night", Part::Night},     {"noon", Part::Noon},              {"midnight", Part::Midnight},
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

struct Patterns {
  util::Regex hours_minutes = compile(
      R"((?:\b(?:sau|in|trong|after)\s+)?\b(\d{1,2})\s*(?:h|giờ|tiếng)\s*(\d{1,2})(?:\s*(?:p|phút))?\s*(nữa|later|from now)?)");
  util::Regex number_unit = compile(
      R"(\b(\d+(?:[.,]\d+)?|một|mot|hai mươi|ba mươi|bốn mươi lăm|mười lăm|hai|ba|bốn|năm|sáu|bảy|tám|chín|mười|nửa|vài|an?|one|two|three|four|five|six|seven|eight|nine|ten|fifteen|twenty|thirty|forty[- ]five|half an?|a few|few)\s*(giây|seconds?|secs?|phút|phut|minutes?|mins?|tiếng|tieng|giờ|gio|hours?|hrs?|hr|ngày|ngay|days?|tuần|tuan|weeks?|h|p|s)\b(\s*rưỡi|\s+and a half)?)");
  util::Regex lead = compile(R"((?:\b(?:sau|in|trong vòng|trong|after|within)\s+(?:khoảng\s+|about\s+|around\s+)?)\z)");
  util::Regex tail = compile(R"(\s*(nữa|nua|later|from now|sau)\b)");
  util::Regex iso_date = compile(R"(\b(\d{4})-(\d{1,2})-(\d{1,2})\b)");
  util::Regex day_month = compile(R"((?:\bngày\s+|\bon\s+)?\b(\d{1,2})[/.](\d{1,2})(?:[/.](\d{2,4}))?\b)");
  util::Regex weekday = compile(
      R"((?:\b(next|this|on)\s+)?\b(thứ hai|thứ ba|thứ tư|thứ năm|thứ sáu|thứ bảy|thứ [2-7]|chủ nhật|monday|tuesday|wednesday|thursday|friday|saturday|sunday)\b(\s+(?:tuần sau|tuần tới|next week|tuần này|this week))?)");
  util::Regex clock[4] = {
      compile(R"((?:\b(?:lúc|vào lúc|vào|at|by)\s+)?\b(\d{1,2})[:.](\d{2})\s*(am|pm|a\.m\.|p\.m\.)?)"),
      compile(R"((?:\b(?:lúc|vào lúc|vào|at|by)\s+)?\b(\d{1,2})\s*(?:h|g|giờ|gio)(?:\s*(\d{1,2}|rưỡi)(?:\s*(?:p|phút))?)?\b)"),
      compile(R"((?:\b(?:lúc|vào lúc|vào|at|by)\s+)?\b(\d{1,2})\s*(am|pm|a\.m\.|p\.m\.))"),
      compile(R"(\b(?:lúc|vào lúc|at)\s+(\d{1,2})\b)"),
  };
  util::Regex request = compile(
      R"(^(?:/\S+\s+)?(?:(?:hãy|làm ơn|please|buddy,?|ơi,?)\s+)*(?:nhắc(?:\s+nhở)?\s+(?:tôi|mình|em|anh|chị)?(?:\s+(?:là|về|việc|để))?|remind\s+me(?:\s+(?:to|about|that))?|reminder:?|nhắc:?)?\s*)",
      true);
  util::Regex politeness =
      compile(R"((?:\s+(?:nhé|nha|nhá|giúp tôi|giúp mình|giùm|giùm tôi|please))?[\s,.;:!-]*$)", true);
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

struct Offset {
  std::vector<Span> spans;
  double seconds = 0;
};

// Steps of the relative reading: "sau 2h30", "2h30 nữa" ...
std::optional<Offset> hours_minutes(std::string_view L, bool& clock_like) {
  auto m = P().hours_minutes.search(L);
  if (!m) return std::nullopt;
  bool lead = m->begin() != m->groups[1].first;
  if (!lead && !took_part(*m, 3)) {
    clock_like = true;  // "8h30" is a clock time
    return std::nullopt;
  }
  auto h = ascii_int(group(L, *m, 1)), mi = ascii_int(group(L, *m, 2));
  if (!h || !mi) return std::nullopt;
  return Offset{{Span{size_t(m->begin()), size_t(m->end())}}, double(*h * 3600 + *mi * 60)};
}

// ... and numbers with units: "10 phút", "in 2 hours", "1 tiếng rưỡi nữa".
std::optional<Offset> numbers_with_units(std::string_view L) {
  double sum = 0;
  bool any = false, hour_unit = false;
  size_t first = 0, last = 0;
  for (const auto& m : P().number_unit.find_all(L)) {
    std::string_view num = group(L, m, 1), unit = group(L, m, 2);
    double value;
    if (!num.empty() && num.front() >= '0' && num.front() <= '9') {
      std::string n(num);
      std::replace(n.begin(), n.end(), ',', '.');
      auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), value);
      if (ec != std::errc() || p != n.data() + n.size()) continue;
    } else {
      auto w = number_word(num);
      if (!w || util::char_count(unit) <= 1 || !is_space_at(L, size_t(m.groups[1].second))) continue;
      value = *w;
    }
    if (m.begin() >= 6 && L.substr(size_t(m.begin()) - 6, 6) == "thứ ") continue;  // "thứ 2 tuần sau"
    int64_t unit_s = unit_seconds(unit);
    double c = std::trunc(value * double(unit_s) + (took_part(m, 3) ? double(unit_s) / 2 : 0.0));
    sum += c;
    if (unit_s == 3600) hour_unit = true;
    if (!any) first = size_t(m.begin());
    last = size_t(m.end());
    any = true;
  }
  if (!any) return std::nullopt;
  bool found = false;
  if (auto lead = P().lead.search(L.substr(0, first))) {
    first = size_t(lead->begin());
    found = true;
  }
  if (auto tail = P().tail.match_at(L, last)) {
    last = size_t(tail->end());
    found = true;
  }
  if (!found && hour_unit) return std::nullopt;  // a bare "5 giờ" is a clock time
  return Offset{{Span{first, last}}, sum};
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
      {"chủ nhật", "sunday", "sunday"}};
  for (int i = 0; i < 7; ++i)
    for (const char* n : names[i])
      if (name == n) return i;
  return -1;
}

bool is_strip_punct(char c) { return c != 0 && std::strchr(",.;:-", c) != nullptr; }

bool in_list(std::string_view w, std::span<const char* const> list) {
  return std::any_of(list.begin(), list.end(), [&](const char* x) { return w == x; });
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

std::optional<WhenParse> parse_when_at(std::string_view text, LocalTime now) {
  const Lowered low = lower(text);
  std::string_view L = low.text;
  if (util::trim(L).empty()) return std::nullopt;

  // Relative times.
  bool clock_like = false;
  std::optional<Offset> rel = hours_minutes(L, clock_like);
  if (!rel) rel = numbers_with_units(L);
  if (rel && rel->seconds > kMaxOffsetSeconds) return std::nullopt;
  if (rel && rel->seconds > 0)
    return WhenParse{rel->spans, now + duration_cast<nanoseconds>(seconds(int64_t(rel->seconds)))};

  // Words for now.
  std::string_view trimmed = util::trim(L);
  for (const char* w : {"now", "ngay", "right now", "bây giờ", "ngay bây giờ"})
    if (trimmed == w) return WhenParse{{Span{0, L.size()}}, now + seconds(5)};

  std::vector<Span> spans;
  const date::sys_days today = today_of(now);
  const date::year_month_day ymd_today{today};
  std::optional<date::sys_days> day;
  bool roll_week = false;
  Part part = Part::None;
  bool have_part = false;

  // Explicit date.
  if (auto m = P().iso_date.search(L)) {
    auto y = ascii_int(group(L, *m, 1)), mo = ascii_int(group(L, *m, 2)), d = ascii_int(group(L, *m, 3));
    if (y && mo && d)
      if (auto v = valid_date(*y, *mo, *d)) {
        day = date::sys_days(*v);
        spans.push_back({size_t(m->begin()), size_t(m->end())});
      }
  } else if (auto m = P().day_month.search(L)) {
    auto d = ascii_int(group(L, *m, 1)), mo = ascii_int(group(L, *m, 2));
    std::optional<int64_t> y = int64_t(int(ymd_today.year()));
    bool given_year = took_part(*m, 3);
    if (given_year) {
      y = ascii_int(group(L, *m, 3));
      if (y && *y < 100) *y += 2000;
    }
    if (d && mo && y) {
      if (!given_year &&
          std::pair<int64_t, int64_t>(*mo, *d) <
              std::pair<int64_t, int64_t>(unsigned(ymd_today.month()), unsigned(ymd_today.day())))
        if (valid_date(*y + 1, *mo, *d)) *y += 1;
      if (auto v = valid_date(*y, *mo, *d)) {
        day = date::sys_days(*v);
        spans.push_back({size_t(m->begin()), size_t(m->end())});
      }
    }
  }

  // Day words.
  if (!day) {
    for (const auto& row : kDayWords) {
      auto occ = find_word(L, row.word);
      if (!occ) continue;
      std::string_view w = row.word;
      if (w == "mai" || w == "mốt") {
        size_t orig = low.to_orig_start(occ->start);
        if (occ->start != 0 && orig < text.size() && text[orig] == 'M') continue;
        auto before = words_of(L.substr(0, occ->start));
        if (!before.empty() && in_list(before.back(), kNameGuard)) continue;
      }
      day = today + date::days(row.days);
      if (row.part != Part::None) {
        part = row.part;
        have_part = true;
      }
      spans.push_back(*occ);
      break;
    }
  }

  // Weekdays.
  if (!day) {
    if (auto m = P().weekday.search(L)) {
      int target = weekday_index(group(L, *m, 2));
      int wd = int(date::weekday(today).iso_encoding()) - 1;  // Monday 0
      std::string_view next_word = group(L, *m, 1), week = group(L, *m, 3);
      bool next = next_word == "next" ||
                  (took_part(*m, 3) && (week.find("sau") != std::string_view::npos ||
                                        week.find("tới") != std::string_view::npos ||
                                        week.find("next") != std::string_view::npos));
      if (target >= 0) {
        if (next) {
          day = today + date::days(target + 7 - wd);
        } else {
          day = today + date::days(((target - wd) % 7 + 7) % 7);
          roll_week = true;
        }
        spans.push_back({size_t(m->begin()), size_t(m->end())});
      }
    }
  }

  // Part of the day.
  if (!have_part) {
    for (const auto& row : kPartWords) {
      auto occ = find_word(L, row.word);
      if (!occ) continue;
      auto after = words_of(L.substr(occ->end));
      if (!after.empty() && in_list(after.front(), kPartExclusions)) continue;
      part = row.part;
      have_part = true;
      spans.push_back(*occ);
      break;
    }
  }

  // Clock time: each pattern at its leftmost match only.
  std::optional<std::pair<int, int>> clock;
  char mark = 0;  // 'a', 'p' or none
  for (int i = 0; i < 4 && !clock; ++i) {
    auto m = P().clock[i].search(L);
    if (!m) continue;
    auto h = ascii_int(group(L, *m, 1));
    if (!h) continue;
    int64_t minute = 0;
    char mk = 0;
    if (i == 0) {
      auto mi = ascii_int(group(L, *m, 2));
      if (!mi) continue;
      minute = *mi;
      if (took_part(*m, 3)) mk = group(L, *m, 3).front() == 'p' ? 'p' : 'a';
    } else if (i == 1) {
      std::string_view g = group(L, *m, 2);
      if (g == "rưỡi") minute = 30;
      else if (!g.empty()) {
        auto mi = ascii_int(g);
        if (!mi) continue;
        minute = *mi;
      }
    } else if (i == 2) {
      mk = group(L, *m, 2).front() == 'p' ? 'p' : 'a';
    }
    if (*h > 24 || minute > 59) continue;
    if (mk && *h > 12) continue;  // "13pm" is no time
    clock = {int(*h), int(minute)};
    mark = mk;
    spans.push_back({size_t(m->begin()), size_t(m->end())});
  }

  if (!day && !have_part && !clock) return std::nullopt;

  int hour, minute;
  if (clock) {
    hour = clock->first;
    minute = clock->second;
    if (mark == 'a') {
      if (hour == 12) hour = 0;
    } else if (mark == 'p') {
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
        case Part::Afternoon:
          if (hour != 12) hour += 12;
          break;
        case Part::Midnight:
          if (hour == 12) hour = 0;
          break;
        default: break;
      }
    }
  } else {
    hour = default_hour(part);
    minute = 0;
  }
  // 24:00 is the start of the next day.
  LocalTime due = LocalTime(duration_cast<nanoseconds>((day.value_or(today)).time_since_epoch())) + hours(hour) +
                  minutes(minute);
  LocalTime now_s = date::floor<seconds>(now);
  if (!day && due <= now_s) due += date::days(1);
  else if (roll_week && due <= now_s) due += date::days(7);
  if (due <= now) return std::nullopt;
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return std::tie(a.start, a.end) < std::tie(b.start, b.end); });
  return WhenParse{std::move(spans), due};
}

std::optional<LocalTime> parse_when(std::string_view text) {
  auto r = parse_when_at(text, local_now());
  if (!r) return std::nullopt;
  return r->due;
}

std::optional<std::pair<LocalTime, std::string>> split_request_at(std::string_view text, LocalTime now) {
  auto r = parse_when_at(text, now);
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
  return std::pair{r->due, clean_task(rest)};
}

std::string clean_task(std::string_view text) {
  std::string s;
  for (auto w : words_of(text)) {
    if (!s.empty()) s += ' ';
    s += w;
  }
  if (auto m = P().request.search(s)) s.erase(size_t(m->begin()), size_t(m->end() - m->begin()));
  if (auto m = P().politeness.search(s)) s.erase(size_t(m->begin()), size_t(m->end() - m->begin()));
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
