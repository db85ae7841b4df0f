/*
 * Checks how a log of practice attempts becomes day numbers, streaks, averages, a day's summary
 * and the next difficulty level, and how that log is kept on disk. The calculation tests build
 * attempts in memory and pass a fixed "today", so their results don't depend on the clock. The
 * tests that need files work in a PracticeDir: they plant text with write_text or append through
 * the practice functions, then read it back with read_attempts. Expected values sit right at the
 * limits, so moving a threshold by one should fail a case here.
 */
#include "practice/progress.h"

#include <gtest/gtest.h>

#include "practice_support.h"
#include "util/text.h"

namespace {

using practice::Attempt;

// Leaves `ts`, `missed` and `learned` at their defaults; tests that need them set them afterwards
// by index in the log.
Attempt A(const std::string& date, const std::string& id, uint32_t score, bool skipped = false,
          const std::string& kind = "dictation") {
  Attempt a;
  a.date = date;
  a.exercise_id = id;
  a.score = score;
  a.skipped = skipped;
  a.kind = kind;
  return a;
}

// Three answered exercises on a date: a practised day.
void practise(std::vector<Attempt>& log, const std::string& date, uint32_t score = 80) {
  for (const char* id : {"a", "b", "c"}) log.push_back(A(date, id, score));
}

TEST(PracticeDates, DayNumberTable) {
  // Days count from 1970-01-01 as 0: 56 years of 365 days plus 14 leap days give 20454 for
  // 2026-01-01. Parsing is lenient about padding, plus signs and text after the day, and a day
  // past the month's end rolls over, so February 30 is March 2. Missing or non-numeric parts give
  // no value, and so do huge ones, even where the number itself fits in 64 bits, because the date
  // arithmetic must not overflow.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"2026-01-05", 20458}, {"1970-01-01", 0},           {"2026-1-5", 20458},        {"2026-01-01", 20454},
      {"2026-01", {}},       {"2026-01-0x", {}},          {"2026--05", {}},           {"+2026-+01-05", 20458},
      {"2026-02-30", practice::day_number("2026-03-02")}, {"2026-01-05-extra", 20458}, {"-2026-01-05", {}},
      {"99999999999999999999-01-01", {}},                 {"9223372036854775807-01-01", {}},
      {"2026-01-9223372036854775807", {}},                {"1000000000000000-01-01", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(practice::day_number(text), want) << text;
  EXPECT_EQ(practice::date_text(20458), "2026-01-05");
  // Days before 1970 are negative and must still format properly.
  EXPECT_EQ(practice::date_text(-1), "1969-12-31");
  EXPECT_EQ(practice::date_text(*practice::day_number("2024-02-29")), "2024-02-29");
  // Only the length is checked, since the local date at time 0 depends on the time zone.
  EXPECT_EQ(practice::local_date(0).size(), 10u);
}

TEST(PracticeProgress, StreaksFromAFixedDate) {
  std::vector<Attempt> log;
  practise(log, "2026-01-01");  // a run of one, then a gap on the 2nd
  // Four days in a row, the longest run in the log; the 7th is left out to end it.
  for (const char* d : {"2026-01-03", "2026-01-04", "2026-01-05", "2026-01-06"}) practise(log, d);
  practise(log, "2026-01-08");
  practise(log, "2026-01-09");
  // Two answers and skips never make a practised day.
  log.push_back(A("2026-01-10", "a", 100));
  log.push_back(A("2026-01-10", "b", 100));
  // A third exercise, but skipped: were skips counted, the 10th would already be a practised day.
  log.push_back(A("2026-01-10", "c", 0, true));
  auto p = practice::progress(log, "2026-01-10");
  // With the 10th still open, the run is counted back from the 9th: the 9th and 8th make 2.
  EXPECT_EQ(p.streak, 2u);
  EXPECT_FALSE(p.practiced_today);
  EXPECT_EQ(p.best_streak, 4u);
  // A third answer completes the day even with a score of 10, so the run becomes the 8th, 9th and
  // 10th.
  log.push_back(A("2026-01-10", "d", 10));
  p = practice::progress(log, "2026-01-10");
  EXPECT_EQ(p.streak, 3u);
  EXPECT_TRUE(p.practiced_today);
  // A day not yet practised does not break the streak, a missed one does.
  EXPECT_EQ(practice::progress(log, "2026-01-11").streak, 3u);
  // Seen from the 12th, yesterday (the 11th) had no practice, so nothing is left of the run.
  EXPECT_EQ(practice::progress(log, "2026-01-12").streak, 0u);
}

TEST(PracticeProgress, BestAttemptsBarsAndAverages) {
  std::vector<Attempt> log{A("2026-01-05", "a", 40), A("2026-01-05", "a", 90), A("2026-01-05", "a", 90),
                           A("2026-01-05", "b", 84), A("2026-01-04", "x", 85), A("2026-01-04", "y", 84),
                           A("2025-12-29", "old", 0), A("2025-12-30", "in", 100)};
  log[2].ts = 7;  // the later equal best must not replace the first
  auto best = practice::best_per_exercise(log);
  // Keyed by date and exercise id together, so the same id on another day has its own best.
  EXPECT_EQ((best.at({"2026-01-05", "a"}).ts), 0u);
  auto p = practice::progress(log, "2026-01-05");
  // Always fourteen entries, oldest first and ending today, with days lacking any attempt
  // included: January 5 less 13 days is December 23.
  ASSERT_EQ(p.days.size(), 14u);
  EXPECT_EQ(p.days.front().date, "2025-12-23");
  EXPECT_EQ(p.days.back().date, "2026-01-05");
  EXPECT_EQ(p.days.back().done, 2u);
  EXPECT_EQ(p.days.back().accuracy, 87u);  // (90 + 84) / 2
  EXPECT_EQ(p.days[12].accuracy, 85u);     // 84.5 rounds away from zero
  // No answers means no accuracy at all, which keeps an idle day apart from one that scored 0.
  EXPECT_EQ(p.days[0].accuracy, std::nullopt);
  EXPECT_EQ(p.days[0].done, 0u);
  // 12-30 is inside the window (today and six days before), 12-29 is not.
  EXPECT_EQ(p.avg7d, 89u);  // (90 + 84 + 85 + 84 + 100) / 5 = 88.6
  // Every log entry counts here, repeats and answers older than the week included.
  EXPECT_EQ(p.total_answers, 8u);
  // An empty log is valid input, and its missing average is written as null, not 0.
  auto empty = practice::progress({}, "2026-01-05");
  EXPECT_NE(util::dump_json(to_json(empty)).find("\"avg7d\":null"), std::string::npos);
  EXPECT_EQ(empty.streak, 0u);
}

TEST(PracticeProgress, SummaryOfADay) {
  practice::Day day;
  day.date = "2026-01-05";
  for (const char* id : {"a", "b", "c", "d"}) {
    practice::Exercise e;
    e.id = id;
    day.items.push_back(e);
  }
  // The cases: "a" is only skipped, "b" is skipped and then answered, "c" was answered a day
  // earlier and so doesn't count, and "gone" is no longer among the day's items.
  std::vector<Attempt> log{A("2026-01-05", "a", 0, true), A("2026-01-05", "b", 0, true),
                           A("2026-01-05", "b", 70, false, "say_it"), A("2026-01-05", "gone", 90),
                           A("2026-01-04", "c", 10), A("2026-01-05", "d", 64, false, "say_it")};
  // One word in several spellings, common short words, and a word wrapped in punctuation.
  log[2].missed = {"Budget", "budget", "the", "go", "\"Travel,\""};
  log[5].missed = {"BUDGET", "w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9", "w10", "w11", "w12"};
  for (auto& w : log[5].missed)
    if (w[0] == 'w') w = "word" + w.substr(1) + "x";
  auto s = practice::summary(day, log);
  // The total comes from the day's items, so "gone" adds to `done` but not to `total`.
  EXPECT_EQ(s.total, 4u);
  EXPECT_EQ(s.done, 3u);     // b, d and the exercise that left the set
  EXPECT_EQ(s.skipped, 1u);  // a only
  // (70 + 90 + 64) / 3 = 74.67, rounded up. By kind, "gone" alone gives dictation 90, and 70 with
  // 64 gives say_it 67.
  EXPECT_EQ(s.accuracy, 75u);
  EXPECT_NE(util::dump_json(to_json(s)).find(R"("byKind":[["dictation",90],["say_it",67]])"), std::string::npos)
      << util::dump_json(to_json(s));
  // A cap: "budget" and the twelve lengthened words alone make thirteen candidates.
  EXPECT_EQ(s.review_words.size(), 12u);
  for (size_t i = 0; i < s.review_words.size(); ++i)
    for (size_t j = i + 1; j < s.review_words.size(); ++j)
      EXPECT_FALSE(util::equals_ignore_ascii_case(s.review_words[i], s.review_words[j]));
  // The progress window ends on the summarised day, not on the day the test runs.
  EXPECT_EQ(s.progress.days.back().date, "2026-01-05");
}

TEST(PracticeProgress, AutoLevelTable) {
  PracticeDir p;
  auto set_level = [&](const std::string& date, const std::string& level) {
    write_text(practice::day_path(p.dir, date), R"({"level":")" + level + "\"}");
  };
  // Gives each score its own exercise id, so none is merged as a repeat; the default date is the
  // day before `d`.
  auto scores = [](std::vector<uint32_t> s, const std::string& date = "2026-01-04") {
    std::vector<Attempt> log;
    int i = 0;
    for (auto v : s) log.push_back(A(date, "e" + std::to_string(i++), v));
    return log;
  };
  const std::string d = "2026-01-05";
  EXPECT_EQ(practice::auto_level(p.dir, scores({100, 100, 100, 100, 100, 100}), d), "hard");  // no set: medium base
  set_level("2025-12-20", "easy");  // 16 days back: not looked at
  EXPECT_EQ(practice::auto_level(p.dir, {}, d), "medium");
  set_level("2025-12-25", "medium");
  // The set from eleven days back supplies the base level, and a mean of exactly 85 is enough to
  // move up.
  EXPECT_EQ(practice::auto_level(p.dir, scores({85, 85, 85, 85, 85, 85}), d), "hard");
  // Five answers are too few to change the level, however good they are.
  EXPECT_EQ(practice::auto_level(p.dir, scores({100, 100, 100, 100, 100}), d), "medium");
  // The newest earlier set is the base, so this one takes over from December 25.
  set_level("2026-01-03", "easy");
  auto low = scores({55, 55, 55, 55, 55, 54});  // mean 54.83
  // A low mean moves one level down, but easy is the lowest. From hard, the same scores give
  // medium below.
  EXPECT_EQ(practice::auto_level(p.dir, low, d), "easy");
  set_level("2026-01-04", "hard");
  EXPECT_EQ(practice::auto_level(p.dir, low, d), "medium");
  EXPECT_EQ(practice::auto_level(p.dir, scores({100, 100, 100, 100, 100, 100}), d), "hard");
  // The set's own day and the eighth day back are not counted.
  EXPECT_EQ(practice::auto_level(p.dir, scores({0, 0, 0, 0, 0, 0}, d), d), "hard");
  EXPECT_EQ(practice::auto_level(p.dir, scores({0, 0, 0, 0, 0, 0}, "2025-12-28"), d), "hard");
  // December 29 is seven days back, the oldest day that still counts, so these zeros do lower the
  // level.
  EXPECT_EQ(practice::auto_level(p.dir, scores({0, 0, 0, 0, 0, 0}, "2025-12-29"), d), "medium");
}

TEST(PracticeAttempts, LearnedWordsAndMissedList) {
  PracticeDir p;
  practice::Exercise ex;
  ex.id = "e1";
  ex.kind = "dictation";
  ex.text = "The budget isn't limited for mp3 well-known travel, Budget!";
  // `missed` takes the missing words first, then the expected side of each substituted pair.
  // `learned` takes the rest of the text without common words, words with digits or hyphens,
  // missed words in any case, and repeats: "budget" and "isn't" remain.
  practice::save_attempt(p.dir, "2026-01-05", ex, 60, {"Travel"}, {{"limited", "limit"}}, "typed");
  // One point below the 60 that earned learned words above.
  practice::save_attempt(p.dir, "2026-01-05", ex, 59, {}, {}, "typed");
  // This kind teaches no words, even with a full score.
  ex.kind = "listen_answer";
  practice::save_attempt(p.dir, "2026-01-05", ex, 100, {}, {}, "0");
  auto log = practice::read_attempts(p.dir);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].missed, (std::vector<std::string>{"Travel", "limited"}));
  EXPECT_EQ(log[0].learned, (std::vector<std::string>{"budget", "isn't"}));
  EXPECT_EQ(log[0].target, ex.text);
  EXPECT_EQ(log[0].answer, "typed");
  EXPECT_TRUE(log[1].learned.empty());
  EXPECT_TRUE(log[2].learned.empty());
}

TEST(PracticeAttempts, RotationKeepsTheLastTenThousandLines) {
  PracticeDir p;
  auto path = practice::attempts_path(p.dir);
  std::string line = R"({"date":"2026-01-05","exerciseId":"x","target":")" + std::string(200, 'a') + "\"}\n";
  // Captures `line` by reference, so the later change to `{}` takes effect in the next fill.
  auto fill = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += line;
    write_text(path, s);
  };
  auto count_lines = [&] {
    std::string s = read_text(path);
    return std::count(s.begin(), s.end(), '\n');
  };
  practice::Attempt a;
  a.exercise_id = "last";
  fill(12000);  // 12001 lines after the append, over 3 MB
  ASSERT_TRUE(practice::record_attempt(p.dir, a));
  EXPECT_EQ(count_lines(), 10000);
  EXPECT_EQ(practice::read_attempts(p.dir).back().exercise_id, "last");
  fill(11999);  // 12000 lines: left whole
  ASSERT_TRUE(practice::record_attempt(p.dir, a));
  EXPECT_EQ(count_lines(), 12000);
  line = "{}\n";
  // About 60 KB in all: the line count alone doesn't trigger a cut, the file must be large as
  // well.
  fill(20000);  // many lines, few bytes
  ASSERT_TRUE(practice::record_attempt(p.dir, a));
  EXPECT_EQ(count_lines(), 20001);
}

TEST(PracticeAttempts, ATornLastLineCostsOnlyItself) {
  PracticeDir p;
  // The file ends inside a record with no newline. An append has to begin a new line, or the new
  // record would be glued to the fragment and lost with it.
  write_text(practice::attempts_path(p.dir), "{\"score\":5,\"exerciseId\":\"a\"}\n{\"score\":8,\"exerci");
  practice::Attempt a;
  a.exercise_id = "next";
  ASSERT_TRUE(practice::record_attempt(p.dir, a));
  ASSERT_TRUE(practice::record_attempt(p.dir, a));
  auto log = practice::read_attempts(p.dir);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].exercise_id, "a");
  EXPECT_EQ(log[1].exercise_id, "next");
  EXPECT_EQ(log[2].exercise_id, "next");
}

TEST(PracticeAttempts, UnreadableLinesAreSkipped) {
  PracticeDir p;
  // Only the first and last lines count. Between them are a blank line, broken JSON, a score of
  // the wrong type, a repeated key and text after the object; a carriage return at the end of a
  // line is accepted.
  write_text(practice::attempts_path(p.dir),
             "{\"score\":5}\n\n{broken\n{\"score\":\"7\"}\n{\"ts\":1,\"ts\":2}\n{\"score\":9} x\r\n{\"score\":6}\r\n");
  auto log = practice::read_attempts(p.dir);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].score, 6u);
  // A stray byte costs its own line, not the whole log (the progress panel).
  write_text(practice::attempts_path(p.dir), "{\"score\":5}\n{\"score\":8,\"answer\":\"\xff\"}\n\xff\n{\"score\":3}\n");
  log = practice::read_attempts(p.dir);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].score, 5u);
  EXPECT_EQ(log[1].score, 3u);
}

}  // namespace
