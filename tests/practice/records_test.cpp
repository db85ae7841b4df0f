/*
 * Checks the practice day record as JSON and as a file: what parses, what is written, and which
 * dates and ids find something. Most tests plant a file with write_text and read it back through
 * load_day or find_exercise; others save with save_day or write_atomic and look at the result on
 * disk. Two rules run through them: a record with one bad value is rejected whole, and the file's
 * name, strictly formatted, decides which day it is.
 */
#include "practice/records.h"

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>

#include "practice_support.h"

namespace {

using practice::Day;

// Every key may be missing on reading, but all are written, in a fixed order, with absent optional
// parts as null. Unknown keys such as "extra" are dropped.
TEST(PracticeRecords, EmptyObjectIsAnEmptyDayAndWritesEveryKeyInOrder) {
  auto d = Day::from_json(J("{}"));
  ASSERT_TRUE(d);
  EXPECT_EQ(util::dump_json(to_json(*d)),
            R"({"date":"","created":0,"level":"","source":"","fromHistory":0,"historyOn":false,"minutes":0,"items":[]})");
  auto e = practice::Exercise::from_json(J(R"({"id":"a","extra":1})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(util::dump_json(to_json(*e)),
            R"({"id":"a","kind":"","text":"","vi":null,"voice":"","origin":"","when":0,"question":null,"mistake":null})");
}

TEST(PracticeRecords, WrongTypesAndNumbersMakeTheDayUnreadable) {
  // A fraction, a negative, 2^32 (one too large for 32 bits), null for a string, two bad values
  // nested in items, and a number for a boolean. One bad item spoils the whole day.
  for (const char* bad : {R"({"minutes":1.5})", R"({"minutes":-1})", R"({"minutes":4294967296})",
                          R"({"date":null})", R"({"items":[{"when":-3}]})", R"({"items":[{"question":{"answer":"1"}}]})",
                          R"({"historyOn":1})"})
    EXPECT_FALSE(Day::from_json(J(bad))) << bad;
  // 4294967295 is 2^32 - 1, the largest accepted value. Null is fine for these three optional
  // fields, unlike for `date`.
  EXPECT_TRUE(Day::from_json(J(R"({"minutes":4294967295,"items":[{"vi":null,"question":null,"mistake":null}]})")));
}

TEST(PracticeRecords, SavedDayLoadsBackAndLeavesNoTemporaryFile) {
  PracticeDir p;
  Day d;
  d.date = "2026-01-05";
  d.level = "easy";
  practice::Exercise e;
  e.id = "x1";
  e.kind = "listen_answer";
  e.vi = "xin chào";
  // In order: prompt, options, the index of the right option, and source.
  e.question = practice::Question{"Who?", {"a", "b"}, 1, "starter"};
  d.items = {e};
  ASSERT_TRUE(practice::save_day(p.dir, d));
  EXPECT_TRUE(std::filesystem::exists(p.dir / "days" / "2026-01-05.json"));
  EXPECT_FALSE(std::filesystem::exists(p.dir / "days" / "2026-01-05.tmp"));
  std::string text = read_text(p.dir / "days" / "2026-01-05.json");
  // Files are indented by two spaces and end without a newline.
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  EXPECT_NE(text.back(), '\n');
  auto back = practice::load_day(p.dir, "2026-01-05");
  ASSERT_TRUE(back);
  // Compared as JSON, so every field that is written takes part.
  EXPECT_EQ(to_json(*back), to_json(d));
}

// A day file whose record names another day, or none: it is the day its
// name says, and saving it never touches the other day's set.
TEST(PracticeRecords, TheFileNameIsTheDay) {
  PracticeDir p;
  // The other day's set, whose "keep" exercise would vanish if a save followed the inner date.
  write_text(p.dir / "days" / "2026-01-06.json", R"({"date":"2026-01-06","items":[{"id":"keep"}]})");
  // First a date that names the other day, then no date at all.
  for (const char* inner : {R"("date":"2026-01-06",)", ""}) {
    // Doubled braces are literal ones for fmt; the single pair takes `inner`.
    write_text(p.dir / "days" / "2026-01-05.json", fmt::format(R"({{{}"items":[{{"id":"a"}}]}})", inner));
    auto d = practice::load_day(p.dir, "2026-01-05");
    ASSERT_TRUE(d) << inner;
    EXPECT_EQ(d->date, "2026-01-05");
    ASSERT_TRUE(practice::save_day(p.dir, *d)) << inner;
    EXPECT_EQ(practice::find_exercise(p.dir, "2026-01-05", "a")->id, "a");
    EXPECT_EQ(practice::find_exercise(p.dir, "2026-01-06", "keep")->id, "keep");
  }
}

TEST(PracticeRecords, FindExerciseIsExactAndFirstWins) {
  PracticeDir p;
  // Two exercises share the id "a", and "B" differs from the "b" looked up only in case.
  write_text(p.dir / "days" / "2026-01-05.json",
             R"({"items":[{"id":"a","kind":"dictation"},{"id":"a","kind":"review"},{"id":"B"}]})");
  EXPECT_EQ(practice::find_exercise(p.dir, "2026-01-05", "a")->kind, "dictation");
  EXPECT_EQ(practice::find_exercise(p.dir, "2026-01-05", "b").error(), "Unknown exercise");
  // A repeated key makes the file unreadable, which is reported just like a day with no file.
  write_text(p.dir / "days" / "2026-01-06.json", R"({"date":"x","date":"y"})");
  EXPECT_EQ(practice::find_exercise(p.dir, "2026-01-06", "a").error(), "No practice set for that day");
  // This day is readable but has no exercises, so the exercise is what's unknown, not the day.
  write_text(p.dir / "days" / "2026-01-07.json", "{}");
  EXPECT_EQ(practice::find_exercise(p.dir, "2026-01-07", "a").error(), "Unknown exercise");
}

TEST(PracticeRecords, DatesThatCouldLeaveTheDaysFolderNameNoDay) {
  PracticeDir p;
  // Decoys a path-built lookup would reach.
  write_text(p.dir / "secret.json", R"({"items":[{"id":"a"}]})");
  write_text(p.tmp.path / "x.json", R"({"items":[{"id":"a"}]})");
  // Lies in the right folder under exactly the name asked for, yet mustn't be found: dates here
  // need full padding, though day_number accepts this form.
  write_text(p.dir / "days" / "2026-1-5.json", R"({"items":[{"id":"a"}]})");
  // Several of these are ten characters long like a real date, so checking the length alone would
  // let them through.
  for (const char* date : {"../secret", "../../x", "2026-1-5", "", "2026/01/05", "2026-01-0/", "..-..-....",
                           "2026-01-05/../../secret", "2026-01-05 "}) {
    EXPECT_FALSE(practice::load_day(p.dir, date)) << date;
    EXPECT_EQ(practice::find_exercise(p.dir, date, "a").error(), "No practice set for that day") << date;
  }
  EXPECT_EQ(read_text(p.dir / "secret.json"), R"({"items":[{"id":"a"}]})");
  Day d;
  d.date = "../secret";
  // Saving applies the same rule as loading; the decoy must keep its content.
  EXPECT_FALSE(practice::save_day(p.dir, d));
  EXPECT_EQ(read_text(p.dir / "secret.json"), R"({"items":[{"id":"a"}]})");
}

TEST(PracticeRecords, WriteAtomicReportsFailuresAndFollowsNoPlantedName) {
  PracticeDir p;
  // A link at the name earlier versions wrote through is neither followed
  // nor disturbed.
  std::filesystem::create_directories(p.dir / "days");
  std::ofstream(p.dir / "victim") << "not yours";
  // Writing through this link would overwrite `victim`.
  std::filesystem::create_symlink(p.dir / "victim", p.dir / "settings.tmp");
  ASSERT_TRUE(practice::write_atomic(p.dir / "settings.json", "x"));
  EXPECT_EQ(read_text(p.dir / "settings.json"), "x");
  EXPECT_EQ(read_text(p.dir / "victim"), "not yours");
  // A folder in the final place: the write fails with its path.
  std::filesystem::create_directories(p.dir / "days" / "2026-01-05.json" / "inner");
  // The folder isn't empty, so a file can't take its place. The error has to name the target path.
  auto w = practice::write_atomic(p.dir / "days" / "2026-01-05.json", "{}");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("save " + (p.dir / "days" / "2026-01-05.json").string() + ": ")) << w.error();
  // Missing parent folders are created on the way.
  ASSERT_TRUE(practice::write_atomic(p.dir / "new" / "deep" / "f.json", "ok"));
  EXPECT_EQ(read_text(p.dir / "new" / "deep" / "f.json"), "ok");
}

}  // namespace

// A day file as this version writes it reads back whole and is written
// again byte for byte.
TEST(PracticeRecords, TodaysDayFileReadsBackAndIsWrittenTheSame) {
  // Fixes the exact format: key order, indentation, one array element per line, accented letters
  // unescaped and no final newline. A change to any of these breaks the comparison at the end.
  const std::string kFile = R"({
  "date": "2026-01-05",
  "created": 1767600000,
  "level": "medium",
  "source": "mixed",
  "fromHistory": 2,
  "historyOn": true,
  "minutes": 12,
  "items": [
    {
      "id": "x1",
      "kind": "listen_answer",
      "text": "Where is the station?",
      "vi": "Nhà ga ở đâu?",
      "voice": "en-us",
      "origin": "starter",
      "when": 0,
      "question": {
        "prompt": "",
        "options": [
          "a",
          "b"
        ],
        "answer": 1,
        "source": "llm"
      },
      "mistake": null
    },
    {
      "id": "x2",
      "kind": "review",
      "text": "I went",
      "vi": null,
      "voice": "",
      "origin": "mistake",
      "when": 1767500000,
      "question": null,
      "mistake": {
        "id": "m1",
        "wrong": "I goed",
        "explanation": "irregular"
      }
    }
  ]
})";
  PracticeDir p;
  std::filesystem::create_directories(p.dir / "days");
  std::ofstream(p.dir / "days" / "2026-01-05.json") << kFile;
  auto d = practice::load_day(p.dir, "2026-01-05");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->from_history, 2u);
  EXPECT_TRUE(d->history_on);
  ASSERT_EQ(d->items.size(), 2u);
  EXPECT_EQ(d->items[0].vi, "Nhà ga ở đâu?");
  ASSERT_TRUE(d->items[0].question);
  EXPECT_EQ(d->items[0].question->options, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d->items[0].question->answer, 1u);
  // A null in the file loads as an empty optional and is written as null again.
  EXPECT_FALSE(d->items[1].question);
  ASSERT_TRUE(d->items[1].mistake);
  EXPECT_EQ(d->items[1].mistake->wrong, "I goed");
  EXPECT_EQ(d->items[1].when, 1767500000u);
  ASSERT_TRUE(practice::save_day(p.dir, *d));
  // Compares raw text, so differences that a JSON comparison would ignore also fail.
  EXPECT_EQ(read_text(p.dir / "days" / "2026-01-05.json"), kFile);
}
