/*
 * Logs translated sentences to a file and checks what is accepted, what is counted and what is
 * erased. An entry passes the history setting, the length limits and a memory of recent sentences
 * before it is appended as one JSON line, and a log that has grown too large is then cut to its
 * newest lines. Adding reports three outcomes: true for logged, false for skipped, and an error
 * when writing failed. The memory is shared by the whole process while each test has its own
 * folder, so a sentence reused between tests could be refused.
 */
#include "practice/usage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "practice/attempts.h"
#include "practice/settings.h"
#include "practice_support.h"
#include "util/files.h"

namespace {

using practice::UsageEntry;

// Each test logs sentences of its own: the repeat memory lives for the process.
UsageEntry E(const std::string& source, const std::string& translation = "bản dịch", uint64_t ts = 1765700000,
             const std::string& kind = "quick") {
  UsageEntry e;
  e.kind = kind;
  e.source = source;
  e.translation = translation;
  e.ts = ts;
  return e;
}

TEST(PracticeUsage, HistoryOffWritesNothing) {
  PracticeDir p;
  practice::Settings s;
  s.use_history = false;
  ASSERT_TRUE(practice::save_settings(p.dir, s));
  // Comparing with false demands a result that holds false; an error would not pass. EXPECT_FALSE
  // on the result itself, used further down, tests for the error instead.
  EXPECT_EQ(practice::add_usage(p.dir, E("History off sentence here.")), false);
  EXPECT_FALSE(std::filesystem::exists(practice::usage_path(p.dir)));
}

TEST(PracticeUsage, FiltersLimitsAndTimes) {
  PracticeDir p;
  std::string a600, a601, t1201;
  // The limits count characters: 600 of these three-byte letters make 1800 bytes and are still
  // accepted, and one more character is refused.
  for (int i = 0; i < 600; ++i) a600 += "ế";
  a601 = a600 + "x";
  for (int i = 0; i < 1201; ++i) t1201 += "ạ";
  EXPECT_EQ(practice::add_usage(p.dir, E(a600)), true);
  EXPECT_EQ(practice::add_usage(p.dir, E(a601)), false);
  EXPECT_EQ(practice::add_usage(p.dir, E("Long translation one", t1201)), false);
  // Cutting three bytes removes exactly one letter and leaves 1200, the longest translation
  // allowed.
  EXPECT_EQ(practice::add_usage(p.dir, E("Long translation two", t1201.substr(3))), true);
  EXPECT_EQ(practice::add_usage(p.dir, E("    ")), false);
  // A timestamp this large is taken as milliseconds and divided by 1000. Source and translation
  // are trimmed; an empty translation is fine, an empty source is not.
  EXPECT_EQ(practice::add_usage(p.dir, E("  Milliseconds here  ", "   ", 1765700000123)), true);
  EXPECT_EQ(practice::add_usage(p.dir, E("No time given", "x", 0)), true);
  auto all = practice::read_usage(p.dir, 0);
  // Four of the seven entries were accepted, and they come back in the order they were written.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].source, "Milliseconds here");
  EXPECT_EQ(all[2].translation, "");
  EXPECT_EQ(all[2].ts, 1765700000u);
  EXPECT_EQ(all[0].ts, 1765700000u);
  // A time of 0 is replaced by the current time; the 5 seconds allow for a slow run.
  EXPECT_GE(all[3].ts, static_cast<uint64_t>(util::unix_now()) - 5);
  // One second past the fixed timestamp, only the entry stamped with the current time remains.
  EXPECT_EQ(practice::read_usage(p.dir, 1765700001).size(), 1u);
  std::string text = read_text(practice::usage_path(p.dir));
  EXPECT_NE(text.find(R"({"kind":"quick","source":"Milliseconds here","translation":"","sourceLang":"","targetLang":"","ts":1765700000,"meta":null})"
                      "\n"),
            std::string::npos);
}

TEST(PracticeUsage, RepeatsByKeyAndTheMemoryOf200) {
  PracticeDir p;
  EXPECT_EQ(practice::add_usage(p.dir, E("I can't find the station!")), true);
  // All three spellings reduce to the key "i can not find the station", so the second and third
  // are repeats.
  EXPECT_EQ(practice::add_usage(p.dir, E("i CANNOT find the station")), false);
  EXPECT_EQ(practice::add_usage(p.dir, E("I can not find the station.")), false);
  // Each filler must be accepted, because 200 new keys are what pushes the first sentence out of
  // the memory.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(practice::add_usage(p.dir, E("Filler sentence " + std::to_string(1000 + i))), true);
  EXPECT_EQ(practice::add_usage(p.dir, E("I can't find the station!")), true);
}

TEST(PracticeUsage, SimultaneousReportsLogOnceAndLinesNeverMix) {
  PracticeDir p;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      if (*practice::add_usage(p.dir, E("Everyone says this at once."))) ++accepted;
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(practice::add_usage(p.dir, E(fmt::format("Thread {} line {}", t, i))));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted, 1);
  // One shared sentence plus 8 * 20 own lines make 161. Lines written into each other would not
  // parse and would lower the count.
  EXPECT_EQ(practice::usage_stats(p.dir).entries, 161u);
}

TEST(PracticeUsage, AFailedAppendDoesNotCountAsLogged) {
  PracticeDir p;
  std::filesystem::create_directories(practice::usage_path(p.dir));  // a folder where the log goes
  EXPECT_FALSE(practice::add_usage(p.dir, E("Retry after a failure.")));
  std::filesystem::remove(practice::usage_path(p.dir));
  // Had the sentence been remembered before the write succeeded, this retry would be refused as a
  // repeat and the sentence lost.
  EXPECT_EQ(practice::add_usage(p.dir, E("Retry after a failure.")), true);
}

TEST(PracticeUsage, RotationAt400kBytesAnd4000Lines) {
  PracticeDir p;
  auto path = practice::usage_path(p.dir);
  // Replaces the log with n equal lines of width + 14 bytes each, so a width of 100 gives 114
  // bytes and 40 gives 54.
  auto fill = [&](size_t n, size_t width) {
    std::string line = R"({"source":")" + std::string(width, 'a') + "\"}\n", s;
    for (size_t i = 0; i < n; ++i) s += line;
    write_text(path, s);
  };
  auto lines = [&] {
    std::string s = read_text(path);
    return std::count(s.begin(), s.end(), '\n');
  };
  // 4000 * 114 = 456,000 bytes, and the added entry makes 4001 lines. Both limits are passed, so
  // the log is cut to 3000 lines, with the new entry as the last.
  fill(4000, 100);
  ASSERT_EQ(practice::add_usage(p.dir, E("Rotation one.")), true);
  EXPECT_EQ(lines(), 3000);
  EXPECT_EQ(practice::read_usage(p.dir, 0).back().source, "Rotation one.");
  // Still over 400,000 bytes, but the added entry makes exactly 4000 lines, which is not too many.
  // Size alone does not trigger the cut.
  fill(3999, 100);
  ASSERT_EQ(practice::add_usage(p.dir, E("Rotation two.")), true);
  EXPECT_EQ(lines(), 4000);
  fill(4999, 40);  // 5000 lines, under 400,000 bytes
  ASSERT_EQ(practice::add_usage(p.dir, E("Rotation three.")), true);
  EXPECT_EQ(lines(), 5000);
}

TEST(PracticeUsage, StatsCountKindsExactly) {
  PracticeDir p;
  auto st = practice::usage_stats(p.dir);
  EXPECT_EQ(util::dump_json(to_json(st)), R"({"entries":0,"live":0,"voice":0,"quick":0,"oldest":null})");
  // Three of the five lines count: broken JSON and a negative time are skipped. "Live" is an entry
  // but not a live one, because kinds match by exact case, and a missing time reads as 0, which
  // becomes the oldest.
  write_text(practice::usage_path(p.dir), R"({"kind":"live","ts":50,"extra":1})"
                                          "\n{broken\n"
                                          R"({"kind":"Live","ts":40})"
                                          "\n"
                                          R"({"kind":"voice","ts":-1})"
                                          "\n"
                                          R"({"kind":"quick"})"
                                          "\n");
  EXPECT_EQ(util::dump_json(to_json(practice::usage_stats(p.dir))),
            R"({"entries":3,"live":1,"voice":0,"quick":1,"oldest":0})");
}

TEST(PracticeUsage, ClearKeepsScoresAndPastSets) {
  PracticeDir p;
  ASSERT_TRUE(practice::add_usage(p.dir, E("Cleared sentence here.")));
  write_text(practice::day_path(p.dir, "2026-01-05"), "{}");
  write_text(practice::day_path(p.dir, "2026-01-04"), "{}");
  practice::Attempt a;
  a.ts = 9;
  a.date = "2026-01-05";
  a.exercise_id = "e";
  a.kind = "say_it";
  a.score = 77;
  a.target = "secret text";
  a.answer = "said";
  a.missed = {"secret"};
  a.learned = {"text"};
  ASSERT_TRUE(practice::record_attempt(p.dir, a));
  std::string log = read_text(practice::attempts_path(p.dir));
  // The damaged line checks that rebuilding the log drops what cannot be parsed.
  write_text(practice::attempts_path(p.dir), log + "{broken\n");
  ASSERT_TRUE(practice::clear_usage(p.dir, "2026-01-05"));
  EXPECT_EQ(practice::usage_stats(p.dir).entries, 0u);
  EXPECT_FALSE(std::filesystem::exists(practice::day_path(p.dir, "2026-01-05")));
  EXPECT_FALSE(std::filesystem::exists(practice::day_path(p.dir, "2026-01-04")))
      << "earlier sets hold the cleared sentences too";
  // The score and the learned words stay, while target, answer and missed words are blanked
  // because they quote the user's sentences.
  EXPECT_EQ(read_text(practice::attempts_path(p.dir)),
            R"({"ts":9,"date":"2026-01-05","exerciseId":"e","kind":"say_it","score":77,"skipped":false,"target":"","answer":"","missed":[],"learned":["text"]})"
            "\n");
  // Clearing also empties the repeat memory; otherwise this sentence would be refused although the
  // log no longer holds it.
  EXPECT_EQ(practice::add_usage(p.dir, E("Cleared sentence here.")), true);
}

TEST(PracticeUsage, ClearRefusesAnUnreadableAttemptLog) {
  PracticeDir p;
  ASSERT_TRUE(practice::add_usage(p.dir, E("Kept when the clear fails.")));
  // Not readable at all: nothing is rebuilt from it, nothing else is deleted.
  std::filesystem::create_directories(practice::attempts_path(p.dir));
  auto r = practice::clear_usage(p.dir, "2026-01-05");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("read ")) << r.error();
  // The entry is still there, so the attempt log has to be read before anything is deleted.
  EXPECT_EQ(practice::usage_stats(p.dir).entries, 1u);
  // A missing log is created empty.
  std::filesystem::remove(practice::attempts_path(p.dir));
  ASSERT_TRUE(practice::clear_usage(p.dir, "2026-01-05"));
  EXPECT_EQ(read_text(practice::attempts_path(p.dir)), "");
}

}  // namespace

// Log lines as this version writes them read back whole and are written
// again byte for byte.
TEST(PracticeUsage, TodaysLogLinesReadBackAndAreWrittenTheSame) {
  const std::string kUsage =
      R"({"kind":"live","source":"Xin chào","translation":"Hello","sourceLang":"vi","targetLang":"en",)"
      R"("ts":1765700000,"meta":{"session":"s1"}})";
  const std::string kAttempt =
      R"({"ts":1765700100,"date":"2025-12-14","exerciseId":"x1","kind":"dictation","score":85,"skipped":false,)"
      R"("target":"I went home","answer":"I want home","missed":["went"],"learned":["home"]})";
  PracticeDir p;
  // Written straight to disk, so the reader meets these exact bytes and not what the current
  // writer would produce.
  write_text(practice::usage_path(p.dir), kUsage + "\n");
  write_text(practice::attempts_path(p.dir), kAttempt + "\n");
  auto usage = practice::read_usage(p.dir, 0);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].source_lang, "vi");
  EXPECT_EQ(usage[0].meta["session"], "s1");
  auto attempts = practice::read_attempts(p.dir);
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].exercise_id, "x1");
  EXPECT_EQ(attempts[0].score, 85u);
  EXPECT_EQ(attempts[0].missed, std::vector<std::string>{"went"});
  // Comparing whole strings catches a changed key order or a dropped field, including the
  // free-form meta object.
  EXPECT_EQ(util::dump_json(to_json(usage[0])), kUsage);
  EXPECT_EQ(util::dump_json(to_json(attempts[0])), kAttempt);
}
