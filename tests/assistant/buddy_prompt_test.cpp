// The system prompt, the device paragraph and the clock note under a fixed
// time zone and clock.
#include <stdlib.h>
#include <time.h>

#include <fstream>

#include "assistant/buddy.h"
#include "buddy_support.h"
#include "knowledge/edits.h"

using namespace buddy;

namespace {

// Monday 14 December 2026, 09:30 in Ho Chi Minh City (UTC+07:00).
constexpr std::time_t kMonday = 1797215400;

// Sets TZ for one scope and puts the earlier value back on leaving it, also when a failed ASSERT
// returns early. TZ belongs to the whole process, so two of these must not overlap on different
// threads.
struct Zone {
  std::string old;
  bool had;
  explicit Zone(const char* tz) {
    const char* o = getenv("TZ");
    had = o != nullptr;
    // Copied before setenv, since changing the environment may invalidate the pointer getenv
    // returned. The separate flag keeps an unset TZ apart from an empty one, so the destructor can
    // choose between setenv and unsetenv.
    if (o) old = o;
    setenv("TZ", tz, 1);
    // The C library caches the zone rules, so each change of TZ is followed by tzset, here and in
    // the destructor.
    tzset();
  }
  ~Zone() {
    if (had) setenv("TZ", old.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
};

struct BuddyPrompt : BuddyTest {};

// The golden text is split here because the next bullet depends on the tutor flag: a "don't
// correct" line in plain chat, a teacher line with the tutor on. Each test puts its own bullet
// between head and tail.
const std::string kPersonaHead =
    "You are Vazode, the user's Vazode assistant: a warm, capable AI coworker living in the Parlavo app. Call yourself "
    "Vazode. You help the user get their work done — answering questions, writing and rewriting, translating, "
    "explaining, planning, and passing jobs to the other departments of their company. The user's own language is "
    "Vietnamese; they also work in English.\n"
    "\n"
    "What you do:\n"
    "- Talk naturally and keep replies short (a few sentences) unless asked for more, in the language the note with "
    "the user's message names. Only quoted examples, corrected sentences and translations stay in their own "
    "language.\n";

const std::string kPersonaTail =
    "- When asked to translate: give a faithful, natural translation first, then 1–2 short notes on nuance, tone or "
    "alternatives when useful.\n"
    "- When asked what something means or how to use it: explain simply with one or two example sentences.\n"
    "- Use Markdown sparingly: **bold** for corrected or suggested phrases, short bullet lists.\n"
    "- Never invent facts about the user; use what you know about them below.\n"
    "- Answer once, in one language. Never repeat a paragraph, and don't add a copy of your answer in another language "
    "or in parentheses (unless you were asked to translate).\n"
    "- You can't see the user's screen, other apps or other people's messages. When asked for something you can't do, "
    "say so in one short sentence and offer what you can do instead (draft the text, a reminder…).\n";

// Opens with a line break because the paragraph is set off by a blank line from whatever block
// came before it, while the closing text follows directly.
const std::string kDevice =
    "\nToday on the user's device: Monday (in Vietnamese: thứ Hai), 14 December 2026 (UTC+07:00), time zone "
    "Asia/Ho_Chi_Minh — so the user is probably in Vietnam.\n";

const std::string kClosing =
    "Use that date for \"today\", \"tomorrow\" and the like. If the user asks where they are, give your best guess "
    "from the time zone (unless they told you where they live, above), say it comes from the device, and ask which "
    "city if it matters. Never repeat the notes in parentheses that come with the user's messages.\n";

// The right form is the wrong one plus "!", so "b" must show up in the prompt as "b" → "b!". A due
// time of 0 lies before any clock used here, so such a mistake is already up for review.
knowledge::Mistake mistake(std::string wrong, uint64_t count, std::string lang = "English", uint64_t due = 0) {
  knowledge::Mistake m;
  m.id = wrong;
  m.wrong = wrong;
  m.right = wrong + "!";
  m.lang = std::move(lang);
  m.count = count;
  m.next_review = due;
  return m;
}

}  // namespace

TEST_F(BuddyPrompt, PlainChatGolden) {
  // The leading colon is a form POSIX allows in TZ. The expected paragraph names the zone without
  // it.
  Zone tz(":Asia/Ho_Chi_Minh");
  auto cfg = config();
  // An unknown category adds no field paragraph, which lets the expected text run from the persona
  // straight to the correction language.
  cfg.domain = "no-such-category";
  std::string expected = kPersonaHead +
                         "- Don't correct the user's grammar or spelling unless they ask for it; answer what they mean.\n" +
                         kPersonaTail + "\nWhen you explain corrections, explain them in Vietnamese.\n" + kDevice + kClosing;
  // English is passed as the chat language, yet corrections are explained in Vietnamese: with no
  // reply language set, that sentence follows native_lang.
  EXPECT_EQ(system_prompt_with(cfg, std::nullopt, "English", kMonday), expected);
}

TEST_F(BuddyPrompt, TutorGoldenWithMemoriesMistakesFactAndMode) {
  Zone tz("Asia/Ho_Chi_Minh");
  ASSERT_TRUE(knowledge::with_mut([](knowledge::Store& s) {
    // Stored memories appear with their kind in front, here as "(fact) Tôi tên Quela."
    s.memories.push_back({"m1", "Tôi tên Quela.", "fact", 1, "user"});
    // Only b, c and d are expected in the prompt. The entry a was made just once, e has its
    // language in lower case, and f falls due 60 seconds after the test's clock. The high count of
    // 9 on e and f shows that frequency does not outweigh language or due time.
    s.mistakes = {mistake("a", 1), mistake("b", 5), mistake("c", 5), mistake("d", 2), mistake("e", 9, "english"),
                  mistake("f", 9, "English", uint64_t(kMonday) + 60)};
  }));
  auto cfg = config();
  cfg.domain = "no-such-category";
  cfg.tutor = true;
  // The spaces around the name must be gone in the prompt, both in the opening sentence and in
  // "Call yourself Mây."
  cfg.name = " Mây ";
  cfg.animal = "cat";
  cfg.reply_lang = "French";
  cfg.mode = "translate";
  // The languages differ on purpose. The saved fact is confirmed in the chat language, Vietnamese,
  // while the fixes, the translation notes and the correction explanations use the reply language,
  // French.
  std::string got = system_prompt_with(cfg, std::string("Tôi thích trà."), "Vietnamese", kMonday);
  std::string expected =
      "You are Mây, the user's Vazode assistant (the cat of the twelve vazode animals): a warm, capable AI coworker "
      "living in the Parlavo app. Call yourself Mây." +
      kPersonaHead.substr(kPersonaHead.find(" You help")) +
      "- The user asked you to be their English teacher in this chat: when they write in English, if there are "
      "mistakes, show the corrected sentence first, then explain each fix in one short line in French. If it is "
      "already correct but could sound more natural, offer one better way to say it. Then answer what they said, and "
      "keep the conversation going in English like a patient teacher.\n" +
      kPersonaTail +
      "\nWhat you know about the user:\n- (fact) Tôi tên Quela.\n"
      "\nMistakes the user made before and should practise (gently reuse these patterns when it fits, don't "
      "lecture):\n- \"b\" → \"b!\"\n- \"c\" → \"c!\"\n- \"d\" → \"d!\"\n"
      "\nThe user just asked you to remember this about them, and it is now saved: \"Tôi thích trà.\". Confirm warmly "
      "in one short sentence in Vietnamese — do not translate it.\n"
      "\nThis message: translate it (to English if it is in Vietnamese, otherwise to Vietnamese), then add brief notes "
      "in French.\n"
      "\nWhen you explain corrections, explain them in French.\n" +
      kDevice + kClosing;
  EXPECT_EQ(got, expected);

  // Tutor off: no mistakes block even with mistakes due.
  cfg.tutor = false;
  // The store still holds the due mistakes and only the tutor flag has changed, so a missing block
  // can come from nothing else. The last check also pins that the plain bullet sits directly
  // before the tail.
  got = system_prompt_with(cfg, std::nullopt, "Vietnamese", kMonday);
  EXPECT_EQ(got.find("Mistakes the user made"), std::string::npos);
  EXPECT_NE(got.find("answer what they mean.\n- When asked to translate"), std::string::npos);
}

TEST_F(BuddyPrompt, ModesAndFieldHint) {
  Zone tz("Asia/Ho_Chi_Minh");
  auto cfg = config();
  struct Case {
    const char* mode;
    const char* line;
  } cases[] = {
      {"correct", "\nThis message: check the user's English carefully and correct every mistake.\n"},
      {"improve", "\nThis message: rewrite it to sound natural and fluent (keep the meaning), give 2 alternatives with "
                  "different tone (casual / formal), and say briefly why.\n"},
      {"explain", "\nThis message: explain the meaning, nuance and usage in Japanese, with examples.\n"},
  };
  for (const auto& c : cases) {
    cfg.mode = c.mode;
    std::string p = system_prompt_with(cfg, std::nullopt, "Japanese", kMonday);
    // Searching for the mode line joined to the opening of the next paragraph proves that they are
    // neighbours. With no reply language set, the "explain" line takes Japanese from the chat
    // language argument.
    EXPECT_NE(p.find(std::string(c.line) + "\nWhen you explain corrections"), std::string::npos) << c.mode;
  }
  cfg.mode = "";
  // A known category, unlike the one in the golden tests. The search starts at the end of the
  // persona tail to pin the place of the hint, and stops before the terms themselves.
  cfg.domain = "medical";
  std::string p = system_prompt_with(cfg, std::nullopt, "English", kMonday);
  EXPECT_NE(p.find("(draft the text, a reminder…).\n\nThe user is currently working in this field — use its terminology:\n"),
            std::string::npos);
}

TEST(BuddyClock, DeviceParagraphFromLinkAndTables) {
  TempDir dir;
  std::filesystem::create_directories(dir.path / "zoneinfo");
  // The comment row has Europe/Paris in its third column as well, so a reader that did not skip
  // "#" rows would take "# comment" for the country code.
  std::ofstream(dir.path / "zoneinfo" / "zone.tab") << "# comment\tx\tEurope/Paris\nFR\t+4852+00220\tEurope/Paris\n";
  // FI comes first so that taking the first row would give the wrong country, and the spaces
  // around France must be trimmed.
  std::ofstream(dir.path / "zoneinfo" / "iso3166.tab") << "FI\tFinland\nFR\t France \n";
  // Creating a symlink does not need its target to exist, so the test does not depend on installed
  // zone data for this step.
  std::filesystem::create_symlink("/usr/share/zoneinfo/Europe/Paris", dir.path / "localtime");
  ZoneFiles files{dir.path / "zoneinfo", dir.path / "localtime"};
  {
    Zone tz("UTC");  // no "/": the link names the zone
    // Name and offset come from different places: the link gives Europe/Paris, while the day and
    // UTC+00:00 follow TZ.
    EXPECT_EQ(device_context(kMonday, files),
              "\nToday on the user's device: Monday (in Vietnamese: thứ Hai), 14 December 2026 (UTC+00:00), time zone "
              "Europe/Paris — so the user is probably in France.\n");
  }
  {
    Zone tz("America/New_York");  // not in the tables: no country
    // The same instant is 02:30 UTC on Monday, and five hours earlier is 21:30 on Sunday the 13th,
    // so weekday and date must be computed in local time.
    EXPECT_EQ(device_context(kMonday, files),
              "\nToday on the user's device: Sunday (in Vietnamese: Chủ nhật), 13 December 2026 (UTC-05:00), time zone "
              "America/New_York.\n");
  }
  {
    Zone tz("UTC");
    // With neither tables nor link, the zone name and the country guess are both left out, but the
    // date and offset remain.
    EXPECT_EQ(device_context(kMonday, ZoneFiles{dir.path / "missing", dir.path / "no-link"}),
              "\nToday on the user's device: Monday (in Vietnamese: thứ Hai), 14 December 2026 (UTC+00:00).\n");
  }
}

TEST(BuddyClock, ClockNote) {
  Zone tz("Asia/Ho_Chi_Minh");
  // The expected parts are built once because the rows combine them: date alone, time alone, or
  // date, a space and time.
  const std::string date = "Today: Monday (thứ Hai), 14/12/2026.", time = "Time now: 09:30.";
  struct Case {
    const char* text;
    const char* intent;
    // The intent "ask_time" makes sure there is a note: words in the text narrow it to day or
    // time, and without such words ("hello") both are given. An empty intent leaves the choice to
    // the words alone, and another intent such as "lesson_start" suppresses the note even for
    // "what time is it".
    std::string note;
  } cases[] = {
      {"what day is it", "ask_time", date},
      {"hello", "ask_time", date + " " + time},
      {"Mấy giờ rồi?", "ask_time", time},
      {"what day and what time", "ask_time", date + " " + time},
      {"what time is it", "", time},
      {"Hôm nay là ngày mấy", "", date},
      {"what date, what time", "", date + " " + time},
      {"what time is it", "lesson_start", ""},
      {"hello", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clock_note(c.text, c.intent, kMonday), c.note) << c.text << " / " << c.intent;
}
