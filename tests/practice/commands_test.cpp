/*
 * Runs the practice commands through a dispatcher and checks both the answers and what is left on
 * disk. The fixture points XDG_DATA_HOME at a temporary folder, so a test can plant a day file,
 * call a command and read the attempts log back with the practice functions. Refused calls are
 * expected to leave no file behind. The last test also blocks the store queue to show that a
 * command returns to its caller before its work is done.
 */
#include "practice/commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <latch>

#include "core/dispatcher.h"
#include "core/state.h"
#include "dispatch_support.h"
#include "practice/attempts.h"
#include "practice/records.h"
#include "practice/scoring.h"
#include "practice_support.h"

namespace {

// The practice commands behind a real dispatcher, with the data folder in a temp dir.
struct Commands {
  // Declared first because `dir` is initialised from it; it is also destroyed last, after the
  // dispatcher and the app.
  TempDir data;
  host::AppHandle app;
  dispatch::Dispatcher d;
  std::filesystem::path dir = data.path / "parlavo" / "practice";

  Commands() {
    // The variable belongs to the whole process, so two of these fixtures must not be alive at the
    // same time.
    setenv("XDG_DATA_HOME", data.path.c_str(), 1);
    app.manage(std::make_shared<state::AppState>());
    practice::register_commands(d);
  }
  ~Commands() { unsetenv("XDG_DATA_HOME"); }

  // Errors come back as a string starting with "error: ", so one comparison serves for success and
  // refusal alike.
  util::Json call(const std::string& name, const std::string& json) {
    return json_or_error(dispatch_answer(d, app, name, J(json)));
  }
};

TEST(PracticeCommands, SkipRecordsAKindAndNothingElse) {
  Commands c;
  // The second item has nothing but an id, yet the summary below counts it in its total of 2.
  write_text(c.dir / "days" / "2026-01-05.json",
             R"({"date":"2026-01-05","items":[{"id":"e1","kind":"say_it","text":"Some text here."},{"id":"e2"}]})");
  EXPECT_EQ(c.call("practice_skip", R"({"date":"2026-01-05","exerciseId":"E1"})"), "error: Unknown exercise");
  EXPECT_EQ(c.call("practice_skip", R"({"date":"2026-01-04","exerciseId":"e1"})"),
            "error: No practice set for that day");
  // An id in the wrong case and a day without a file were both refused, and neither call may
  // create the log.
  EXPECT_FALSE(std::filesystem::exists(practice::attempts_path(c.dir)));
  EXPECT_EQ(c.call("practice_skip", R"({"date":"2026-01-05","exerciseId":"e1"})"), nullptr);
  auto log = practice::read_attempts(c.dir);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].skipped);
  EXPECT_EQ(log[0].kind, "say_it");
  EXPECT_EQ(log[0].score, 0u);
  EXPECT_EQ(log[0].target, "");
  EXPECT_GT(log[0].ts, 0u);
  auto s = c.call("practice_summary", R"({"date":"2026-01-05"})");
  EXPECT_EQ(s["total"], 2);
  EXPECT_EQ(s["skipped"], 1);
  EXPECT_EQ(s["done"], 0);
  // A skipped exercise has no score, so accuracy is null rather than 0.
  EXPECT_EQ(s["accuracy"], nullptr);
  EXPECT_EQ(s["progress"]["days"].size(), 14u);
}

TEST(PracticeCommands, SummaryNeedsAReadableSetAndSettingsArgumentsAreChecked) {
  Commands c;
  // The negative minutes make the file unreadable as a day. The attempt recorded for that date
  // does not help: the summary still reports no set.
  write_text(c.dir / "days" / "2026-01-06.json", R"({"minutes":-1})");
  practice::Attempt a;
  a.date = "2026-01-06";
  ASSERT_TRUE(practice::record_attempt(c.dir, a));
  EXPECT_EQ(c.call("practice_summary", R"({"date":"2026-01-06"})"), "error: No practice set for that day");
  auto bad = c.call("practice_set_settings", R"({"settings":{"level":1}})");
  ASSERT_TRUE(bad.is_string());
  EXPECT_TRUE(bad.get<std::string>().starts_with("error: invalid args `settings` for command `practice_set_settings`: "))
      << bad;
  EXPECT_FALSE(std::filesystem::exists(c.dir / "settings.json"));
  // Settings may also come as a list, read by position in the order useHistory, level, voice,
  // notify.
  EXPECT_EQ(c.call("practice_set_settings", R"({"settings":[false,"easy","M2",false]})"),
            J(R"({"useHistory":false,"level":"easy","voice":"M2","notify":false})"));
  // The settings just stored have useHistory off, so the entry is turned down with false instead
  // of an error.
  EXPECT_EQ(c.call("usage_log_add", R"({"entry":{"source":"History is off now.","translation":"x"}})"), false);
}

TEST(PracticeCommands, ALongTypedAnswerIsScoredOffTheMainThreadAndKeptInProportion) {
  Commands c;
  const std::string target = "The budget is limited this year.";
  write_text(c.dir / "days" / "2026-01-05.json",
             R"({"date":"2026-01-05","items":[{"id":"e1","kind":"dictation","text":")" + target + R"("}]})");
  // The answer begins with the exact target and then runs on past a million bytes, so the score of
  // 0 below shows that a correct start is not enough.
  std::string typed = target;
  while (typed.size() < 1'000'000) typed += " and more words";
  util::Json args{{"date", "2026-01-05"}, {"exerciseId", "e1"}, {"typed", typed}};

  // With the folder's queue busy, the handler still returns: the work waits
  // its turn off the thread that dispatches (the queue is let go before
  // `sent` waits).
  std::future<std::optional<std::future<host::Answer>>> sent;
  // Shared ownership, because the queued job may still be touching the latch when the test
  // function returns.
  auto held = std::make_shared<std::latch>(1);
  practice::store_queue().post([held] { held->wait(); });
  sent = std::async(std::launch::async, [&] { return dispatch_send(c.d, c.app, "practice_check_typed", args); });
  const bool returned = sent.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Released before the assertion: if the handler were stuck behind the queue, leaving the test
  // would wait on the async future, and that wait could never end.
  held->count_down();
  ASSERT_TRUE(returned) << "practice_check_typed held the dispatching thread while the practice folder was busy";
  auto answer = sent.get();
  ASSERT_TRUE(answer);
  util::Json f = json_or_error(answer->get());
  ASSERT_TRUE(f.is_object()) << f.dump().substr(0, 200);
  EXPECT_EQ(f["score"], 0);
  const size_t cap = practice::kTypedCapMin;  // the sentence is short
  EXPECT_EQ(f["heard"], typed.substr(0, cap));
  // The bound depends on the cap and not on the input, so the reply cannot grow with what was
  // typed.
  EXPECT_LT(f.dump().size(), 40 * cap);
  auto log = practice::read_attempts(c.dir);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].answer, typed.substr(0, cap));
  EXPECT_LT(std::filesystem::file_size(practice::attempts_path(c.dir)), 4 * cap);

  // An answer under the cap is taken whole.
  args["typed"] = target;
  f = c.call("practice_check_typed", args.dump());
  EXPECT_EQ(f["score"], 100);
  EXPECT_EQ(f["heard"], target);
}

}  // namespace
