// The live translation queue: its rules, the thread's scenarios with a fake
// remote translator, and the three text helpers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "live/live_translate.h"
#include "live_support.h"
#include "test_support.h"

using namespace live_translate;
using namespace std::chrono_literals;

namespace {

Job final_job(uint64_t id, std::string text, std::optional<std::string> lang = std::nullopt) {
  return {std::move(text), std::move(lang), id, false, false};
}
Job spec_job(uint64_t id, std::string text) { return {std::move(text), std::nullopt, id, true, false}; }
Job sentence_job(std::string text) { return {std::move(text), std::nullopt, 0, false, true}; }

std::vector<Job> queued(Queue& q) {
  q.close();
  std::vector<Job> out;
  while (auto w = q.next())
    if (w->job) out.push_back(*w->job);
  return out;
}

// A translator over a remote service, as the session gets it: it records
// each text and answers "<vi:text>"; it can be held at a gate.
// Its state is shared with the calls it answers: a call the session gave
// up on runs on in the pool, and may wake after the test has ended.
struct FakeServer {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> calls;
    bool held = false;
    std::optional<std::string> fail;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  std::mutex& m = state->m;
  std::condition_variable& cv = state->cv;
  std::vector<std::string>& calls = state->calls;
  bool& held = state->held;
  std::optional<std::string>& fail = state->fail;

  live::BoxedTranslator fn() {
    return [s = state](std::string_view text, std::string_view, std::string_view) -> Result<std::string> {
      std::unique_lock lk(s->m);
      s->calls.emplace_back(text);
      s->cv.notify_all();
      s->cv.wait(lk, [&] { return !s->held; });
      if (s->fail) return Err(*s->fail);
      return fmt::format("<vi:{}>", text);
    };
  }
  void release() {
    {
      std::lock_guard lk(m);
      held = false;
    }
    cv.notify_all();
  }
  bool wait_calls(size_t n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 5s, [&] { return calls.size() >= n; });
  }
};

Settings vietnamese() { return {"Vietnamese", "general", "English"}; }

}  // namespace

TEST(Queue, DisplayJobsStandBeforeSentenceJobs) {
  Queue q;
  q.push(sentence_job("A."));
  q.push(final_job(1, "one"));
  q.push(sentence_job("A."));  // a duplicate is dropped
  q.push(sentence_job("B."));
  q.push(spec_job(2, "two"));
  q.push(final_job(2, "two!"));  // replaces the speculative job of id 2
  auto jobs = queued(q);
  std::vector<std::string> texts;
  for (auto& j : jobs) texts.push_back(j.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two!", "A.", "B."}));
}

TEST(Queue, CancelAndSuperseded) {
  Queue q;
  q.push(spec_job(5, "hello"));
  EXPECT_TRUE(q.has_display_job());
  EXPECT_TRUE(q.superseded(sentence_job("x")));   // a display job waits
  EXPECT_FALSE(q.superseded(spec_job(5, "hello")));
  EXPECT_TRUE(q.superseded(spec_job(5, "hell")));  // same id, other text queued
  q.cancel(5);
  EXPECT_FALSE(q.has_display_job());
  EXPECT_TRUE(q.superseded(spec_job(5, "hello")));
  q.push(final_job(5, "hello"));  // a new display job lifts the cancel
  EXPECT_FALSE(q.superseded(final_job(5, "hello")));
}

TEST(Queue, HintIsTakenAfterJobsAndClearedByDisplayJobs) {
  Queue q;
  q.hint("first", std::nullopt);
  q.hint("second", "English");
  q.push(sentence_job("S."));
  q.close();
  auto a = q.next();
  ASSERT_TRUE(a && a->job);
  auto b = q.next();
  ASSERT_TRUE(b && b->hint);
  EXPECT_EQ(b->hint->text, "second");
  EXPECT_FALSE(q.next());
  Queue r;
  r.hint("gone", std::nullopt);
  r.push(final_job(1, "x"));
  EXPECT_EQ(queued(r).size(), 1u);
}

TEST(LiveTranslate, SameLanguageRepeatsTheSourceWithoutACall) {
  FakeServer server;
  live_test::Translations ev;
  Queue q;
  q.push(final_job(3, "Good morning", "english"));
  q.push(sentence_job("Ignored."));
  q.close();
  run(q, server.fn(), nullptr, {"English", "general", "English"}, ev.sink());
  EXPECT_TRUE(server.calls.empty());
  auto e = ev.finished();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0], (TranslationEvent{3, "Good morning", "Good morning", false, false, std::nullopt}));
}

// Sentences of an interim are translated ahead; the final then translates
// only its new last sentence.
TEST(LiveTranslate, FinalReusesSentencesTranslatedAhead) {
  FakeServer server;
  live_test::Translations ev;
  auto q = std::make_shared<Queue>();
  auto th = spawn(q, server.fn(), nullptr, vietnamese(), ev.sink());
  ASSERT_TRUE(th);
  q->push(sentence_job("Hello there."));
  q->push(sentence_job("How are you."));
  q->hint("Hello there. How are you. I am", std::nullopt);
  ASSERT_TRUE(server.wait_calls(2));
  // The hint is idle work with nothing to do for this backend: taken before the final comes.
  ASSERT_TRUE(wait_until("the hint to be taken", [&] { return !q->hint_waiting(); }, 60s));
  q->push(final_job(7, "Hello there. How are you. I am fine."));
  q->close();
  th->join();
  EXPECT_EQ(server.calls, (std::vector<std::string>{"Hello there.", "How are you.", "I am fine."}));
  auto e = ev.finished();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].text, "<vi:Hello there.> <vi:How are you.> <vi:I am fine.>");
  EXPECT_EQ(e[0].id, 7u);
  EXPECT_FALSE(e[0].provisional);
}

TEST(LiveTranslate, FinalBeforeItsSpeculativeStartedIsTheOnlyOne) {
  FakeServer server;
  live_test::Translations ev;
  Queue q;
  q.push(spec_job(5, "We are late."));
  q.push(final_job(5, "We are late."));
  q.close();
  run(q, server.fn(), nullptr, vietnamese(), ev.sink());
  EXPECT_EQ(server.calls.size(), 1u);
  auto e = ev.finished();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_FALSE(e[0].provisional);
}

// A speculative job running when the final of the same text arrives: it
// finishes, and the final is answered from the sentence cache.
TEST(LiveTranslate, RunningSpeculativeServesTheSameFinal) {
  FakeServer server;
  server.held = true;
  live_test::Translations ev;
  auto q = std::make_shared<Queue>();
  auto th = spawn(q, server.fn(), nullptr, vietnamese(), ev.sink());
  q->push(spec_job(5, "Stay here."));
  ASSERT_TRUE(server.wait_calls(1));
  q->push(final_job(5, "Stay here."));
  server.release();
  q->close();
  th->join();
  EXPECT_EQ(server.calls.size(), 1u);
  auto e = ev.finished();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_TRUE(e[0].provisional);
  EXPECT_FALSE(e[1].provisional);
  EXPECT_EQ(e[1].text, "<vi:Stay here.>");
}

// A speculative job replaced by a final of another text while the server
// works is abandoned: no event, nothing cached.
TEST(LiveTranslate, SupersededSpeculativeSendsNothing) {
  FakeServer server;
  server.held = true;
  live_test::Translations ev;
  auto q = std::make_shared<Queue>();
  auto th = spawn(q, server.fn(), nullptr, vietnamese(), ev.sink());
  q->push(spec_job(5, "Stay"));
  ASSERT_TRUE(server.wait_calls(1));
  q->cancel(5);
  server.release();
  q->push(final_job(6, "Go."));
  q->close();
  th->join();
  auto e = ev.finished();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].id, 6u);
}

TEST(LiveTranslate, JoinerFollowsTheTarget) {
  struct Case {
    const char* target;
    const char* expect;
  } cases[] = {{"Japanese", "<vi:One.><vi:Two.>"}, {"Thai", "<vi:One.> <vi:Two.>"}, {"Chinese", "<vi:One.><vi:Two.>"}};
  for (auto c : cases) {
    FakeServer server;
    live_test::Translations ev;
    Queue q;
    q.push(final_job(1, "One. Two."));
    q.close();
    run(q, server.fn(), nullptr, {c.target, "general", "English"}, ev.sink());
    ASSERT_EQ(ev.finished().size(), 1u);
    EXPECT_EQ(ev.finished()[0].text, c.expect) << c.target;
  }
}

TEST(LiveTranslate, ErrorGivesOneEventAndKeepsEarlierSentences) {
  FakeServer server;
  server.fail = "Cannot reach server";
  live_test::Translations ev;
  Queue q;
  q.push(final_job(2, "First. Second."));
  q.push(sentence_job("Quiet."));  // sentence jobs never send events, errors included
  q.close();
  run(q, server.fn(), nullptr, vietnamese(), ev.sink());
  auto e = ev.finished();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0], (TranslationEvent{2, "First. Second.", "", false, false, "Cannot reach server"}));
  // The failed first sentence ends the job; the sentence job makes the second call.
  EXPECT_EQ(server.calls.size(), 2u);
}

// Closing drops background work but still answers the shown lines; a remote
// call that does not come back is given up after the grace time, so the
// stop cannot hang.
TEST(LiveTranslate, CloseDropsSentenceJobsAndBoundsTheWait) {
  FakeServer server;
  server.held = true;
  live_test::Translations ev;
  auto q = std::make_shared<Queue>();
  auto th = spawn(q, server.fn(), nullptr, vietnamese(), ev.sink());
  q->push(final_job(1, "Stuck."));
  ASSERT_TRUE(server.wait_calls(1));
  q->push(sentence_job("Later."));
  q->drop_background();
  q->close();
  auto t0 = std::chrono::steady_clock::now();
  th->join();
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(waited, kCloseGrace + 1s);
  EXPECT_GE(waited, kCloseGrace - 200ms);
  auto e = ev.finished();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].error, std::string(kStoppedError));
  EXPECT_EQ(server.calls.size(), 1u);  // "Later." never ran: the worker is joined
  server.release();  // the call given up on ends in the pool, on the state it shares
}

TEST(TextHelpers, SplitSentences) {
  struct Case {
    const char* text;
    std::vector<std::string> out;
  } cases[] = {
      {"Dr. smith arrived. He left.", {"Dr. smith arrived.", "He left."}},
      {"Version 2.0 is out.", {"Version 2.0 is out."}},
      {"今天很好。明天见", {"今天很好。", "明天见"}},
      {"Hello there. How are you. I am", {"Hello there.", "How are you.", "I am"}},
      {"Wait… \"Yes\" she said", {"Wait…", "\"Yes\" she said"}},
      {"It costs 5. 10 more? No!", {"It costs 5.", "10 more?", "No!"}},
      {"  ", {}},
  };
  for (auto& c : cases) EXPECT_EQ(split_sentences(c.text), c.out) << c.text;
}

TEST(TextHelpers, ClausePrefix) {
  struct Case {
    const char* text;
    std::optional<std::string> out;
  } cases[] = {
      {"When I arrived at the station, the train had left", "When I arrived at the station,"},
      {"Yes, I think so", std::nullopt},
      {"Well, when we got there, it was closed", "Well, when we got there,"},
      {"We paid 1,000 dollars for the old car today", std::nullopt},
      {"When I arrived at the station, ", std::nullopt},  // nothing after the mark
      {"我们到了车站的时候 ，火车已经走了", std::nullopt},     // one word before the mark
  };
  for (auto& c : cases) EXPECT_EQ(clause_prefix(c.text), c.out) << c.text;
}

TEST(TextHelpers, ForcedFromDraftTail) {
  EXPECT_EQ(forced_from_draft_tail("Khi tôi đến nhà ga, tàu đã", 2), "Khi tôi đến nhà ga");
  EXPECT_EQ(forced_from_draft_tail("Xin chào bạn", 2), std::nullopt);
  EXPECT_EQ(forced_from_draft_tail("  one two three four five!!  ", 2), "one two three");
  EXPECT_EQ(forced_from_draft_tail("a b c d", 2), std::nullopt);
  EXPECT_EQ(forced_from_draft_tail("a b c d e", 2), "a b c");
}
