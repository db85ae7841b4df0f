// The reminder time grammar against a fixed "now", in set time zones.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <date/tz.h>

#include "assistant/reminders.h"

using namespace std::chrono;
using reminders::LocalTime;
using reminders::Span;

namespace {
LocalTime at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return LocalTime(date::local_days(date::year(y) / mo / d)) + hours(h) + minutes(mi) + seconds(s);
}
std::string show(const std::optional<LocalTime>& t) {
  if (!t) return "none";
  return date::format("%F %T", date::floor<seconds>(*t));
}
constexpr const char* kSaigon = "Asia/Ho_Chi_Minh";  // no clock changes
constexpr const char* kBerlin = "Europe/Berlin";      // 2025-03-30 02:00 → 03:00, 2025-10-26 03:00 → 02:00
struct Case {
  const char* text;
  LocalTime now;
  std::optional<LocalTime> due;
  const char* zone = kSaigon;
  // In the hour the autumn change repeats: the second pass of that reading.
  bool late_now = false, late_due = false;
};
const LocalTime kWed = at(2025, 3, 12, 10);  // a Wednesday, 10:00
}  // namespace

TEST(ReminderGrammar, DueTimes) {
  const Case cases[] = {
      // relative offsets
      {"10 phút", kWed, kWed + minutes(10)},
      {"5 giờ nữa", kWed, kWed + hours(5)},
      {"sau 5 giờ", kWed, kWed + hours(5)},
      {"sau 2h30", kWed, kWed + minutes(150)},
      {"2h30 nữa", kWed, kWed + minutes(150)},
      {"1 tiếng rưỡi nữa", kWed, kWed + seconds(5400)},
      {"nửa tiếng nữa", kWed, kWed + seconds(1800)},
      {"in an hour", kWed, kWed + hours(1)},
      {"vài phút nữa", kWed, kWed + minutes(3)},
      {"1,5 giờ nữa", kWed, kWed + seconds(5400)},
      {"2 ngày 3 giờ nữa", kWed, kWed + hours(51)},
      {"within about 2 weeks", kWed, kWed + date::days(14)},
      {"0 phút nữa", kWed, std::nullopt},
      {"hai h", kWed, std::nullopt},
      {"99999999999 weeks", kWed, std::nullopt},
      {"in 99999999999 days at 9am", kWed, std::nullopt},
      // words for now
      {"now", kWed, kWed + seconds(5)},
      {" bây giờ ", kWed, kWed + seconds(5)},
      {"now please", kWed, std::nullopt},
      // clock times, rolled to tomorrow once passed
      {"5 giờ", kWed, at(2025, 3, 13, 5)},
      {"2h30", kWed, at(2025, 3, 13, 2, 30)},
      {"9h", at(2025, 3, 12, 9, 0, 20), at(2025, 3, 13, 9)},
      {"1 giờ trưa", kWed, at(2025, 3, 12, 13)},
      {"12 giờ trưa", kWed, at(2025, 3, 12, 12)},
      {"10 giờ đêm", kWed, at(2025, 3, 12, 22)},
      {"2 giờ đêm", kWed, at(2025, 3, 13, 2)},
      {"12 giờ đêm", kWed, at(2025, 3, 13, 0)},
      {"12 giờ đêm", at(2025, 3, 12, 23, 59), at(2025, 3, 13, 0)},
      {"8h tối", kWed, at(2025, 3, 12, 20)},
      {"at 12 midnight", kWed, at(2025, 3, 13, 0)},
      {"midnight", kWed, at(2025, 3, 13, 0)},
      {"7pm", kWed, at(2025, 3, 12, 19)},
      {"12am", kWed, at(2025, 3, 13, 0)},
      {"12pm", kWed, at(2025, 3, 12, 12)},
      {"13pm", kWed, std::nullopt},
      {"24h", kWed, at(2025, 3, 13, 0)},
      {"24h", at(2025, 3, 12, 23, 59, 59), at(2025, 3, 13, 0)},
      {"9.30", kWed, at(2025, 3, 13, 9, 30)},
      {"lúc 14:30", kWed, at(2025, 3, 12, 14, 30)},
      {"9 giờ rưỡi tối", kWed, at(2025, 3, 12, 21, 30)},
      {"tối ưu code lúc 9h", kWed, at(2025, 3, 13, 9)},
      // dates and day words
      {"2025-02-30", kWed, std::nullopt},
      {"2025-04-01 lúc 8h", kWed, at(2025, 4, 1, 8)},
      {"15/3", kWed, at(2025, 3, 15, 9)},
      {"15/3", at(2025, 3, 20, 10), at(2026, 3, 15, 9)},
      {"15/3/30", kWed, at(2030, 3, 15, 9)},
      {"15/3/9999", kWed, std::nullopt},
      {"9999-01-01 9h", kWed, at(2025, 3, 13, 9)},
      {"31/12", at(2025, 12, 31, 10), std::nullopt},
      {"5.12", kWed, at(2025, 12, 5, 5, 12)},
      {"tomorrow at 9am", kWed, at(2025, 3, 13, 9)},
      {"mai 9h", kWed, at(2025, 3, 13, 9)},
      {"gặp mai lúc 3h chiều", kWed, at(2025, 3, 12, 15)},
      {"gọi Mai lúc 3h chiều", kWed, at(2025, 3, 12, 15)},
      {"İnci hẹn Mai lúc 3h chiều", kWed, at(2025, 3, 12, 15)},
      {"tối mai", kWed, at(2025, 3, 13, 20)},
      {"ngày kia", kWed, at(2025, 3, 14, 9)},
      {"hôm nay 9h", kWed, std::nullopt},
      // weekdays
      {"thứ 2 tuần sau", kWed, at(2025, 3, 17, 9)},
      {"next friday", kWed, at(2025, 3, 21, 9)},
      {"friday 7pm", kWed, at(2025, 3, 14, 19)},
      {"thứ hai 9h", at(2025, 3, 10, 10), at(2025, 3, 17, 9)},
      {"chủ nhật", kWed, at(2025, 3, 16, 9)},
      // a day offset takes the clock time of the same text
      {"3 ngày nữa lúc 8h sáng", kWed, at(2025, 3, 15, 8)},
      {"in 2 days at 9am", kWed, at(2025, 3, 14, 9)},
      {"2 ngày nữa buổi tối", kWed, at(2025, 3, 14, 20)},
      // clock times, dates and prices are not offsets
      {"họp lúc 9.30 ngày 15/4", kWed, at(2025, 4, 15, 9, 30)},
      {"lúc 10 ngày 20/4", kWed, at(2025, 4, 20, 10)},
      {"lúc 8.12 ngày 15/4", kWed, at(2025, 4, 15, 8, 12)},
      {"chuyển 1.500 cho mẹ lúc 8h", kWed, at(2025, 3, 13, 8)},
      {"pay $12.50 at 5pm", kWed, at(2025, 3, 12, 17)},
      {"trả 12.50€ lúc 17h", kWed, at(2025, 3, 12, 17)},
      {"in 1.5 hours", kWed, kWed + minutes(90)},
      {"1,5 ngày", kWed, std::nullopt},
      {"nửa đêm", kWed, at(2025, 3, 13, 0)},
      // pieces that cannot both hold: no time rather than a guess
      {"in 2 hours at 9am", kWed, std::nullopt},
      {"10 phút nữa ngày 15/4", kWed, std::nullopt},
      {"in 2 days 3 hours at 9am", kWed, std::nullopt},
      // clock changes: hours and minutes on the instant, days on the local date
      {"in 2 hours", at(2025, 3, 30, 1, 30), at(2025, 3, 30, 4, 30), kBerlin},
      {"10 phút nữa", at(2025, 3, 30, 1, 55), at(2025, 3, 30, 3, 5), kBerlin},
      {"in 10 minutes", at(2025, 10, 26, 2, 40), at(2025, 10, 26, 2, 50), kBerlin, true, true},
      {"in 30 minutes", at(2025, 10, 26, 2, 40), at(2025, 10, 26, 2, 10), kBerlin, false, true},
      {"in 24 hours", at(2025, 3, 29, 10), at(2025, 3, 30, 11), kBerlin},
      {"in 1 day", at(2025, 3, 29, 10), at(2025, 3, 30, 10), kBerlin},
      {"2 ngày 3 giờ nữa", at(2025, 3, 29, 10), at(2025, 3, 31, 13), kBerlin},
      {"tomorrow at 9am", at(2025, 3, 29, 10), at(2025, 3, 30, 9), kBerlin},
      // nothing to read
      {"", kWed, std::nullopt},
      {"gọi mẹ", kWed, std::nullopt},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.zone, 1);
    const date::time_zone* zone = date::locate_zone(c.zone);
    auto pass = [](bool late) { return late ? date::choose::latest : date::choose::earliest; };
    auto r = reminders::parse_when_at(c.text, zone->to_sys(c.now, pass(c.late_now)));
    EXPECT_EQ(show(r ? std::optional(r->due) : std::nullopt), show(c.due)) << c.text << " at " << show(c.now);
    if (r && c.due) {
      EXPECT_EQ(r->at, date::floor<seconds>(zone->to_sys(*c.due, pass(c.late_due))).time_since_epoch().count())
          << c.text << " at " << show(c.now);
    }
  }
  ::setenv("TZ", kSaigon, 1);
}

TEST(ReminderGrammar, RelativeKeepsTheFraction) {
  LocalTime now = kWed + milliseconds(250);
  EXPECT_EQ(reminders::parse_when_at("in 2 hours", now)->due, now + hours(2));
  EXPECT_EQ(reminders::parse_when_at("9pm", now)->due, at(2025, 3, 12, 21));
}

TEST(ReminderGrammar, Spans) {
  auto r = reminders::parse_when_at("Nhắc tôi gọi mẹ lúc 8h tối nhé", kWed);
  ASSERT_TRUE(r);
  // In the lower-cased text: "lúc 8h" and "tối".
  EXPECT_EQ(r->spans, (std::vector<Span>{{23, 30}, {31, 36}}));
  r = reminders::parse_when_at("call mom in 2 hours please", kWed);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->spans, (std::vector<Span>{{9, 19}}));
}

TEST(ReminderGrammar, SplitAndClean) {
  struct C {
    const char* text;
    const char* task;
  } cases[] = {
      {"Nhắc tôi gọi mẹ lúc 8h tối nhé", "Gọi mẹ"},
      {"remind me to call home in 10 minutes", "Call home"},
      // Lower-casing "İ" takes one byte more; the task is still cut right.
      {"İzmir: gọi mẹ lúc 8h tối", "İzmir: gọi mẹ"},
      {"nhắc tôi lúc 8h tối", ""},
  };
  for (const auto& c : cases) {
    auto s = reminders::split_request_at(c.text, kWed);
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(s->second, c.task) << c.text;
  }
  EXPECT_FALSE(reminders::split_request_at("gọi mẹ", kWed));
  EXPECT_EQ(reminders::clean_task("hãy nhắc tôi là nộp báo cáo!"), "Nộp báo cáo");
  EXPECT_EQ(reminders::clean_task("/remind please remind me to call home."), "Call home");
  EXPECT_EQ(reminders::clean_task("nhắc tôi"), "");
  EXPECT_EQ(reminders::clean_task("  ơi,  NHẮC MÌNH về   đóng tiền điện giùm  "), "Đóng tiền điện");
}

TEST(ReminderGrammar, LongPunctuationTakesLinearTime) {
  std::string commas(32000, ',');
  auto t0 = steady_clock::now();
  EXPECT_EQ(reminders::clean_task("gọi" + commas + "mẹ NHÉ"), "Gọi" + commas + "mẹ");
  auto s = reminders::split_request_at("nhắc tôi gọi mẹ" + commas + " lúc 8h tối giùm tôi", kWed);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->second, "Gọi mẹ");
  EXPECT_LT(steady_clock::now() - t0, seconds(2));
  EXPECT_EQ(reminders::clean_task("call home please ..! "), "Call home");
  EXPECT_EQ(reminders::clean_task("nhé!"), "Nhé");  // a politeness word needs something before it
}

TEST(ReminderGrammar, FindWord) {
  EXPECT_EQ(reminders::find_word("xmai mai", "mai"), (Span{5, 8}));
  EXPECT_EQ(reminders::find_word("chiều cao", "chiều"), (Span{0, 7}));
  EXPECT_FALSE(reminders::find_word("maime", "mai"));
  EXPECT_FALSE(reminders::find_word("mai2", "mai"));
  EXPECT_EQ(reminders::find_word("hẹn mai.", "mai"), (Span{6, 9}));
}

TEST(ReminderZones, LocalTimesToUnix) {
  ::setenv("TZ", "Asia/Ho_Chi_Minh", 1);
  EXPECT_EQ(reminders::local_unix(at(2025, 3, 12, 10)), 1741748400);
  EXPECT_EQ(reminders::local_unix(at(2025, 3, 12, 10) + milliseconds(900)), 1741748400);
  ::setenv("TZ", "Europe/Berlin", 1);
  // In the gap of the spring change: the offset from before it (+01:00).
  EXPECT_EQ(reminders::local_unix(at(2025, 3, 30, 2, 30)), 1743298200);
  // Twice in the autumn: the earlier instant (+02:00).
  EXPECT_EQ(reminders::local_unix(at(2025, 10, 26, 2, 30)), 1761438600);
  ::setenv("TZ", "UTC", 1);
  EXPECT_EQ(reminders::local_unix(at(1970, 1, 2)), 86400);
  EXPECT_EQ(reminders::to_local(system_clock::time_point(seconds(86400))), at(1970, 1, 2));

  // The command reads "now" off the clock: in the repeated hour (second
  // pass, +01:00) ten minutes on is ten minutes on, not an hour ago.
  ::setenv("TZ", "Europe/Berlin", 1);
  auto second_pass = system_clock::time_point(seconds(1761442800));  // 2025-10-26 02:40 +01:00
  reminders::set_clock([second_pass] { return second_pass; });
  EXPECT_EQ(reminders::reminder_parse("in 10 minutes"), 1761442800 + 600);
  reminders::set_clock(nullptr);
}
