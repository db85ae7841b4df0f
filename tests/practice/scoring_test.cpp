/*
 * Scores typed and spoken English answers against known targets and pins the exact results. The
 * lowest layer compares two words, the next aligns an answer with its target and yields marks plus
 * a percentage, and the top layer adds pace and meaning for speech or saves the result as an
 * attempt. Expected values sit in tables of literals, and marks are flattened to one string so
 * that a whole alignment can be compared at once. The last test relies on order, because it reads
 * the saved attempts back by position.
 */
#include "practice/scoring.h"

#include <gtest/gtest.h>

#include "practice/attempts.h"
#include "practice_support.h"

namespace {

using practice::text::score;

// Gives text:status for each mark, separated by spaces, with the heard word in brackets when there
// is one, as in "lives:close(live)". The optional has to be tested before it is dereferenced,
// since ok, missed and extra marks can come without a heard word.
std::string marks(const practice::text::Scored& s) {
  std::string out;
  for (const auto& m : s.marks) {
    if (!out.empty()) out += ' ';
    out += m.text + ":" + m.status;
    if (m.heard) out += "(" + *m.heard + ")";
  }
  return out;
}

TEST(Scoring, CloseWords) {
  // Tolerance grows with word length: one edit is too many for cat/cut and cats/cat, is accepted
  // for house/horse, and the swapped letters of children/childern, which cost two edits, still
  // pass at eight letters.
  struct Case {
    const char *a, *b;
    bool close;
  } cases[] = {{"cat", "cut", false},        {"house", "horse", true},      {"beautiful", "beatiful", true},
               {"children", "childern", true}, {"travel", "trouble", false}, {"lives", "live", true},
               {"cats", "cat", false},       {"report", "reports", true}};
  for (const auto& c : cases) EXPECT_EQ(practice::text::close(c.a, c.b), c.close) << c.a << " / " << c.b;
  EXPECT_EQ(practice::text::lev("kitten", "sitting"), 3u);
  // The accented letter takes several bytes in UTF-8, so a byte-wise distance would come out above
  // 1.
  EXPECT_EQ(practice::text::lev("việt", "viet"), 1u) << "characters, not bytes";
}

TEST(Scoring, AnswersAgainstTargets) {
  struct Case {
    const char *target, *answer;
    uint32_t score;
    const char* marks;
  } cases[] = {
      {"I don't know.", "i do not know", 100, "I:ok don't:ok know.:ok"},
      {"She lives in London", "she live in london", 88, "She:ok lives:close(live) in:ok London:ok"},
      {"I like cats", "I like big-cats", 83, "I:ok like:ok cats:ok"},
      {"everyday", "every day", 100, "everyday:ok"},
      {"every day", "everyday", 100, "every:ok day:ok"},
      {"We meet on Monday", "well we meet on monday", 88, "well:extra We:ok meet:ok on:ok Monday:ok"},
      {"We meet on Monday", "", 0, "We:missed meet:missed on:missed Monday:missed"},
      {"We meet on Monday", "we eat on monday", 75, "We:ok meet:wrong(eat) on:ok Monday:ok"},
      {"", "hello", 0, "hello:extra"},
  };
  // The scores fit one point for an ok word and half for a close one, over the number of target
  // words: lives/live gives 3.5 of 4, or 87.5, rounded to 88. A wrong word earns nothing (3 of 4
  // is 75), and the extra "well" costs half a point, which again gives 88.
  for (const auto& c : cases) {
    auto s = score(c.target, c.answer);
    EXPECT_EQ(s.score, c.score) << c.target << " / " << c.answer;
    EXPECT_EQ(marks(s), c.marks) << c.target << " / " << c.answer;
  }
  auto wrong = score("We meet on Monday", "we eat on monday");
  // The target word comes first in the pair and the heard word second.
  EXPECT_EQ(wrong.replaced, (std::vector<std::pair<std::string, std::string>>{{"meet", "eat"}}));
  auto empty = score("We meet on Monday", "");
  // Missed words keep the spelling and capitals of the target, not the normalised form used for
  // matching.
  EXPECT_EQ(empty.missed, (std::vector<std::string>{"We", "meet", "on", "Monday"}));
}

// The fixed id reappears in the JSON expected further down, so changing it here breaks that
// comparison.
practice::Exercise exercise(std::string kind, std::string text) {
  practice::Exercise e;
  e.id = "x1-0000";
  e.kind = std::move(kind);
  e.text = std::move(text);
  return e;
}

TEST(Scoring, PaceOfSpokenAnswers) {
  // Ten words without a measured length: 3.2 s of reference.
  auto ex = exercise("shadowing", "one two three four five six seven eight nine ten");
  EXPECT_FLOAT_EQ(practice::reference_secs(ex.text), 3.2f);
  // The verdict depends on the time taken relative to the 3.2 s reference: 6.4 s is a ratio of 2,
  // 4.8 s is 1.5, 2.4 s is 0.75 and 1.6 s is 0.5.
  struct Case {
    float secs;
    const char* verdict;
  } cases[] = {{6.4f, "slow"}, {4.8f, "bit_slow"}, {3.2f, "good"}, {2.4f, "good"}, {1.6f, "fast"}};
  for (const auto& c : cases) {
    auto f = practice::score_spoken(ex, ex.text, 0, c.secs, 0);
    ASSERT_TRUE(f.pace);
    EXPECT_EQ(f.pace->verdict, c.verdict) << c.secs;
  }
  // Three words in 0.3 s make 3 / 0.3 * 60 = 600 words a minute; the raw 0.1 s would give 1800.
  auto quick = practice::score_spoken(ex, "one two three", 0, 0.1f, 0);
  EXPECT_EQ(quick.pace->wpm, 600u) << "a voiced time below 0.3 s counts as 0.3 s";
  EXPECT_FALSE(practice::score_spoken(ex, "  ", 0, 2, 0).pace) << "nothing heard, no pace";
  auto j = practice::to_json(practice::score_spoken(ex, ex.text, 0, 3.2f, 0));
  // The pace of 188 is 10 / 3.2 * 60 = 187.5, rounded up.
  EXPECT_EQ(util::dump_json(j["pace"]), R"({"secs":3.2,"refSecs":3.2,"wpm":188,"verdict":"good"})");
  // Eight words: 2.6 s, as the page shows it (single-precision sums gave 2.6000001).
  auto eight = exercise("shadowing", "one two three four five six seven eight");
  auto j8 = practice::to_json(practice::score_spoken(eight, eight.text, 0, 2.6f, 0));
  EXPECT_EQ(util::dump_json(j8["pace"]["refSecs"]), "2.6");
}

TEST(Scoring, SayItIsScoredByMeaning) {
  auto ex = exercise("say_it", "Could you send the link again?");
  auto exact = practice::score_spoken(ex, "could you send the link again", 1, 0.1f, 0);
  EXPECT_EQ(exact.meaning, 100u) << "word for word means it, whatever the similarity";
  EXPECT_EQ(exact.score, 100u);
  // With no wording in common, the last argument decides the score, and not as a plain percentage:
  // 0.83 becomes 50. The word lists stay empty because a paraphrase is no mistake, but the marks
  // are still filled in.
  auto other = practice::score_spoken(ex, "please share the address once more", 1, 3, 0.83f);
  EXPECT_EQ(other.meaning_method, "embedder");
  EXPECT_EQ(other.meaning, 50u);
  EXPECT_EQ(other.score, 50u);
  EXPECT_TRUE(other.missed.empty() && other.replaced.empty() && other.extra.empty());
  EXPECT_FALSE(other.marks.empty());
  EXPECT_FALSE(other.pace);
  // A blank answer scores 0 and reports the overlap method, so the method name alone does not show
  // that an embedder was used.
  auto blank = practice::score_spoken(ex, " ", 0, 1, 0);
  EXPECT_EQ(blank.score, 0u);
  EXPECT_EQ(blank.meaning_method, "overlap");
}

TEST(Scoring, ChecksSaveAttempts) {
  PracticeDir p;
  auto dict = exercise("dictation", "She lives in London");
  auto f = practice::check_typed(p.dir, "2026-03-14", dict, "she live in london");
  EXPECT_EQ(f.score, 88u);
  EXPECT_EQ(util::dump_json(practice::to_json(f)),
            R"({"exerciseId":"x1-0000","kind":"dictation","score":88,"marks":[{"text":"She","status":"ok"},)"
            R"({"text":"lives","status":"close","heard":"live"},{"text":"in","status":"ok"},)"
            R"({"text":"London","status":"ok"}],"missed":[],"replaced":[],"extra":[],"heard":"she live in london",)"
            R"("pace":null,"meaning":null,"meaningMethod":null,"correct":null,"answer":null,"reviewed":false})");
  // An exercise without a question is an error and leaves no attempt behind, which is why three
  // attempts, not four, are expected at the end.
  EXPECT_EQ(practice::check_answer(p.dir, "2026-03-14", dict, 0).error(), "No question");

  auto listen = exercise("listen_answer", "A passage.");
  listen.question = practice::Question{"Which?", {"a", "b", "c"}, 2, "starter"};
  auto right = practice::check_answer(p.dir, "2026-03-14", listen, 2);
  ASSERT_TRUE(right);
  EXPECT_EQ(right->score, 100u);
  EXPECT_EQ(right->correct, true);
  EXPECT_EQ(right->answer, 2u);
  // An index past the three choices counts as a wrong answer, not as an error, and is saved with
  // an empty answer text because there is no choice to copy.
  auto beyond = practice::check_answer(p.dir, "2026-03-14", listen, 7);
  EXPECT_EQ(beyond->score, 0u);
  EXPECT_EQ(beyond->correct, false);

  auto attempts = practice::read_attempts(p.dir);
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[0].answer, "she live in london");
  // The log holds the text of the chosen option, index 2 being "c", and not the index.
  EXPECT_EQ(attempts[1].answer, "c");
  EXPECT_EQ(attempts[2].answer, "");
}

}  // namespace
