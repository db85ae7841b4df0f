/*
 * Derives streaks, averages, the day's summary and the next difficulty from the list of attempts.
 * Dates become day counts relative to 1970-01-01, so that neighbouring days differ by one and
 * windows are plain subtractions. progress and summary first reduce the attempts to the best score
 * per date and exercise, while auto_level averages each unskipped attempt. Nothing is cached: each
 * call works from the attempts it is given, and auto_level also reads stored days.
 */
#include "practice/progress.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "practice/text.h"
#include "util/text.h"

namespace practice {

namespace {

// Accepts digits with at most one leading plus sign. An empty part, a minus sign or a value beyond
// 64 bits gives none.
std::optional<int64_t> read_part(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Floor division, as the calendar arithmetic needs.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

Json opt(const std::optional<uint32_t>& v) { return v ? Json(*v) : Json(nullptr); }

std::optional<uint32_t> mean_or_none(const std::vector<uint32_t>& s) {
  if (s.empty()) return std::nullopt;
  return rounded_mean(s);
}

// The list must not be empty, or this divides zero by zero. Callers test for that first, directly
// or through mean_or_none.
float mean(const std::vector<uint32_t>& s) {
  uint64_t sum = 0;
  for (auto v : s) sum += v;
  return static_cast<float>(sum) / static_cast<float>(s.size());
}

}  // namespace

// Counts days from 1970-01-01, which is 0; earlier dates are negative. Years are taken to start in
// March, which puts the leap day last. For 1970-01-01 the year is 1969, so era is 4, yoe 369 and
// doy 306; doe is then 135080, and 4 * 146097 + 135080 - 719468 = 0.
std::optional<int64_t> day_number(std::string_view text) {
  std::array<int64_t, 3> v{};
  for (size_t i = 0; i < 3; ++i) {
    size_t dash = text.find('-');
    if (i < 2 && dash == std::string_view::npos) return std::nullopt;
    auto part = read_part(text.substr(0, dash));
    if (!part) return std::nullopt;
    v[i] = *part;
    text = dash == std::string_view::npos ? std::string_view{} : text.substr(dash + 1);
  }
  auto [year, month, day] = v;
  // A hand-edited date may hold any number: every step is checked, so a
  // year or day too large for the count names no day instead of wrapping.
  int64_t y = month <= 2 ? year - 1 : year;
  int64_t era = floor_div(y, 400);
  int64_t yoe = y - 400 * era;
  int64_t m9 = (month + 9) % 12;  // month >= 0, so no overflow and no negative remainder
  int64_t doy = 0, doe = 0, out = 0, t = 0;
  if (__builtin_mul_overflow(153, m9, &t) || __builtin_add_overflow(t, 2, &t)) return std::nullopt;
  if (__builtin_add_overflow(t / 5, day - 1, &doy)) return std::nullopt;
  doe = 365 * yoe + yoe / 4 - yoe / 100;
  if (__builtin_add_overflow(doe, doy, &doe)) return std::nullopt;
  if (__builtin_mul_overflow(era, int64_t{146097}, &out) || __builtin_add_overflow(out, doe, &out) ||
      __builtin_sub_overflow(out, int64_t{719468}, &out))
    return std::nullopt;
  // Past a few billion years a date is damage, not a day: keep what follows
  // (bars, look-backs, date texts) far inside the 64-bit range.
  constexpr int64_t kMaxDays = int64_t{1} << 40;
  if (out > kMaxDays || out < -kMaxDays) return std::nullopt;
  return out;
}

// The inverse of day_number. For 0, z becomes 719468, which gives era 4, doe 135080, yoe 369 and
// doy 306; month index 10 is January, and the year moves on from 1969 to 1970.
std::string date_text(int64_t z) {
  z += 719468;
  int64_t era = floor_div(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

std::string local_date(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm))
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int64_t>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday);
  // Without a local time this uses the UTC day. Floor division puts a time just before 1970 on
  // 1969-12-31, where plain division would give 1970-01-01.
  return date_text(floor_div(seconds, 86400));
}

// Halves round up: 84 and 85 average 84.5 and give 85. The list must not be empty.
uint32_t rounded_mean(const std::vector<uint32_t>& scores) {
  return static_cast<uint32_t>(std::round(mean(scores)));
}

// Skipped attempts are left out, so an exercise that was only skipped has no entry. On equal
// scores the earlier attempt in the list stays, along with its missed words.
BestMap best_per_exercise(const std::vector<Attempt>& attempts) {
  BestMap best;
  for (const auto& a : attempts) {
    if (a.skipped) continue;
    auto [it, fresh] = best.try_emplace({a.date, a.exercise_id}, a);
    if (!fresh && a.score > it->second.score) it->second = a;
  }
  return best;
}

Progress progress(const std::vector<Attempt>& attempts, std::string_view today_text) {
  Progress p;
  BestMap best = best_per_exercise(attempts);
  std::unordered_map<std::string, std::vector<uint32_t>> by_date;
  for (const auto& [k, a] : best) by_date[k.first].push_back(a.score);

  std::unordered_set<int64_t> practised;
  // A day counts as practised from three different exercises on; repeating one exercise adds
  // nothing, since best holds it once.
  for (const auto& [date, scores] : by_date)
    if (scores.size() >= 3)
      if (auto n = day_number(date)) practised.insert(*n);

  int64_t today = day_number(today_text).value_or(0);
  p.practiced_today = practised.count(today) > 0;
  // When today isn't practised yet, counting starts from yesterday, so a streak of 5 still shows 5
  // until the day is over.
  for (int64_t d = p.practiced_today ? today : today - 1; practised.count(d); --d) ++p.streak;
  for (int64_t d : practised) {
    // Only the first day of a run is followed forward, so each practised day is walked once
    // whatever the order of the set.
    if (practised.count(d - 1)) continue;  // not the start of a run
    uint32_t run = 0;
    for (int64_t e = d; practised.count(e); ++e) ++run;
    p.best_streak = std::max(p.best_streak, run);
  }

  // Fourteen entries, oldest first and ending today. A day without answers stays in the list with
  // no accuracy, so the row has no gaps.
  for (int64_t d = today - 13; d <= today; ++d) {
    DayStat s;
    s.date = date_text(d);
    if (auto it = by_date.find(s.date); it != by_date.end()) {
      s.done = it->second.size();
      s.accuracy = mean_or_none(it->second);
    }
    p.days.push_back(std::move(s));
  }

  std::vector<uint32_t> recent;
  // Strictly above today - 7 means today and the six days before it. The average is over
  // exercises, not over daily means.
  for (const auto& [k, a] : best)
    if (auto n = day_number(k.first); n && *n > today - 7) recent.push_back(a.score);
  p.avg7d = mean_or_none(recent);

  std::unordered_set<std::string> words;
  for (const auto& a : attempts) {
    // Words learned are collected from skipped attempts too, and counted once each. The answer
    // total counts repeated tries, unlike the figures built on best.
    words.insert(a.learned.begin(), a.learned.end());
    if (!a.skipped) ++p.total_answers;
  }
  p.words_learned = words.size();
  return p;
}

Summary summary(const Day& day, const std::vector<Attempt>& attempts) {
  Summary s;
  s.date = day.date;
  s.total = day.items.size();
  std::vector<Attempt> of_day;
  std::unordered_set<std::string> skipped_ids;
  for (const auto& a : attempts) {
    if (a.date != day.date) continue;
    of_day.push_back(a);
    if (a.skipped) skipped_ids.insert(a.exercise_id);
  }
  BestMap best = best_per_exercise(of_day);
  s.done = best.size();
  std::unordered_set<std::string> counted;
  // An exercise that was skipped and also answered counts as done, not as skipped. The counted set
  // stops an id that occurs twice among the items from adding two.
  for (const auto& e : day.items)
    if (!best.count({day.date, e.id}) && skipped_ids.count(e.id) && counted.insert(e.id).second) ++s.skipped;

  std::vector<uint32_t> all;
  for (const auto& [k, a] : best) all.push_back(a.score);
  s.accuracy = mean_or_none(all);

  // This list fixes the order of the result. A kind without answers is left out, which also keeps
  // rounded_mean from getting an empty list.
  for (std::string_view kind : {"dictation", "listen_answer", "shadowing", "say_it", "review"}) {
    std::vector<uint32_t> scores;
    for (const auto& [k, a] : best)
      if (a.kind == kind) scores.push_back(a.score);
    if (!scores.empty()) s.by_kind.emplace_back(std::string(kind), rounded_mean(scores));
  }

  for (const auto& [k, a] : best) {
    for (const auto& w : a.missed) {
      // Leaves only the inner loop, but the size stays at 12, so later attempts add nothing
      // either.
      if (s.review_words.size() >= 12) break;
      std::string c = text::clean(w);
      // Drops words of one or two characters and stop words, which are of little use for review.
      // The stop word test gets lower case, while the stored word keeps its own.
      if (util::char_count(c) <= 2 || text::is_stop(util::to_lower(c))) continue;
      bool dup = std::any_of(s.review_words.begin(), s.review_words.end(),
                             [&](const std::string& r) { return util::equals_ignore_ascii_case(r, c); });
      if (!dup) s.review_words.push_back(std::move(c));
    }
  }
  // Uses the full list, not of_day, because streaks and averages reach back over other days.
  s.progress = progress(attempts, day.date);
  return s;
}

// Starts from the level of the latest stored day and moves it by at most one step according to
// recent scores.
std::string auto_level(const fs::path& dir, const std::vector<Attempt>& attempts, std::string_view date) {
  static constexpr std::array<std::string_view, 3> kLevels{"easy", "medium", "hard"};
  int64_t d = day_number(date).value_or(0);
  size_t base = 1;
  // Looks from yesterday back to 14 days before and stops at the first stored day. With none
  // found, or with a level that is neither easy nor hard, the base is medium.
  for (int64_t back = 1; back <= 14; ++back) {
    if (auto set = load_day(dir, date_text(d - back))) {
      base = set->level == "easy" ? 0 : set->level == "hard" ? 2 : 1;
      break;
    }
  }
  std::vector<uint32_t> scores;
  for (const auto& a : attempts) {
    if (a.skipped) continue;
    auto n = day_number(a.date);
    // The date itself is outside the window, so today's answers can't change today's level.
    // Repeated tries each count here.
    if (n && *n >= d - 7 && *n <= d - 1) scores.push_back(a.score);
  }
  // Fewer than six scores are too few to judge by, so the level stays.
  if (scores.size() < 6) return std::string(kLevels[base]);
  float m = mean(scores);
  // From medium, a mean of 85 gives hard, 54 gives easy and 70 changes nothing. Hard can't go
  // higher nor easy lower; the test for 0 keeps the unsigned index from wrapping.
  if (m >= 85.0f) base = std::min<size_t>(base + 1, 2);
  else if (m < 55.0f) base = base == 0 ? 0 : base - 1;
  return std::string(kLevels[base]);
}

Json to_json(const Progress& p) {
  Json j = Json::object();
  j["streak"] = p.streak;
  j["bestStreak"] = p.best_streak;
  j["practicedToday"] = p.practiced_today;
  Json days = Json::array();
  for (const auto& d : p.days) {
    Json o = Json::object();
    o["date"] = d.date;
    o["done"] = d.done;
    o["accuracy"] = opt(d.accuracy);
    days.push_back(std::move(o));
  }
  j["days"] = std::move(days);
  j["wordsLearned"] = p.words_learned;
  j["totalAnswers"] = p.total_answers;
  j["avg7d"] = opt(p.avg7d);
  return j;
}

// Each byKind entry is a two-element array of kind and mean, which keeps the order set in summary;
// an object wouldn't promise that. A missing accuracy is written as null, so it can't be mistaken
// for a score of 0.
Json to_json(const Summary& s) {
  Json j = Json::object();
  j["date"] = s.date;
  j["total"] = s.total;
  j["done"] = s.done;
  j["skipped"] = s.skipped;
  j["accuracy"] = opt(s.accuracy);
  Json kinds = Json::array();
  for (const auto& [k, v] : s.by_kind) kinds.push_back(Json::array({k, v}));
  j["byKind"] = std::move(kinds);
  j["reviewWords"] = s.review_words;
  j["progress"] = to_json(s.progress);
  return j;
}

}  // namespace practice
