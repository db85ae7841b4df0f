/*
 * Checks how a practice day is put together: how many exercises of which kind, what history, due
 * mistakes and missed words add, and when a stored day is used again. Most tests start from
 * empty_input(), add only the material in question and inspect the Day that build_day returns. The
 * date and the current time are fields of the input, which is what makes a build repeatable. The
 * last test works on a folder instead, where a day has to be saved before prepare_day can find it.
 */
#include "practice/day_builder.h"

#include <gtest/gtest.h>

#include <map>

#include "practice/text.h"
#include "practice_support.h"
#include "util/files.h"

namespace {

using practice::BuildInput;
using practice::Day;
using practice::UsageEntry;

// A kind that does not occur gets no entry, so comparing with a full map also proves that no other
// kind is present.
std::map<std::string, int> kinds(const Day& d) {
  std::map<std::string, int> n;
  for (const auto& e : d.items) ++n[e.kind];
  return n;
}

// The language pair tells which side is English: for vi to en it is the translation, for en to vi
// the source.
UsageEntry entry(std::string kind, std::string source, std::string translation, std::string src_lang,
                 std::string tgt_lang, uint64_t ts) {
  UsageEntry e;
  e.kind = std::move(kind);
  e.source = std::move(source);
  e.translation = std::move(translation);
  e.source_lang = std::move(src_lang);
  e.target_lang = std::move(tgt_lang);
  e.ts = ts;
  return e;
}

BuildInput empty_input() {
  BuildInput in;
  in.date = "2026-03-14";
  in.level = "medium";
  in.voice = "auto";
  // Midnight UTC at the start of the date above. It is fixed so that ages and due times do not
  // depend on when the test runs.
  in.now = 1773446400;
  return in;
}

TEST(DayBuilder, GeneratorMatchesItsDefinition) {
  EXPECT_EQ(practice::fnv1a("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(practice::fnv1a(""), 0xcbf29ce484222325ull);
  practice::Rng r{1};
  // 1 -> x ^= x<<13 (0x2001), ^= x>>7 (0x2041), ^= x<<17.
  EXPECT_EQ(r.next(), 0x2041ull ^ (0x2041ull << 17));
  std::vector<int> one{7};
  practice::Rng quiet{5};
  quiet.shuffle(one);
  // The state itself is compared because a draw would have changed it.
  EXPECT_EQ(quiet.state, 5u) << "a one-element shuffle draws nothing";
}

TEST(DayBuilder, EmptyInputsGiveTheBuiltInDay) {
  BuildInput in = empty_input();
  Day d = practice::build_day(in);
  EXPECT_EQ(kinds(d), (std::map<std::string, int>{{"dictation", 3}, {"listen_answer", 1}, {"shadowing", 3}, {"say_it", 2}}));
  ASSERT_EQ(d.items.size(), 9u);
  EXPECT_EQ(d.source, "starter");
  EXPECT_EQ(d.from_history, 0u);
  EXPECT_FALSE(d.history_on);
  EXPECT_EQ(d.minutes, 11u);
  // Order of kinds: dictation, listening, shadowing, say-it.
  EXPECT_EQ(d.items[3].kind, "listen_answer");
  EXPECT_EQ(d.items[3].question->source, "starter");
  EXPECT_FALSE(d.items[3].question->prompt.empty());
  std::set<std::string> keys;
  for (const auto& e : d.items) {
    EXPECT_EQ(e.origin, "starter");
    // insert().second is false for a key already present, so one sentence used in two exercises
    // fails even if the kinds differ.
    EXPECT_TRUE(keys.insert(practice::text::key(e.text)).second) << "repeated: " << e.text;
  }
  // Voices rotate by position; ids carry the kind's letter, position and a hash.
  EXPECT_EQ(d.items[0].voice, "F1");
  EXPECT_EQ(d.items[1].voice, "M1");
  EXPECT_EQ(d.items[4].voice, "F1");
  EXPECT_EQ(d.items[0].id.substr(0, 3), "d1-");
  EXPECT_EQ(d.items[8].id.substr(0, 3), "s9-");
  // Three characters of prefix, such as "d1-", leave four for the hash. The position counts from
  // 1, so index 8 gives "s9-".
  EXPECT_EQ(d.items[0].id.size(), 7u);

  Day again = practice::build_day(in);
  // Comparing the JSON text covers the whole day at once, ids and voices included.
  EXPECT_EQ(util::dump_json(practice::to_json(again)), util::dump_json(practice::to_json(d)));
  in.date = "2026-03-15";
  Day other = practice::build_day(in);
  EXPECT_NE(util::dump_json(practice::to_json(other)), util::dump_json(practice::to_json(d)))
      << "another date draws another set";
}

TEST(DayBuilder, FixedVoiceAndRecentSentencesAreKeptOut) {
  BuildInput in = empty_input();
  in.voice = "M2";
  Day first = practice::build_day(in);
  for (const auto& e : first.items) EXPECT_EQ(e.voice, "M2");
  // The listening passage is skipped here and in the check below, so this test makes no demand on
  // whether a passage may come back.
  for (const auto& e : first.items)
    if (e.kind != "listen_answer") in.recent.insert(practice::text::key(e.text));
  // Only the recent set has changed since the first build. Without it, the same date would give
  // the same sentences again.
  Day second = practice::build_day(in);
  for (const auto& e : second.items)
    if (e.kind != "listen_answer") EXPECT_FALSE(in.recent.contains(practice::text::key(e.text))) << e.text;
}

TEST(DayBuilder, HistorySentencesFillTheirSlots) {
  BuildInput in = empty_input();
  uint64_t t = in.now - 3600;
  // Vietnamese said, English translation: say-it material, never dictation.
  in.usage.push_back(entry("voice", "Mình sẽ gửi bản kế hoạch cho cả nhóm vào sáng mai.",
                           "I will send the plan to the whole team tomorrow morning.", "vi", "en", t));
  // English heard: dictation material.
  in.usage.push_back(entry("quick", "The new office opens next month near the station.",
                           "Văn phòng mới mở cửa tháng sau gần nhà ga.", "en", "vi", t));
  Day d = practice::build_day(in);
  EXPECT_TRUE(d.history_on);
  EXPECT_EQ(d.source, "mixed");
  // These point into d.items, which must not change while they are in use.
  const practice::Exercise* say = nullptr;
  const practice::Exercise* dict = nullptr;
  for (const auto& e : d.items) {
    if (e.text == "I will send the plan to the whole team tomorrow morning.") {
      // The translation may turn up under another kind too, so the loop only rules out dictation
      // and remembers the say_it entry.
      EXPECT_NE(e.kind, "dictation");
      if (e.kind == "say_it") say = &e;
    }
    if (e.text == "The new office opens next month near the station.") dict = &e;
  }
  ASSERT_NE(say, nullptr);
  EXPECT_EQ(say->origin, "voice");
  EXPECT_EQ(say->vi, "Mình sẽ gửi bản kế hoạch cho cả nhóm vào sáng mai.");
  ASSERT_NE(dict, nullptr);
  EXPECT_EQ(dict->kind, "dictation");
  EXPECT_EQ(dict->origin, "quick");
  EXPECT_EQ(d.from_history, 2u);
}

TEST(DayBuilder, LiveCaptionsCloseTogetherMakeThePassage) {
  struct Case {
    uint64_t gap;
    bool passage;
  };
  // The gap counts between neighbouring captions, not over the whole passage: with 100 the three
  // lines span 200 seconds and still join, while 121 between neighbours already breaks them up.
  for (Case c : {Case{100, true}, Case{121, false}}) {
    BuildInput in = empty_input();
    uint64_t t = in.now - 600;
    in.usage.push_back(entry("live", "We moved the product launch to the second week of May.", "", "en", "", t));
    in.usage.push_back(entry("live", "The marketing team still needs the final pictures for it.", "", "en", "", t + c.gap));
    in.usage.push_back(entry("live", "Please send them to Anna before Friday afternoon.", "", "en", "", t + 2 * c.gap));
    Day d = practice::build_day(in);
    // Three dictations come first, so the listening exercise sits at index 3. The next line guards
    // that assumption.
    const practice::Exercise& listen = d.items[3];
    ASSERT_EQ(listen.kind, "listen_answer");
    if (!c.passage) {
      EXPECT_EQ(listen.origin, "starter") << "gap " << c.gap;
      continue;
    }
    EXPECT_EQ(listen.origin, "live");
    EXPECT_EQ(listen.text,
              "We moved the product launch to the second week of May. The marketing team still needs the final "
              "pictures for it. Please send them to Anna before Friday afternoon.");
    ASSERT_TRUE(listen.question);
    EXPECT_EQ(listen.question->source, "recognition");
    EXPECT_EQ(listen.question->prompt, "");
    ASSERT_EQ(listen.question->options.size(), 3u);
    // The answer is an index into the options, so the test looks up the text there and does not
    // depend on the order of the options.
    EXPECT_EQ(listen.question->options[listen.question->answer],
              "The marketing team still needs the final pictures for it.");
    // The passage's sentences are used up by the passage.
    for (const auto& e : d.items)
      if (&e != &listen) EXPECT_EQ(listen.text.find(e.text), std::string::npos) << e.text;
  }
}

TEST(DayBuilder, ReviewsFromDueMistakesThenMissedWords) {
  BuildInput in = empty_input();
  // Builds a mistake whose corrected sentence has spaces around it; the review text expected below
  // is trimmed. last_seen comes back as the exercise's `when`.
  auto mistake = [&](std::string id, uint64_t next, std::string lang) {
    knowledge::Mistake m;
    m.id = std::move(id);
    m.wrong = "He go to work.";
    m.right = "  He goes to work.  ";
    m.explanation = "third person";
    m.lang = std::move(lang);
    m.next_review = next;
    m.last_seen = 42;
    return m;
  };
  // The due time is inclusive: next_review equal to now counts, one second later does not. The
  // third one is long overdue, but its "vi" language keeps it out.
  in.mistakes = {mistake("late", in.now + 1, ""), mistake("due", in.now, "en"), mistake("vi", 0, "vi")};
  // "cat", "r2d2" and "would" are passed over, and "meeting" repeats "Meeting" apart from case.
  // That leaves "Meeting" and "schedule"; "budget" is no longer taken.
  in.missed = {"cat", "Meeting", "r2d2", "would", "meeting", "schedule", "budget"};
  Day d = practice::build_day(in);
  std::vector<std::pair<std::string, std::string>> reviews;
  for (const auto& e : d.items)
    if (e.kind == "review") reviews.emplace_back(e.origin, e.text);
  EXPECT_EQ(reviews, (std::vector<std::pair<std::string, std::string>>{
                         {"mistake", "He goes to work."}, {"missed", "Meeting"}, {"missed", "schedule"}}));
  const auto& first = *std::find_if(d.items.begin(), d.items.end(), [](auto& e) { return e.kind == "review"; });
  ASSERT_TRUE(first.mistake);
  EXPECT_EQ(first.mistake->id, "due");
  EXPECT_EQ(first.when, 42u);
  EXPECT_EQ(d.minutes, 13u) << "a full set: 12.9 minutes";
}

TEST(DayBuilder, PrepareReusesTheStoredDayUntilTheLevelChanges) {
  PracticeDir p;
  auto first = practice::prepare_day(p.dir, "2026-03-14", std::string("easy"), false);
  EXPECT_TRUE(first.built);
  EXPECT_EQ(first.day.level, "easy");
  // prepare_day does not store what it builds. Without this save, the next call would have no day
  // to reuse and would build again.
  ASSERT_TRUE(practice::save_day(p.dir, first.day));
  // No level given means the stored day is accepted with the level it has. Asking for "hard" below
  // differs from the stored "easy" and forces a new build.
  auto again = practice::prepare_day(p.dir, "2026-03-14", std::nullopt, false);
  EXPECT_FALSE(again.built);
  auto hard = practice::prepare_day(p.dir, "2026-03-14", std::string("hard"), false);
  EXPECT_TRUE(hard.built);
  EXPECT_EQ(hard.day.level, "hard");
  // The stored day's sentences are "recent" for the next date.
  auto keys = practice::recent_keys(p.dir, "2026-03-15", 10);
  EXPECT_TRUE(keys.contains(practice::text::key(first.day.items[0].text)));
  EXPECT_TRUE(practice::recent_keys(p.dir, "2026-03-14", 10).empty()) << "the day itself is not before itself";
}

}  // namespace
