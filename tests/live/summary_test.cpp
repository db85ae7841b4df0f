// Session summaries: the transcript's form and parts, the prompts a writer
// receives, progress events, cancel at each stage, and the stored result.
#include <gtest/gtest.h>

#include "dispatch_support.h"
#include "live/session_summary.h"
#include "runtimes/llm_support.h"
#include "test_support.h"

using namespace live_sessions;

namespace {

// The end is a fixed second after the start and the last field stays unset. Tests here choose only
// a start, because the transcript stamps an entry from its start: 187000 ms gives "[03:07]".
Line line(uint64_t start, std::string text, std::optional<std::string> tr = std::nullopt) {
  return Line{start, start + 1000, std::move(text), std::move(tr), std::nullopt};
}

TEST(SummaryText, Stamps) {
  struct Case {
    uint64_t ms;
    const char* stamp;
  };
  // Stamps round down to the whole second, so 3599999 ms is still 59:59. One millisecond later the
  // form gains an hour, which is not padded, while minutes and seconds stay two digits: 3725000 ms
  // is 1 h, 2 min and 5 s, so "1:02:05".
  for (auto c : {Case{0, "00:00"}, Case{187000, "03:07"}, Case{3599999, "59:59"}, Case{3600000, "1:00:00"},
                 Case{3725000, "1:02:05"}, Case{36000000 + 61000, "10:01:01"}})
    EXPECT_EQ(stamp(c.ms), c.stamp) << c.ms;
}

TEST(SummaryText, EntriesAndParts) {
  // One line for each rule of an entry: white space around text and translation is cut, a
  // translation equal to its text is left out, a blank line gives no entry, and a late start takes
  // the hour stamp.
  std::vector<Line> lines = {line(187000, "  hello  ", " xin chào "), line(188000, "same", "same"),
                             line(189000, "   "), line(3725000, "late", "muộn")};
  auto with = transcript_chunks(lines, kPartBytes, true);
  ASSERT_EQ(with.size(), 1u);
  EXPECT_EQ(with[0], "[03:07] hello\n  → xin chào\n[03:08] same\n[1:02:05] late\n  → muộn\n");
  auto without = transcript_chunks(lines, kPartBytes, false);
  EXPECT_EQ(without, (std::vector<std::string>{"[03:07] hello\n[03:08] same\n[1:02:05] late\n"}));
  // Blank lines alone give no parts at all, not one empty part. The "no captions" failure checked
  // in FailuresStoreNothing is about the same kind of session.
  EXPECT_TRUE(transcript_chunks({line(0, " "), line(1, "")}, kPartBytes, true).empty());

  // About 30 kB of short entries: three parts of whole entries.
  std::vector<Line> many;
  // Each entry is 46 bytes: 8 for the stamp and its space, 37 of text and the line feed. The
  // starts stay under an hour (699 s is 11:39), so the stamp width does not change and the total
  // is 700 * 46 = 32200 bytes.
  for (int i = 0; i < 700; ++i) many.push_back(line(i * 1000, fmt::format("sentence number {:04} of the talk here", i)));
  auto parts = transcript_chunks(many, kPartBytes, false);
  ASSERT_EQ(parts.size(), 3u);
  std::string joined;
  for (auto& p : parts) {
    EXPECT_LE(p.size(), kPartBytes);
    EXPECT_EQ(p.back(), '\n');
    joined += p;
  }
  // Joined without a separator, the parts must equal the transcript made under a budget too large
  // to split it. A line lost, doubled or moved at a part boundary would show here.
  EXPECT_EQ(joined, transcript_chunks(many, 1 << 30, false)[0]);

  // One entry over the budget stands alone.
  auto big = transcript_chunks({line(0, "a"), line(1000, std::string(15000, 'x')), line(2000, "b")}, kPartBytes, false);
  // "a" and "b" would fit together in one part, but the long entry lies between them and order
  // must be kept, so there are three parts. The long entry is neither split nor shortened.
  ASSERT_EQ(big.size(), 3u);
  EXPECT_EQ(big[1].size(), 15000u + 9);  // "[00:01] " and the line feed
}

TEST(SummaryText, Tidy) {
  struct Case {
    const char* text;
    const char* language;
    const char* tidy;
  };
  // A last line holding just the nothing word is dropped when it follows a bullet, since the
  // section then has content. Directly under a heading it is the section's answer and stays. The
  // word depends on the summary language ("None" or "Không có"), may be indented and may end in
  // dots, but dots alone do not count as the word.
  for (auto c : std::vector<Case>{
           {"## D\n- Ana sends it\nNone.", "English", "## D\n- Ana sends it"},
           {"## D\n  * Ana sends it\n None.. \n", "English", "## D\n  * Ana sends it"},
           {"## D\nNone.", "English", "## D\nNone."},
           {"## Quyết định\n- An gửi\nKhông có.", "Vietnamese", "## Quyết định\n- An gửi"},
           {"## Quyết định\nKhông có", "Vietnamese", "## Quyết định\nKhông có"},
           {"- a\nKhông có", "English", "- a\nKhông có"},
           {"- a\nNone", "Vietnamese", "- a\nNone"},
           {"  - a\n.", "English", "- a\n."},
           {"None", "English", "None"},
       })
    EXPECT_EQ(tidy(c.text, c.language), c.tidy) << c.text;
}

TEST(SummaryText, SystemPrompt) {
  auto plain = system_prompt("English", false);
  // Without translations in the transcript the prompt must not mention the arrow, since the writer
  // would be told about a mark that does not occur in its input.
  EXPECT_EQ(plain.find("→"), std::string::npos);
  EXPECT_TRUE(plain.ends_with("never invent facts, names, days or numbers that are not in it. Speakers are not "
                              "labelled: use the names people mention, otherwise say \"one person\", \"the team\" or "
                              "the role (never \"the user\" or \"the speaker\"). Write in English, plainly, no preamble."));
  auto with = system_prompt("Vietnamese", true);
  // The sentence on translations goes between the rule against inventing and the one on speakers,
  // and names the summary language twice. Checking the text on both sides pins its place.
  EXPECT_NE(with.find("not in it. Under a line, \"→\" gives its live translation into Vietnamese: use the original "
                      "for what was meant and the translation for how to say it in Vietnamese (days, dates, numbers, "
                      "terms). Speakers"),
            std::string::npos);
}

// A writer that records each request and answers from a script.
struct FakeWriter {
  // The prompts are copied into strings because the writer gets them as views, which need not stay
  // valid after the call returns.
  struct Call {
    std::string system, user;
    uint32_t max_tokens;
  };
  std::vector<Call> calls;
  // Call i gets reply i, and the last reply serves the calls beyond the list, so a single reply is
  // enough for many requests. A reply that begins with "ERR:" becomes a failure with the rest as
  // its message. The list must hold at least one entry.
  std::vector<std::string> replies = {"- a note"};
  // Runs inside the call with that index (from 0), before it answers.
  std::function<void(size_t)> during;
  std::vector<std::string> pieces;  // fed to the sink, in order

  // The returned function holds a pointer to this object, so the writer must outlive it. Assigning
  // a fresh FakeWriter to the fixture's member keeps the address and just resets the contents.
  Write fn() {
    return [this](std::string_view system, std::string_view user, uint32_t max_tokens,
                  const std::function<void(const std::string&)>& on_text) -> Result<std::string> {
      size_t i = calls.size();
      calls.push_back({std::string(system), std::string(user), max_tokens});
      // The call is recorded before the hook runs, so a hook that cancels or deletes still leaves
      // its own request in the count.
      if (during) during(i);
      // The pieces feed the progress sink and do not shape the result: what the call returns is
      // the scripted reply.
      for (const auto& p : pieces) on_text(p);
      auto reply = replies[std::min(i, replies.size() - 1)];
      if (reply.starts_with("ERR:")) return Err(reply.substr(4));
      return reply;
    };
  }
};

struct Summarize : ::testing::Test {
  TempDir dir;
  // Declared after dir because members are built in order and the database file lies inside that
  // directory. On the way out the store member is released before the directory is removed.
  std::shared_ptr<Store> st = *open(dir.path / "sessions.sqlite3");
  FakeWriter writer;
  std::vector<std::pair<std::string, util::Json>> events;

  // Saving under the same id again updates that session, which the looping tests use. The
  // assertion needs a void function and leaves just this helper when it fails, not the calling
  // test.
  void store(std::vector<Line> lines, std::string id = "s") {
    SaveReq r;
    r.id = std::move(id);
    r.started_at = 1;
    r.lines = std::move(lines);
    ASSERT_TRUE(save(*st, r, 100));
  }
  Result<std::string> run(std::string language = "English", std::string id = "s") {
    SummaryRun run;
    run.write = writer.fn();
    run.writer = "openai";
    // Events pile up over several runs in one test. They are not cleared here, so a test that
    // looks at positions in the list must run once.
    run.emit = [this](const std::string& n, const util::Json& p) { events.emplace_back(n, p); };
    return summarize(*st, id, language, run);
  }
  // The filter on the name matters: "live-sessions-changed" carries a null payload, which has no
  // stage to read.
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (auto& [n, p] : events)
      if (n == "live-summary") out.push_back(p["stage"].get<std::string>());
    return out;
  }
  // Both value() calls must succeed: the first for the read, the second for the session being
  // there. A deleted session is still returned, with its deleted mark set, and
  // FailuresStoreNothing depends on that.
  Session stored(const std::string& id = "s") { return get(*st, id).value().value(); }
};

TEST_F(Summarize, OnePartIsOneRequestAndTheSummaryIsStored) {
  store({line(1000, "we ship on Friday", "chúng tôi giao vào thứ Sáu"), line(2000, "Ana writes the notes")});
  writer.replies = {"## Summary\nShip.\n## Decisions and to-dos\n- Ana: notes\nNone."};
  auto r = run("Vietnamese");
  ASSERT_TRUE(r) << r.error();
  // "None." is not the Vietnamese nothing word, so it stays.
  EXPECT_EQ(*r, "## Summary\nShip.\n## Decisions and to-dos\n- Ana: notes\nNone.");
  ASSERT_EQ(writer.calls.size(), 1u);
  const auto& c = writer.calls[0];
  EXPECT_EQ(c.max_tokens, 1200u);
  EXPECT_EQ(c.system, system_prompt("Vietnamese", true));  // one of two lines translated is half
  // The transcript's own last line feed comes before the blank lines, hence three in a row.
  // Headings and the nothing word are in the summary language, while the instructions themselves
  // stay in English.
  EXPECT_EQ(c.user,
            "Transcript:\n[00:01] we ship on Friday\n  → chúng tôi giao vào thứ Sáu\n[00:02] Ana writes the notes\n\n\n"
            "Write the summary in Markdown with exactly these sections:\n## Tóm tắt\n2–4 sentences: what it was about "
            "and the outcome.\n## Ý chính\n3–8 bullets, the most important things said, with the numbers and names "
            "that were mentioned.\n## Quyết định và việc cần làm\nBullets: who decided or will do what (and by when, "
            "if said). If nothing was decided, write \"Không có\".\nOutput only the Markdown.");
  // A transcript of one part skips the note stage, and this writer feeds no pieces, so neither a
  // part stage nor "writing" appears before "done".
  EXPECT_EQ(stages(), (std::vector<std::string>{"done"}));
  ASSERT_FALSE(events.empty());
  // The finished text goes out second to last, and the notice that the session list changed
  // follows it.
  EXPECT_EQ(util::dump_json(events[events.size() - 2].second),
            util::dump_json(util::Json{{"done", true}, {"id", "s"}, {"stage", "done"}, {"text", *r}}));
  EXPECT_EQ(events.back().first, "live-sessions-changed");
  EXPECT_TRUE(events.back().second.is_null());
  auto s = stored();
  ASSERT_TRUE(s.summary);
  EXPECT_EQ(s.summary->text, *r);
  EXPECT_EQ(s.summary->language, "Vietnamese");
  EXPECT_EQ(s.summary->writer, "openai");
  // The session was saved with 100 as its time, so a value of this size shows that summarize takes
  // the time from a real clock in milliseconds. Storing the summary also moves updated_at to that
  // same moment.
  EXPECT_GT(s.summary->created_at, 1700000000000);
  EXPECT_EQ(s.updated_at, s.summary->created_at);
}

TEST_F(Summarize, TranslationsCountWhenAtLeastHalfTheLinesHaveThem) {
  for (int translated : {4, 5}) {
    SCOPED_TRACE(translated);
    std::vector<Line> lines;
    // The untranslated lines carry a blank translation rather than none. If blanks counted, both
    // rounds would be at ten of ten; as they do not, four of ten falls short of half and five of
    // ten reaches it.
    for (int i = 0; i < 10; ++i)
      lines.push_back(line(i * 1000, "line " + std::to_string(i),
                           i < translated ? std::optional<std::string>("dòng") : std::optional<std::string>(" ")));
    store(lines);
    // The checks below read calls[0], which without this would still be the request of the first
    // round.
    writer.calls.clear();
    ASSERT_TRUE(run());
    bool with = translated == 5;
    EXPECT_EQ(writer.calls[0].system, system_prompt("English", with));
    // The prompt and the transcript must agree: below half, the few translations there are get
    // left out of the entries too.
    EXPECT_EQ(writer.calls[0].user.find("  → dòng") != std::string::npos, with);
  }
}

TEST_F(Summarize, LongTranscriptsAreNotedPartByPart) {
  std::vector<Line> many;
  for (int i = 0; i < 700; ++i) many.push_back(line(i * 1000, fmt::format("sentence number {:04} of the talk here", i)));
  store(many);
  auto parts = transcript_chunks(many, kPartBytes, false);
  ASSERT_EQ(parts.size(), 3u);
  // Three replies for the notes, then one for the summary. The white space around the first must
  // be gone when it is quoted in the final prompt.
  writer.replies = {" note one \n", "note two", "note three", "## Summary\nLong."};
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(writer.calls.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    // Notes get a smaller allowance than the summary itself, which is asked for with 1200 in
    // OnePartIsOneRequestAndTheSummaryIsStored.
    EXPECT_EQ(writer.calls[i].max_tokens, 700u);
    EXPECT_EQ(writer.calls[i].user,
              fmt::format("Part {} of 3 of a transcript. List its important points, decisions, to-dos, names and "
                          "numbers as short bullets in English. Output only the bullets.\n\nTranscript part:\n{}",
                          i + 1, parts[i]));
  }
  // The last request is built from the notes and holds no transcript. Each note is numbered and
  // they stay in spoken order, so the writer can follow the course of the talk.
  EXPECT_TRUE(writer.calls[3].user.starts_with(
      "Notes taken on each part of a long transcript, in order:\n\nNotes on part 1 of 3:\nnote one\n\n"
      "Notes on part 2 of 3:\nnote two\n\nNotes on part 3 of 3:\nnote three\n\nWrite the summary in Markdown"));
  EXPECT_EQ(stages(), (std::vector<std::string>{"part 1/3", "part 2/3", "part 3/3", "done"}));
  for (auto& [n, p] : events)
    if (n == "live-summary" && p["done"] == false) {
      EXPECT_EQ(p["text"], "");
    }
}

TEST_F(Summarize, CancelAtEachStage) {
  std::vector<Line> many;
  for (int i = 0; i < 700; ++i) many.push_back(line(i * 1000, fmt::format("sentence number {:04} of the talk here", i)));
  struct Case {
    size_t cancel_in;       // the request during which the cancel comes
    size_t requests;        // made in all
    bool stored;
  };
  // Requests 0 to 2 take notes and request 3 writes the summary. A cancel in request 1 lets that
  // one return but starts no other, so two were made. In request 3 a text already exists, and it
  // is kept and stored as a success.
  for (auto c : {Case{1, 2, false}, Case{2, 3, false}, Case{3, 4, true}}) {
    SCOPED_TRACE(c.cancel_in);
    store(many);
    writer = FakeWriter{};
    // The writer stops at a raised flag and answers the text so far.
    writer.replies = {"n1", "n2", "n3", "## Summary\nPartial"};
    // The hook refers to this round's c, so it must not run in a later round. The fresh FakeWriter
    // at the top of the loop drops it before the next run.
    writer.during = [&](size_t i) {
      if (i == c.cancel_in) cancel_flag()->store(true);
    };
    auto r = run();
    EXPECT_EQ(writer.calls.size(), c.requests);
    auto s = stored();
    if (c.stored) {
      ASSERT_TRUE(r) << r.error();
      ASSERT_TRUE(s.summary);
      EXPECT_EQ(s.summary->text, "## Summary\nPartial");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "Cancelled");
      EXPECT_FALSE(s.summary);
    }
  }
  // A cancel raised while nothing runs does not stop the next run.
  cancel_flag()->store(true);
  writer = FakeWriter{};
  // The flag raised above is still up when this run begins, so summarize has to lower it at its
  // start. Otherwise a late cancel would end the next summary.
  store({line(0, "short")});
  EXPECT_TRUE(run());
}

TEST_F(Summarize, FailuresStoreNothing) {
  store({line(0, "  "), line(1000, "\t")}, "blank");
  EXPECT_EQ(run("English", "blank").error(), "This session has no captions to summarise");
  EXPECT_EQ(run("English", "nobody").error(), "Session not found");
  // Both failures are found before the writer is asked, so no request is spent on a session that
  // is blank or unknown.
  EXPECT_TRUE(writer.calls.empty());

  store({line(0, "words")});
  writer.replies = {"ERR:Cloud writer: HTTP 500 Internal Server Error: down"};
  // The writer's message is passed on word for word, with nothing put before or after it.
  EXPECT_EQ(run().error(), "Cloud writer: HTTP 500 Internal Server Error: down");
  writer.replies = {" \n "};
  EXPECT_EQ(run().error(), "The writer returned nothing");
  EXPECT_FALSE(stored().summary);

  // Deleted while being written: nothing stored on the tombstone.
  writer.replies = {"## Summary\nx"};
  // The hook ignores the index because earlier runs in this test already count as calls. The
  // session exists when the run starts and is gone when the text comes back, so it must be looked
  // at again on storing.
  writer.during = [&](size_t) { ASSERT_TRUE(remove(*st, "s", 500)); };
  EXPECT_EQ(run().error(), "Session not found");
  auto s = stored();
  EXPECT_TRUE(s.deleted);
  EXPECT_FALSE(s.summary);
}

TEST_F(Summarize, ARenameAndASaveDuringTheWriteBothSurvive) {
  store({line(0, "first words")});
  writer.replies = {"## Summary\nDone."};
  // Both changes land after summarize has read the session and before it stores the text. Writing
  // back the session as first read would lose the title and the second line, so storing must touch
  // no more than the summary and its time.
  writer.during = [&](size_t) {
    ASSERT_TRUE(rename(*st, "s", "Named", 200));
    SaveReq r;
    r.id = "s";
    r.started_at = 1;
    r.lines = {line(0, "first words"), line(1000, "more words")};
    ASSERT_TRUE(save(*st, r, 300));
  };
  ASSERT_TRUE(run());
  auto s = stored();
  EXPECT_EQ(s.title, "Named");
  EXPECT_EQ(s.lines.size(), 2u);
  ASSERT_TRUE(s.summary);
  EXPECT_EQ(s.summary->text, "## Summary\nDone.");
}

TEST_F(Summarize, WritingProgressIsThrottled) {
  store({line(0, "words")});
  // Each piece is the whole text so far, not just the new part, so skipping some loses nothing: a
  // later one, or the "done" event, carries what they held.
  writer.pieces = {"## S", "## Su", "## Sum", "## Summ"};
  writer.replies = {"## Summ"};
  ASSERT_TRUE(run());
  std::vector<std::string> writing;
  for (auto& [n, p] : events)
    if (n == "live-summary" && p["stage"] == "writing") writing.push_back(p["text"]);
  // The first piece goes at once; the rest come within 60 ms of it.
  EXPECT_EQ(writing, (std::vector<std::string>{"## S"}));
}

// Through the dispatcher, with a cloud writer on loopback.
struct SummaryCommands : ::testing::Test {
  static inline TempDir data;
  host::AppHandle app;
  dispatch::Dispatcher d;
  std::shared_ptr<state::AppState> st;
  writer_test::Server server;
  std::vector<std::pair<std::string, util::Json>> events;
  std::mutex m;

  // Runs before the first SetUp, so the data directory is already set when the shared state is
  // created there.
  static void SetUpTestSuite() { setenv("XDG_DATA_HOME", data.path.c_str(), 1); }
  void SetUp() override {
    // One state serves the whole suite, so sessions stay from test to test. That is why the tests
    // use different ids, "c1" and "k".
    static auto shared = std::make_shared<state::AppState>();
    st = shared;
    app.manage(st);
    register_commands(d);
    register_summary_commands(d);
    for (const char* name : {"live-summary", "live-sessions-changed"})
      app.listen_any(name, [this, name](const std::string& p) {
        // The lock guards the list against an event delivered on another thread while a test reads
        // it.
        std::lock_guard lk(m);
        events.emplace_back(name, *util::parse_json(p));
      });
  }
  host::Answer call(const std::string& name, const std::string& json) {
    // A command that no handler takes becomes an error answer, so a missing registration fails the
    // test in the same way as any other error.
    return dispatch_wait(d, app, name, *util::parse_json(json)).value_or(host::Answer::of_error(kNotHandled));
  }
  // The key is put into the JSON as it is, so it must hold no quotes or backslashes.
  std::string writer_json(const std::string& key) {
    return fmt::format(R"({{"kind":"cloud","provider":"openai","baseUrl":"{}","apiKey":"{}","model":"m"}})",
                       server.url("/v1"), key);
  }
};

TEST_F(SummaryCommands, SaveSummarizeAndGet) {
  server.stream("/v1/chat/completions",
                {{R"(data: {"choices":[{"delta":{"content":"## Summary\n"}}]})" "\n\n"},
                 {R"(data: {"choices":[{"delta":{"content":"It went well."}}]})" "\n\n"},
                 {"data: [DONE]\n\n"}});
  server.start();
  auto saved = call("live_session_save",
                    R"({"session":{"id":"c1","startedAt":5,"lines":[{"startMs":0,"endMs":900,"text":"hello team"}]}})");
  ASSERT_EQ(json_or_error(saved), util::Json(nullptr));
  auto r = call("live_session_summarize", R"({"id":"c1","writer":)" + writer_json("sk-test-123456") +
                                              R"(,"language":"English"})");
  ASSERT_EQ(json_or_error(r), util::Json("## Summary\nIt went well."));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-test-123456");
  // The body is searched as raw JSON, where a line feed is written as a backslash and an n, hence
  // the doubled backslashes.
  EXPECT_NE(reqs[0].body.find("Transcript:\\n[00:00] hello team\\n"), std::string::npos);
  auto got = call("live_session_get", R"({"id":"c1"})");
  EXPECT_EQ(got.json["summary"]["writer"], "openai");
  // No title was given with the save, so it comes from the first line's text.
  EXPECT_EQ(got.json["title"], "hello team");
  std::lock_guard lk(m);
  // At least the save's notice, "done" and the closing notice. How many "writing" events lie
  // between depends on timing, so the checks use the two ends of the list.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().first, "live-sessions-changed");  // from the save
  EXPECT_EQ(events.back().first, "live-sessions-changed");
  EXPECT_EQ(events[events.size() - 2].second["stage"], "done");
}

TEST_F(SummaryCommands, TheKeyNeverShowsInAnError) {
  const std::string key = "sk-live-SECRET-987654";
  // A service that echoes what it was sent, the key among it.
  server.svr.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = 401;
    res.set_content(R"({"error":{"message":"bad key )" + req.get_header_value("Authorization") + R"("}})",
                    "application/json");
  });
  server.start();
  ASSERT_EQ(json_or_error(call("live_session_save",
                               R"({"session":{"id":"k","startedAt":5,"lines":[{"startMs":0,"endMs":9,"text":"x"}]}})")),
            util::Json(nullptr));
  // The key is given with a space on each side, while HTTP drops white space at the end of a
  // header value. What the service echoes need not equal the argument letter for letter, and must
  // still be hidden.
  auto r = call("live_session_summarize", R"({"id":"k","writer":)" + writer_json(" " + key + " ") +
                                              R"(,"language":"English"})");
  ASSERT_EQ(r.kind, host::Answer::Kind::Error);
  EXPECT_TRUE(r.error.starts_with("Cloud writer: HTTP 401")) << r.error;
  // Looks for the middle of the key rather than the whole, so an error that quotes it cut short
  // fails as well.
  EXPECT_EQ(r.error.find("SECRET"), std::string::npos) << r.error;

  // This call fails while its arguments are read, as the model is missing. The message must name
  // the field without quoting the writer object, which holds the key.
  auto bad = call("live_session_summarize",
                  R"({"id":"k","writer":{"kind":"cloud","provider":"openai","baseUrl":"x","apiKey":")" + key +
                      R"("},"language":"English"})");
  ASSERT_EQ(bad.kind, host::Answer::Kind::Error);
  EXPECT_EQ(bad.error, "invalid args `writer` for command `live_session_summarize`: missing field `model`");
}

}  // namespace
