// Saved sessions on a real database file: the records' JSON, titles,
// tombstones, listing and export, unreadable values, and read-modify-write
// sequences that must not lose each other's changes.
#include <gtest/gtest.h>

#include <thread>

#include "live/live_sessions.h"
#include "test_support.h"
#include "util/text.h"

using namespace live_sessions;

namespace {

// The language is left null here, and the translation is null unless given, so most tests write
// lines with text and times only. JsonKeysAndOrder fills in a language by hand.
Line line(uint64_t start, uint64_t end, std::string text, std::optional<std::string> tr = std::nullopt) {
  return Line{start, end, std::move(text), std::move(tr), std::nullopt};
}

// ended_at, source_lang and target_lang stay null. A test that needs them sets them on the
// returned request before saving, as save treats a null end and a null language differently.
SaveReq req(std::string id, int64_t started, std::vector<Line> lines) {
  SaveReq r;
  r.id = std::move(id);
  r.started_at = started;
  r.lines = std::move(lines);
  return r;
}

// GoogleTest builds a new fixture for each TEST_F, so every test starts with its own directory and
// database. The store is declared after the directory because its initialiser uses dir.path, and
// because members are destroyed in reverse order, so this handle is released before the directory
// object goes.
struct SessionsStore : ::testing::Test {
  TempDir dir;
  std::shared_ptr<Store> st = *open(dir.path / "sessions.sqlite3");

  // A get has two layers: the outer result holds a read error, the inner optional is empty when
  // the id is unknown. Both count as a failure here, with a message telling them apart. The check
  // is an EXPECT because ASSERT macros cannot be used in a function that returns a value; on
  // failure an empty Session lets the test run on.
  Session must_get(const std::string& id) {
    auto r = get(*st, id);
    EXPECT_TRUE(r && *r) << (r ? "absent" : r.error());
    return r && *r ? **r : Session{};
  }
  // Reads the stored text without going through the Session parser. That allows byte for byte
  // comparisons and also a look at values the parser refuses.
  std::string raw(const std::string& id) { return st->db.get("sessions", id).value().value_or("<absent>"); }
};

TEST(SessionRecords, JsonKeysAndOrder) {
  Session s;
  s.id = "a";
  s.started_at = 10;
  s.lines = {Line{0, 900, "hi", "chào", "English"}};
  s.summary = Summary{"sum", "English", "local", 7};
  // The whole string is compared, so a moved, renamed or omitted key fails the test. Unset
  // optionals are written as null rather than left out.
  EXPECT_EQ(util::dump_json(to_json(s)),
            R"({"id":"a","startedAt":10,"endedAt":null,"title":"","sourceLang":null,"targetLang":null,)"
            R"("lines":[{"startMs":0,"endMs":900,"text":"hi","translation":"chào","language":"English"}],)"
            R"("summary":{"text":"sum","language":"English","writer":"local","createdAt":7},"updatedAt":0,)"
            R"("syncedAt":null,"deleted":false,"schema":1})");
  // The listing form carries the number of lines instead of the lines, the last line's end as
  // durationMs (900 here), and only the text of the summary. syncedAt, deleted and schema do not
  // appear in it.
  EXPECT_EQ(util::dump_json(info_json(s)),
            R"({"id":"a","startedAt":10,"endedAt":null,"title":"","sourceLang":null,"targetLang":null,)"
            R"("lines":1,"durationMs":900,"summary":"sum","updatedAt":0})");
  auto back = Session::from_json(to_json(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(util::dump_json(to_json(*back)), util::dump_json(to_json(s)));
}

TEST(SessionRecords, ReaderMessages) {
  struct Case {
    const char* what;
    const char* json;
    const char* expect;  // the error, or "ok: <session json>"
  };
  // Turns both outcomes into one string, so a single expected column in the table can hold either
  // an error message or the accepted record with its defaults filled in.
  auto session = [](const util::Json& j) -> std::string {
    auto r = Session::from_json(j);
    return r ? "ok: " + util::dump_json(to_json(*r)) : r.error();
  };
  auto line_of = [](const util::Json& j) -> std::string {
    auto r = Line::from_json(j);
    return r ? "ok: " + util::dump_json(to_json(*r)) : r.error();
  };
  // Each case carries its own reader because sessions and lines share the table. Records may be
  // objects or arrays in key order. An array may stop once the required fields are present: a
  // session needs two of its 12 elements, a line three of its 5. Shorter arrays report the length
  // they had, and a sixth element in a line is refused too.
  std::vector<std::pair<Case, std::function<std::string(const util::Json&)>>> cases = {
      {{"session without startedAt", R"({"id":"a"})", "missing field `startedAt`"}, session},
      {{"the smallest session, unknown keys ignored", R"({"startedAt":1,"id":"a","extra":[1]})",
        R"(ok: {"id":"a","startedAt":1,"endedAt":null,"title":"","sourceLang":null,"targetLang":null,"lines":[],"summary":null,"updatedAt":0,"syncedAt":null,"deleted":false,"schema":1})"},
       session},
      {{"type errors come before missing keys", R"({"title":3})", "invalid type: integer `3`, expected a string"},
       session},
      {{"fractional time", R"({"id":"a","startedAt":1.5})", "invalid type: floating point `1.5`, expected i64"},
       session},
      {{"session array of two", R"(["a",1])",
        R"(ok: {"id":"a","startedAt":1,"endedAt":null,"title":"","sourceLang":null,"targetLang":null,"lines":[],"summary":null,"updatedAt":0,"syncedAt":null,"deleted":false,"schema":1})"},
       session},
      {{"session array of one", R"(["a"])", "invalid length 1, expected struct Session with 12 elements"}, session},
      {{"not a record", R"("a")", "invalid type: string \"a\", expected struct Session"}, session},
      {{"summary missing writer", R"({"id":"a","startedAt":1,"summary":{"text":"t","language":"l","createdAt":1}})",
        "missing field `writer`"},
       session},
      {{"negative startMs", R"({"startMs":-1,"endMs":2,"text":"x"})", "invalid value: integer `-1`, expected u64"},
       line_of},
      {{"line without text", R"({"startMs":1,"endMs":2})", "missing field `text`"}, line_of},
      {{"line array of three", R"([1,2,"x"])",
        R"(ok: {"startMs":1,"endMs":2,"text":"x","translation":null,"language":null})"},
       line_of},
      {{"line array of six", R"([1,2,"x",null,null,null])", "invalid length 6, expected fewer elements in array"},
       line_of},
      {{"line array of two", R"([1,2])", "invalid length 2, expected struct Line with 5 elements"}, line_of},
  };
  for (auto& [c, read] : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read(*util::parse_json(c.json)), c.expect);
  }
  // A stored session may lack its lines and gets an empty list, but a save request must name them.
  // In the array form lines come last of the six, so even five elements are too few.
  auto s = SaveReq::from_json(*util::parse_json(R"({"id":"a","startedAt":1})"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "missing field `lines`");
  auto arr = SaveReq::from_json(*util::parse_json(R"(["a",1,null,null,null])"));
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error(), "invalid length 5, expected struct SaveReq with 6 elements");
}

TEST(SessionRecords, AutoTitle) {
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    const char* title;
  };
  // The title takes words from the first three lines and stops at nine. The first case offers 3 +
  // 3 + 6 = 12 words, so three are cut and an ellipsis is added. The second offers exactly 3 + 3 +
  // 3 = 9 and gets no ellipsis, although a fourth line has more words. Runs of white space become
  // one space.
  std::vector<Case> cases = {
      {"3, 3 and 6 words", {" one two  three ", "four\tfive six", "seven eight nine ten eleven twelve"},
       "one two three four five six seven eight nine…"},
      {"nine words, a fourth line ignored", {"a b c", "d e f", "g h i", "j k l m n"}, "a b c d e f g h i"},
      {"non-ASCII white space", {"xin\u3000chào\u00a0bạn"}, "xin chào bạn"},
      {"blank texts", {"  ", "\n"}, ""},
      {"no lines", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Line> lines;
    for (const auto& t : c.texts) lines.push_back(line(0, 1, t));
    EXPECT_EQ(auto_title(lines), c.title);
  }
}

TEST_F(SessionsStore, TitlesFollowTheLinesUntilRenamed) {
  // Comparing the result with true checks the returned flag as well as the absence of an error.
  // ASSERT_TRUE on the result alone checks only that there was no error.
  ASSERT_EQ(save(*st, req("s", 5, {line(0, 10, "hello there")}), 100), true);
  EXPECT_EQ(must_get("s").title, "hello there");
  ASSERT_TRUE(save(*st, req("s", 5, {line(0, 10, "hello there"), line(10, 20, "general Kenobi")}), 101));
  EXPECT_EQ(must_get("s").title, "hello there general Kenobi");

  ASSERT_EQ(rename(*st, "s", "  My call  ", 102), true);
  EXPECT_EQ(must_get("s").title, "My call");
  // The title survives this save, but the stored lines are now "other words". The next rename
  // depends on that, since it gives exactly the title these lines would produce.
  ASSERT_TRUE(save(*st, req("s", 5, {line(0, 10, "other words")}), 103));
  EXPECT_EQ(must_get("s").title, "My call");

  // Renamed to what the lines would give: automatic again.
  ASSERT_TRUE(rename(*st, "s", "other words", 104));
  ASSERT_TRUE(save(*st, req("s", 5, {line(0, 10, "new words")}), 105));
  EXPECT_EQ(must_get("s").title, "new words");

  // Only white space trims to an empty title, which also counts as automatic: the next save fills
  // it from the lines.
  ASSERT_TRUE(rename(*st, "s", " \t", 106));
  EXPECT_EQ(must_get("s").title, "");
  ASSERT_TRUE(save(*st, req("s", 5, {line(0, 10, "back again")}), 107));
  EXPECT_EQ(must_get("s").title, "back again");

  std::string long_title;
  // The letter takes more than one byte in UTF-8, so this tells a limit of 120 characters from a
  // limit of 120 bytes.
  for (int i = 0; i < 130; ++i) long_title += "é";
  ASSERT_TRUE(rename(*st, "s", long_title, 108));
  EXPECT_EQ(util::char_count(must_get("s").title), 120u);
  EXPECT_EQ(must_get("s").updated_at, 108);

  // Renaming an unknown id is an error, unlike save, which creates the record, and remove, which
  // returns false.
  auto missing = rename(*st, "nobody", "x", 109);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Session not found");
}

TEST_F(SessionsStore, SaveKeepsWhatBelongsToTheStoredRecord) {
  auto first = req("s", 5, {line(0, 10, "a")});
  first.ended_at = 50;
  first.source_lang = "English";
  first.target_lang = "Vietnamese";
  ASSERT_TRUE(save(*st, first, 100));
  // The start time differs from the stored one, while the end and the source language are null, so
  // the checks below show field by field whether the request or the stored record wins.
  auto second = req("s", 999, {line(0, 10, "a"), line(10, 30, "b")});
  second.target_lang = "French";
  ASSERT_TRUE(save(*st, second, 200));
  auto s = must_get("s");
  EXPECT_EQ(s.started_at, 5);               // only a new record takes it
  EXPECT_EQ(s.ended_at, 50);                // a null endedAt leaves it
  EXPECT_EQ(s.source_lang, std::nullopt);   // a null language clears it
  EXPECT_EQ(s.target_lang, "French");
  EXPECT_EQ(s.lines.size(), 2u);
  EXPECT_EQ(s.updated_at, 200);
  // Persisted: a second connection to the file reads the same record.
  auto again = open(dir.path / "sessions.sqlite3");
  ASSERT_TRUE(again);
  auto r = get(**again, "s");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(util::dump_json(to_json(**r)), util::dump_json(to_json(s)));
}

TEST_F(SessionsStore, DeleteLeavesATombstoneThatSavesCannotRevive) {
  auto r = req("s", 5, {line(0, 10, "a")});
  r.source_lang = "English";
  ASSERT_TRUE(save(*st, r, 100));
  // A save request has no place for a summary or a sync time, so the whole record is read, changed
  // and put back. The deletion then has something to clear and something to keep.
  ASSERT_TRUE(put(*st, [&] {
    auto s = must_get("s");
    s.summary = Summary{"t", "English", "local", 1};
    s.synced_at = 77;
    return s;
  }()));
  ASSERT_EQ(remove(*st, "s", 200), true);
  auto s = must_get("s");
  EXPECT_TRUE(s.deleted);
  EXPECT_EQ(s.title, "");
  EXPECT_TRUE(s.lines.empty());
  EXPECT_FALSE(s.summary);
  EXPECT_EQ(s.source_lang, "English");
  EXPECT_EQ(s.synced_at, 77);
  EXPECT_EQ(s.updated_at, 200);

  auto before = raw("s");
  // Refusing a deleted record is a normal false, not an error. Comparing the raw text shows that
  // nothing was written, not even a new updatedAt.
  EXPECT_EQ(save(*st, r, 300), false);
  EXPECT_EQ(raw("s"), before);
  EXPECT_EQ(remove(*st, "s", 400), true);  // renews the time only
  EXPECT_EQ(must_get("s").updated_at, 400);
  EXPECT_EQ(remove(*st, "never", 500), false);
  EXPECT_EQ(raw("never"), "<absent>");

  // The two readers differ on tombstones: the listing hides them, the export hands them out with
  // deleted set.
  auto listed = list(*st);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  auto exported = export_since(*st, std::nullopt);
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->size(), 1u);
  EXPECT_TRUE((*exported)[0].deleted);
}

TEST_F(SessionsStore, ListOrderAndDuration) {
  // Records "a" and "b" start at the same time and "b" is saved first, so the expected order c, a,
  // b shows newest start first and then ascending id, not order of insertion. Record "d" has the
  // latest start and would lead the list if it were not left out.
  ASSERT_TRUE(save(*st, req("b", 10, {line(0, 5000, "x"), line(100, 2000, "y")}), 1));
  ASSERT_TRUE(save(*st, req("a", 10, {line(0, 10, "x")}), 1));
  ASSERT_TRUE(save(*st, req("c", 30, {line(0, 10, "x")}), 1));
  ASSERT_TRUE(save(*st, req("d", 40, {}), 1));  // no lines: not listed
  auto l = list(*st);
  ASSERT_TRUE(l);
  std::vector<std::string> ids;
  for (auto& s : *l) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(info_json((*l)[2])["durationMs"], 2000);  // the last line's end
}

TEST_F(SessionsStore, ExportSinceAndRecordsWithoutTheirNewerKeys) {
  ASSERT_TRUE(save(*st, req("a", 1, {line(0, 10, "x")}), 100));
  ASSERT_TRUE(save(*st, req("b", 1, {line(0, 10, "x")}), 200));
  // An older record: no updatedAt, no schema.
  ASSERT_TRUE(st->db.put("sessions", "c", R"({"id":"c","startedAt":1,"lines":[{"startMs":0,"endMs":1,"text":"z"}]})"));
  struct Case {
    std::optional<int64_t> since;
    std::vector<std::string> ids;
  };
  // The bound is exclusive: since 100 leaves out "a", which was updated at 100. Record "c" has no
  // updatedAt and reads as 0, so -1 includes it and 0 does not. No bound returns everything.
  for (const auto& c : std::vector<Case>{{std::nullopt, {"a", "b", "c"}}, {-1, {"a", "b", "c"}}, {0, {"a", "b"}},
                                         {100, {"b"}}, {200, {}}}) {
    SCOPED_TRACE(c.since.value_or(-999));
    auto e = export_since(*st, c.since);
    ASSERT_TRUE(e);
    std::vector<std::string> ids;
    for (auto& s : *e) ids.push_back(s.id);
    EXPECT_EQ(ids, c.ids);
  }
  // Any change writes the full record back, so the keys "c" lacked now appear with their default
  // values.
  ASSERT_TRUE(rename(*st, "c", "old one", 300));
  EXPECT_NE(raw("c").find(R"("updatedAt":300,"syncedAt":null,"deleted":false,"schema":1})"), std::string::npos);
}

// A stored value as this version writes it reads back whole and is
// written again byte for byte.
TEST_F(SessionsStore, TodaysStoredValueReadsBackAndIsWrittenTheSame) {
  const std::string stored =
      R"({"id":"s1","startedAt":1765700000000,"endedAt":1765700060000,"title":"Họp sáng","sourceLang":"vi",)"
      R"("targetLang":"en","lines":[{"startMs":0,"endMs":1500,"text":"Xin chào","translation":"Hello",)"
      R"("language":"vi"},{"startMs":1500,"endMs":3000,"text":"ok","translation":null,"language":null}],)"
      R"("summary":{"text":"greeting","language":"English","writer":"cloud","createdAt":1765700070},)"
      R"("updatedAt":1765700080,"syncedAt":1765700090,"deleted":false,"schema":1})";
  ASSERT_TRUE(st->db.put("sessions", "s1", stored));
  Session s = must_get("s1");
  EXPECT_EQ(s.ended_at, 1765700060000);
  EXPECT_EQ(s.title, "Họp sáng");
  ASSERT_EQ(s.lines.size(), 2u);
  EXPECT_EQ(s.lines[0].translation, "Hello");
  EXPECT_FALSE(s.lines[1].language);
  ASSERT_TRUE(s.summary);
  EXPECT_EQ(s.summary->writer, "cloud");
  EXPECT_EQ(s.synced_at, 1765700090);
  // The title and the time are the ones already stored, so this forces a read and a write that
  // should change nothing. Another time would show up in updatedAt and break the comparison below.
  ASSERT_TRUE(rename(*st, "s1", "Họp sáng", 1765700080));
  EXPECT_EQ(raw("s1"), stored);
}

TEST_F(SessionsStore, AnUnreadableValueFailsOnlyItsOwnId) {
  ASSERT_TRUE(save(*st, req("good", 1, {line(0, 10, "x")}), 100));
  ASSERT_TRUE(st->db.put("sessions", "bad", R"({"id":5,"startedAt":1})"));
  const std::string msg = "invalid type: integer `5`, expected a string";
  // Each operation that must read the record first reports the parser's message. Save and remove
  // do so as well instead of replacing the value, and the raw text checked below is still the
  // same.
  EXPECT_EQ(get(*st, "bad").error(), msg);
  EXPECT_EQ(save(*st, req("bad", 1, {line(0, 10, "x")}), 200).error(), msg);
  EXPECT_EQ(rename(*st, "bad", "t", 200).error(), msg);
  EXPECT_EQ(remove(*st, "bad", 200).error(), msg);
  EXPECT_EQ(raw("bad"), R"({"id":5,"startedAt":1})");
  // Reading over all records skips the unreadable one, so a single bad value does not hide the
  // good ones.
  EXPECT_EQ(list(*st)->size(), 1u);
  EXPECT_EQ(export_since(*st, std::nullopt)->size(), 1u);
}

TEST_F(SessionsStore, AChangeWaitsForTheOneInProgress) {
  // While a save holds the record between its read and its write, a summary
  // being stored on another thread must wait, and then build on the save.
  ASSERT_TRUE(save(*st, req("s", 1, {line(0, 10, "x")}), 100));
  std::thread summary;
  auto saved = update(*st, "s", [&](std::optional<Session>& rec) -> Result<bool> {
    // Starting the thread inside the callback guarantees that the second update begins while the
    // first is open. It must not be joined in here: the inner update waits for the outer one to
    // finish, so the join would never return.
    summary = std::thread([&] {
      auto r = update(*st, "s", [](std::optional<Session>& now) -> Result<bool> {
        now->summary = Summary{"the summary", "English", "local", 2};
        return true;
      });
      EXPECT_TRUE(r) << r.error();
    });
    // Gives the other thread time to reach its update. If it is slower than this, the test still
    // passes but no longer exercises the waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    rec->lines.push_back(line(10, 20, "y"));
    rec->title = "renamed";
    return true;
  });
  // Joined before the ASSERT below, which may leave the function: destroying a thread that is
  // still joinable ends the program.
  summary.join();
  ASSERT_TRUE(saved) << saved.error();
  auto s = must_get("s");
  EXPECT_EQ(s.title, "renamed");
  EXPECT_EQ(s.lines.size(), 2u);
  ASSERT_TRUE(s.summary);
  EXPECT_EQ(s.summary->text, "the summary");
}

// Each thread owns one part of the same record: lines, title or summary. Every write carries the
// whole record, so a write based on an old read would put back another thread's earlier value.
TEST_F(SessionsStore, ConcurrentSavesRenamesAndSummariesAllLand) {
  ASSERT_TRUE(save(*st, req("s", 1, {line(0, 10, "x")}), 100));
  constexpr int kRounds = 40;
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::vector<Line> lines;
      // Round i saves i + 1 lines, so the last round (39) leaves 40, which is kRounds.
      for (int k = 0; k <= i; ++k) lines.push_back(line(k, k + 1, "w" + std::to_string(k)));
      ASSERT_TRUE(save(*st, req("s", 1, lines), 1000 + i));
    }
  });
  ts.emplace_back([&] {
    // These titles never match what the "w0 w1" lines would give, so saves running in between
    // treat them as chosen by the user and keep them.
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(rename(*st, "s", "title " + std::to_string(i), 2000 + i));
  });
  ts.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(update(*st, "s", [&](std::optional<Session>& r) -> Result<bool> {
        r->summary = Summary{"summary " + std::to_string(i), "English", "local", i};
        return true;
      }));
  });
  for (auto& t : ts) t.join();
  auto s = must_get("s");
  EXPECT_EQ(s.lines.size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(s.title, "title " + std::to_string(kRounds - 1));
  ASSERT_TRUE(s.summary);
  EXPECT_EQ(s.summary->text, "summary " + std::to_string(kRounds - 1));
}

}  // namespace
