// What the attempt log says about the learner: best attempts, progress,
// day summaries, the automatic level; and the calendar helpers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "practice/attempts.h"

namespace practice {

// Days since 1970-01-01 (proleptic Gregorian) of "Y-M-D"; none when a part
// is not a whole number or the value leaves the 64-bit range.
std::optional<int64_t> day_number(std::string_view text);
// The date text of a day number.
std::string date_text(int64_t day);
// The local calendar date of a moment (UTC when it cannot be converted).
std::string local_date(int64_t seconds);

// The mean rounded half away from zero, in single precision as everywhere here.
uint32_t rounded_mean(const std::vector<uint32_t>& scores);

// (date, exercise id) -> best non-skipped attempt, the earliest of equals.
using BestMap = std::map<std::pair<std::string, std::string>, Attempt>;
BestMap best_per_exercise(const std::vector<Attempt>& attempts);

struct DayStat {
  std::string date;
  uint64_t done = 0;
  std::optional<uint32_t> accuracy;
};

struct Progress {
  uint32_t streak = 0;
  uint32_t best_streak = 0;
  bool practiced_today = false;
  std::vector<DayStat> days;  // 14, oldest first, the last is today
  uint64_t words_learned = 0;
  uint64_t total_answers = 0;
  std::optional<uint32_t> avg7d;
};
Json to_json(const Progress& p);

struct Summary {
  std::string date;
  uint64_t total = 0;
  uint64_t done = 0;
  uint64_t skipped = 0;
  std::optional<uint32_t> accuracy;
  std::vector<std::pair<std::string, uint32_t>> by_kind;
  std::vector<std::string> review_words;
  Progress progress;
};
Json to_json(const Summary& s);

Progress progress(const std::vector<Attempt>& attempts, std::string_view today);
Summary summary(const Day& day, const std::vector<Attempt>& attempts);
// "easy", "medium" or "hard" for a set built on `date`.
std::string auto_level(const fs::path& dir, const std::vector<Attempt>& attempts, std::string_view date);

}  // namespace practice
