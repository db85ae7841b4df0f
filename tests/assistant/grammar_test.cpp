// The reminder time grammar against a fixed "now", in set time zones.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <date/tz.h>

#include "assistant/reminders.h"
#include "phrasings.h"
#include "test_support.h"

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

// Each row through the command (`reminder_parse`), its clock faked to the
// row's now in the row's zone; the answer is Unix seconds or null.
template <size_t N>
void check_table(const Case (&cases)[N]) {
  auto pass = [](bool late) { return late ? date::choose::latest : date::choose::earliest; };
  for (const auto& c : cases) {
    ::setenv("TZ", c.zone, 1);
    const date::time_zone* zone = date::locate_zone(c.zone);
    const auto now = zone->to_sys(c.now, pass(c.late_now));
    reminders::set_clock([now] { return now; });
    std::optional<int64_t> got = reminders::reminder_parse(c.text);
    std::optional<int64_t> want;
    if (c.due) want = date::floor<seconds>(zone->to_sys(*c.due, pass(c.late_due))).time_since_epoch().count();
    auto local = [&](std::optional<int64_t> t) -> std::string {
      if (!t) return "none";
      // With the Unix time: both passes of a repeated hour show the same wall clock.
      return date::format("%F %T", date::floor<seconds>(zone->to_local(system_clock::time_point(seconds(*t))))) +
             " (" + std::to_string(*t) + ")";
    };
    EXPECT_EQ(got, want) << '"' << c.text << "\" at " << show(c.now) << ": " << local(got) << ", wanted "
                         << local(want);
  }
  reminders::set_clock(nullptr);
  ::setenv("TZ", kSaigon, 1);
}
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
      {"9999-01-01 9h", kWed, std::nullopt},  // a date written but not placed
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
      // in the second pass of the repeated hour a clock time still ahead is
      // that pass's, and one gone is tomorrow's
      {"lúc 2h22", at(2025, 10, 26, 2, 20), at(2025, 10, 26, 2, 22), kBerlin, true, true},
      {"lúc 2h22", at(2025, 10, 26, 2, 20), at(2025, 10, 26, 2, 22), kBerlin, false, false},
      {"lúc 2h10", at(2025, 10, 26, 2, 20), at(2025, 10, 27, 2, 10), kBerlin, true, false},
      // nothing to read
      {"", kWed, std::nullopt},
      {"gọi mẹ", kWed, std::nullopt},
  };
  check_table(cases);
}

// Everyday phrasings, both languages: the time meant, or none ("I couldn't
// tell when…") where a piece about time cannot be placed or two disagree.
TEST(ReminderGrammar, EverydayPhrasings) {
  const Case cases[] = {
      // a weekday with "tuần sau"/"tuần tới" and a bare clock time
      {"thứ 2 tuần sau 8h", kWed, at(2025, 3, 17, 8)},
      {"thứ 6 tuần sau 9h", kWed, at(2025, 3, 21, 9)},
      {"chủ nhật tuần sau 7h tối", kWed, at(2025, 3, 23, 19)},
      {"thứ 2 tuần sau lúc 8h", kWed, at(2025, 3, 17, 8)},
      {"8h thứ 2 tuần sau", kWed, at(2025, 3, 17, 8)},
      {"thứ 6 tuần sau 8h30", kWed, at(2025, 3, 21, 8, 30)},
      {"thứ 3 tuần tới 14h", kWed, at(2025, 3, 18, 14)},
      {"họp giao ban thứ 2 tuần sau 8h", kWed, at(2025, 3, 17, 8)},
      {"monday next week at 9am", kWed, at(2025, 3, 17, 9)},
      {"thứ 6 tối", kWed, at(2025, 3, 14, 20)},
      {"thứ bảy tuần này 10h", kWed, at(2025, 3, 15, 10)},
      {"2 tuần sau", kWed, at(2025, 3, 26, 10)},
      {"sau 2 tuần", kWed, at(2025, 3, 26, 10)},
      {"tuần sau 8h", kWed, std::nullopt},
      {"tuần sau", kWed, std::nullopt},
      {"next week at 9am", kWed, std::nullopt},
      // dotted numbers: versions, rooms and three-part numbers are no date
      {"update to 3.10 tomorrow at 9am", kWed, std::nullopt},
      {"install python 3.12 tomorrow at 9am", kWed, at(2025, 3, 13, 9)},
      {"release version 2.5 tomorrow", kWed, at(2025, 3, 13, 9)},
      {"room 12.5 at 3pm", kWed, at(2025, 3, 12, 15)},
      {"nâng cấp lên bản 1.2 lúc 3h chiều", kWed, at(2025, 3, 12, 15)},
      {"upgrade to 1.10.3 at 5pm", kWed, at(2025, 3, 12, 17)},
      {"phòng 3.12 lúc 9h sáng mai", kWed, at(2025, 3, 13, 9)},
      {"version 12.30 at 5pm", kWed, at(2025, 3, 12, 17)},
      {"họp 9.30 mai", kWed, at(2025, 3, 13, 9, 30)},
      // a dotted number that is no time, then the time itself
      {"fix version 2.10 tomorrow at 9:30", kWed, at(2025, 3, 13, 9, 30)},
      {"room 4.12 tomorrow at 9:30", kWed, at(2025, 3, 13, 9, 30)},
      // two pieces of one kind: the same time, or none
      {"15/3 lúc 8h, 16/3", kWed, std::nullopt},
      {"mai 8h tối 9h", kWed, std::nullopt},
      {"8h tối (20h)", kWed, at(2025, 3, 12, 20)},
      {"ngày 20/3 thứ 5", kWed, at(2025, 3, 20, 9)},
      {"ngày 20/3 thứ 6", kWed, std::nullopt},
      {"mai thứ 5 lúc 9h", kWed, at(2025, 3, 13, 9)},
      {"tomorrow friday", kWed, std::nullopt},
      {"sáng mai 8h tối", kWed, std::nullopt},
      // hours or minutes from now beside a day or a part of the day
      {"sau 3 giờ chiều mai", kWed, std::nullopt},
      {"in 3 hours tomorrow", kWed, std::nullopt},
      {"2 tiếng nữa tối nay", kWed, std::nullopt},
      {"sau 3 giờ chiều", kWed, std::nullopt},
      {"in 2 hours tonight", kWed, std::nullopt},
      {"in 30 minutes on friday", kWed, std::nullopt},
      {"10 phút nữa lúc 9h", kWed, std::nullopt},
      {"30 phút nữa ăn trưa", kWed, kWed + minutes(30)},
      {"3 ngày nữa vào buổi sáng", kWed, at(2025, 3, 15, 9)},
      {"in 10 minutes and in 2 hours", kWed, std::nullopt},
      {"remind me in 10 minutes to stretch for 5 minutes", kWed, std::nullopt},
      {"in 1 hour and 30 minutes", kWed, kWed + minutes(90)},
      // month words
      {"20 tháng 4 lúc 8h", kWed, at(2025, 4, 20, 8)},
      {"ngày 20 tháng 4 lúc 8h sáng", kWed, at(2025, 4, 20, 8)},
      {"March 20 at 8am", kWed, at(2025, 3, 20, 8)},
      {"20 march at 8am", kWed, at(2025, 3, 20, 8)},
      {"the 20th of March at 8am", kWed, at(2025, 3, 20, 8)},
      {"on March 20th", kWed, at(2025, 3, 20, 9)},
      {"march 1", kWed, at(2026, 3, 1, 9)},
      {"1 tháng 3", kWed, at(2026, 3, 1, 9)},
      {"20 tháng 4 năm 2026", kWed, at(2026, 4, 20, 9)},
      {"Dec 25, 2025 at 7pm", kWed, at(2025, 12, 25, 19)},
      {"tháng 4 lúc 8h", kWed, std::nullopt},
      {"tháng sau 8h", kWed, std::nullopt},
      {"next month", kWed, std::nullopt},
      {"3 tháng nữa", kWed, std::nullopt},
      {"30 tháng 2", kWed, std::nullopt},
      {"february 30 at 9am", kWed, std::nullopt},
      {"on the 20th at 8am", kWed, std::nullopt},
      {"ngày 20 lúc 8h", kWed, std::nullopt},
      // "kém", "rưỡi", half past, quarter past and to
      {"9h kém 15", kWed, at(2025, 3, 13, 8, 45)},
      {"9 giờ kém 15 tối", kWed, at(2025, 3, 12, 20, 45)},
      {"11h kém 10", kWed, at(2025, 3, 12, 10, 50)},
      {"9h kém 15 phút sáng mai", kWed, at(2025, 3, 13, 8, 45)},
      {"9h kém", kWed, std::nullopt},
      {"8 rưỡi tối", kWed, at(2025, 3, 12, 20, 30)},
      {"lúc 8 rưỡi", kWed, at(2025, 3, 13, 8, 30)},
      {"8h rưỡi tối mai", kWed, at(2025, 3, 13, 20, 30)},
      {"half past 8 tonight", kWed, at(2025, 3, 12, 20, 30)},
      {"quarter past 9 tomorrow", kWed, at(2025, 3, 13, 9, 15)},
      {"quarter to 9 tomorrow", kWed, at(2025, 3, 13, 8, 45)},
      {"a quarter to 12 pm", kWed, at(2025, 3, 12, 11, 45)},
      {"10 past 11", kWed, at(2025, 3, 12, 11, 10)},
      {"20 minutes to 6 pm", kWed, at(2025, 3, 12, 17, 40)},
      {"half past eleven tonight", kWed, at(2025, 3, 12, 23, 30)},
      {"at 9 o'clock tomorrow", kWed, at(2025, 3, 13, 9)},
      {"seven o'clock tonight", kWed, at(2025, 3, 12, 19)},
      {"at eight tonight", kWed, std::nullopt},
      {"lúc bảy giờ sáng", kWed, at(2025, 3, 13, 7)},
      {"ba giờ chiều", kWed, at(2025, 3, 12, 15)},
      {"mười hai giờ trưa mai", kWed, at(2025, 3, 13, 12)},
      {"9 tối", kWed, at(2025, 3, 12, 21)},
      {"8 tonight", kWed, at(2025, 3, 12, 20)},
      {"hai giờ nữa", kWed, kWed + hours(2)},
      // offsets
      {"in 5 minutes", kWed, kWed + minutes(5)},
      {"5 phút nữa", kWed, kWed + minutes(5)},
      {"15 phút nữa nhắc tôi tắt bếp", kWed, kWed + minutes(15)},
      {"sau 45 phút", kWed, kWed + minutes(45)},
      {"in half an hour", kWed, kWed + minutes(30)},
      {"in an hour and a half", kWed, kWed + minutes(90)},
      {"trong 2 tiếng", kWed, kWed + hours(2)},
      {"2 tiếng sau", kWed, kWed + hours(2)},
      {"in 2 days", kWed, at(2025, 3, 14, 10)},
      {"in a week", kWed, at(2025, 3, 19, 10)},
      {"1 tuần nữa", kWed, at(2025, 3, 19, 10)},
      {"2 ngày nữa lúc 9h", kWed, at(2025, 3, 14, 9)},
      {"in 3 days at 6pm", kWed, at(2025, 3, 15, 18)},
      {"Mai ơi, 5 phút nữa nhắc chị", kWed, kWed + minutes(5)},
      // days, weekdays, dates and clock times
      {"tomorrow", kWed, at(2025, 3, 13, 9)},
      {"ngày mai", kWed, at(2025, 3, 13, 9)},
      {"sáng mai", kWed, at(2025, 3, 13, 9)},
      {"chiều mai 3h", kWed, at(2025, 3, 13, 15)},
      {"tối mai lúc 7h", kWed, at(2025, 3, 13, 19)},
      {"tomorrow at noon", kWed, at(2025, 3, 13, 12)},
      {"at noon", kWed, at(2025, 3, 12, 12)},
      {"tonight", kWed, at(2025, 3, 12, 20)},
      {"this afternoon at 4", kWed, at(2025, 3, 12, 16)},
      {"tomorrow morning at 7", kWed, at(2025, 3, 13, 7)},
      {"next monday at 10am", kWed, at(2025, 3, 17, 10)},
      {"on friday at 5pm", kWed, at(2025, 3, 14, 17)},
      {"friday", kWed, at(2025, 3, 14, 9)},
      {"thứ 4", kWed, at(2025, 3, 19, 9)},
      {"thứ 4 lúc 3h chiều", kWed, at(2025, 3, 12, 15)},
      {"chủ nhật 8h sáng", kWed, at(2025, 3, 16, 8)},
      {"ngày kia 10h", kWed, at(2025, 3, 14, 10)},
      {"day after tomorrow at 6pm", kWed, at(2025, 3, 14, 18)},
      {"this friday 9am", kWed, at(2025, 3, 14, 9)},
      {"vào ngày mai", kWed, at(2025, 3, 13, 9)},
      {"9h mai", kWed, at(2025, 3, 13, 9)},
      {"15/4 lúc 10h", kWed, at(2025, 4, 15, 10)},
      {"ngày 1/5", kWed, at(2025, 5, 1, 9)},
      {"25/12/2025 20h", kWed, at(2025, 12, 25, 20)},
      {"2025-04-01 9:30", kWed, at(2025, 4, 1, 9, 30)},
      {"at 5:30pm", kWed, at(2025, 3, 12, 17, 30)},
      {"lúc 17h30", kWed, at(2025, 3, 12, 17, 30)},
      {"17:45", kWed, at(2025, 3, 12, 17, 45)},
      {"6am tomorrow", kWed, at(2025, 3, 13, 6)},
      {"11pm", kWed, at(2025, 3, 12, 23)},
      {"8h sáng mai", kWed, at(2025, 3, 13, 8)},
      {"7 giờ tối nay", kWed, at(2025, 3, 12, 19)},
      {"lúc 9 giờ 15 phút sáng mai", kWed, at(2025, 3, 13, 9, 15)},
      {"hôm nay 3h chiều", kWed, at(2025, 3, 12, 15)},
      {"today at 4pm", kWed, at(2025, 3, 12, 16)},
      {"by tomorrow 5pm", kWed, at(2025, 3, 13, 17)},
      {"remind me at 8 tomorrow", kWed, at(2025, 3, 13, 8)},
      {"ăn tối lúc 7h", kWed, at(2025, 3, 12, 19)},
      {"tối ưu code lúc 9h tối", kWed, at(2025, 3, 12, 21)},
      // nothing to place, or a day already gone
      {"call mom", kWed, std::nullopt},
      {"gọi điện cho mẹ", kWed, std::nullopt},
      {"ăn tối", kWed, std::nullopt},
      {"yesterday at 9am", kWed, std::nullopt},
      {"8h sáng hôm qua", kWed, std::nullopt},
      {"this weekend", kWed, std::nullopt},
      {"cuối tuần", kWed, std::nullopt},
      // in Berlin, across the spring change
      {"thứ 2 tuần sau 8h", at(2025, 3, 26, 10), at(2025, 3, 31, 8), kBerlin},
      {"9h kém 15 chủ nhật", at(2025, 3, 26, 10), at(2025, 3, 30, 8, 45), kBerlin},
  };
  check_table(cases);
}

// Every word of the day, part-of-day, number and unit tables, and the words
// that keep "mai" a name and "tối" part of an ordinary word.
TEST(ReminderGrammar, WordTables) {
  const LocalTime early = at(2025, 3, 12, 7);  // Wednesday 07:00: the "nay" rows are still ahead
  const Case days[] = {
      {"day after tomorrow", kWed, at(2025, 3, 14, 9)}, {"ngày kia", kWed, at(2025, 3, 14, 9)},
      {"ngày mốt", kWed, at(2025, 3, 14, 9)},           {"sáng ngày mai", kWed, at(2025, 3, 13, 9)},
      {"trưa ngày mai", kWed, at(2025, 3, 13, 12)},     {"chiều ngày mai", kWed, at(2025, 3, 13, 15)},
      {"tối ngày mai", kWed, at(2025, 3, 13, 20)},      {"sáng mai", kWed, at(2025, 3, 13, 9)},
      {"trưa mai", kWed, at(2025, 3, 13, 12)},          {"chiều mai", kWed, at(2025, 3, 13, 15)},
      {"tối mai", kWed, at(2025, 3, 13, 20)},           {"đêm mai", kWed, at(2025, 3, 13, 21)},
      {"tomorrow morning", kWed, at(2025, 3, 13, 9)},   {"tomorrow afternoon", kWed, at(2025, 3, 13, 15)},
      {"tomorrow evening", kWed, at(2025, 3, 13, 20)},  {"tomorrow night", kWed, at(2025, 3, 13, 21)},
      {"ngày mai", kWed, at(2025, 3, 13, 9)},           {"tomorrow", kWed, at(2025, 3, 13, 9)},
      {"mốt", kWed, at(2025, 3, 14, 9)},                {"mai", kWed, at(2025, 3, 13, 9)},
      {"sáng nay", early, at(2025, 3, 12, 9)},          {"trưa nay", early, at(2025, 3, 12, 12)},
      {"chiều nay", early, at(2025, 3, 12, 15)},        {"tối nay", early, at(2025, 3, 12, 20)},
      {"đêm nay", early, at(2025, 3, 12, 21)},          {"this morning", early, at(2025, 3, 12, 9)},
      {"this afternoon", early, at(2025, 3, 12, 15)},   {"this evening", early, at(2025, 3, 12, 20)},
      {"tonight", early, at(2025, 3, 12, 20)},          {"hôm nay", early, at(2025, 3, 12, 9)},
      {"today", early, at(2025, 3, 12, 9)},             {"sáng nay", kWed, std::nullopt},
      // parts of the day alone: today, or tomorrow once passed
      {"buổi sáng", kWed, at(2025, 3, 13, 9)},          {"buổi trưa", kWed, at(2025, 3, 12, 12)},
      {"buổi chiều", kWed, at(2025, 3, 12, 15)},        {"buổi tối", kWed, at(2025, 3, 12, 20)},
      {"sáng", kWed, at(2025, 3, 13, 9)},               {"trưa", kWed, at(2025, 3, 12, 12)},
      {"chiều", kWed, at(2025, 3, 12, 15)},             {"tối", kWed, at(2025, 3, 12, 20)},
      {"đêm", kWed, at(2025, 3, 12, 21)},               {"in the morning", kWed, at(2025, 3, 13, 9)},
      {"in the afternoon", kWed, at(2025, 3, 12, 15)},  {"in the evening", kWed, at(2025, 3, 12, 20)},
      {"at night", kWed, at(2025, 3, 12, 21)},          {"noon", kWed, at(2025, 3, 12, 12)},
      {"midnight", kWed, at(2025, 3, 13, 0)},
      // weekday names
      {"thứ hai", kWed, at(2025, 3, 17, 9)},  {"thứ 2", kWed, at(2025, 3, 17, 9)},  {"monday", kWed, at(2025, 3, 17, 9)},
      {"thứ ba", kWed, at(2025, 3, 18, 9)},   {"thứ 3", kWed, at(2025, 3, 18, 9)},  {"tuesday", kWed, at(2025, 3, 18, 9)},
      {"thứ tư", kWed, at(2025, 3, 19, 9)},   {"wednesday", kWed, at(2025, 3, 19, 9)},
      {"thứ năm", kWed, at(2025, 3, 13, 9)},  {"thứ 5", kWed, at(2025, 3, 13, 9)},  {"thursday", kWed, at(2025, 3, 13, 9)},
      {"thứ sáu", kWed, at(2025, 3, 14, 9)},  {"thứ 6", kWed, at(2025, 3, 14, 9)},
      {"thứ bảy", kWed, at(2025, 3, 15, 9)},  {"thứ 7", kWed, at(2025, 3, 15, 9)},  {"saturday", kWed, at(2025, 3, 15, 9)},
      {"sunday", kWed, at(2025, 3, 16, 9)},
  };
  check_table(days);

  struct Amount {
    const char* text;
    int64_t seconds;
  };
  const Amount amounts[] = {
      {"nửa ngày nữa", 43200}, {"in half a day", 43200}, {"in half an hour", 1800},
      {"in a minute", 60}, {"in an hour", 3600}, {"một phút nữa", 60}, {"mot phut nua", 60}, {"in one hour", 3600},
      {"hai phút nữa", 120}, {"in two minutes", 120}, {"ba phút nữa", 180}, {"in three minutes", 180},
      {"vài phút nữa", 180}, {"in few minutes", 180}, {"in a few minutes", 180},
      {"bốn phút nữa", 240}, {"in four minutes", 240}, {"năm phút nữa", 300}, {"in five minutes", 300},
      {"sáu phút nữa", 360}, {"in six minutes", 360}, {"bảy phút nữa", 420}, {"in seven minutes", 420},
      {"tám phút nữa", 480}, {"in eight minutes", 480}, {"chín phút nữa", 540}, {"in nine minutes", 540},
      {"mười phút nữa", 600}, {"in ten minutes", 600}, {"mười lăm phút nữa", 900}, {"in fifteen minutes", 900},
      {"hai mươi phút nữa", 1200}, {"in twenty minutes", 1200}, {"ba mươi phút nữa", 1800},
      {"in thirty minutes", 1800}, {"bốn mươi lăm phút nữa", 2700}, {"in forty-five minutes", 2700},
      {"in forty five minutes", 2700},
      // units
      {"in 30 s", 30}, {"in 30 sec", 30}, {"in 30 secs", 30}, {"30 giây nữa", 30}, {"in 1 second", 1},
      {"in 30 seconds", 30}, {"in 5 p", 300}, {"in 5 min", 300}, {"in 5 mins", 300}, {"5 phut nua", 300},
      {"5 phút nữa", 300}, {"in 1 minute", 60}, {"in 5 minutes", 300}, {"in 2 h", 7200}, {"in 2 hr", 7200},
      {"in 2 hrs", 7200}, {"2 gio nua", 7200}, {"2 giờ nữa", 7200}, {"in 1 hour", 3600}, {"in 2 hours", 7200},
      {"2 tieng nua", 7200}, {"2 tiếng nữa", 7200}, {"in 1 day", 86400}, {"in 2 days", 172800},
      {"2 ngay nua", 172800}, {"2 ngày nữa", 172800}, {"in 1 week", 604800}, {"in 2 weeks", 1209600},
      {"2 tuan nua", 1209600}, {"2 tuần nữa", 1209600},
  };
  for (const auto& a : amounts) {
    auto r = reminders::parse_when_at(a.text, kWed);
    EXPECT_EQ(show(r ? std::optional(r->due) : std::nullopt), show(kWed + seconds(a.seconds))) << a.text;
  }

  // Words that make "mai" a name and a part of the day an ordinary word.
  for (const char* w : {"em", "anh", "cô", "bà", "cho", "con", "dì", "chú", "bác", "ông", "tên", "nhà", "chị", "bạn",
                        "với", "gặp", "cậu"}) {
    auto r = reminders::parse_when_at(std::string(w) + " mai lúc 3h chiều", kWed);
    EXPECT_EQ(show(r ? std::optional(r->due) : std::nullopt), show(at(2025, 3, 12, 15))) << w << " mai";
  }
  for (const char* w : {"ưu", "cao", "dài", "sâu", "dạ", "tạo", "sủa", "lập", "lòng", "rộng", "kiến", "suốt", "chuộng"}) {
    auto r = reminders::parse_when_at(std::string("tối ") + w + " lúc 9h", kWed);
    EXPECT_EQ(show(r ? std::optional(r->due) : std::nullopt), show(at(2025, 3, 13, 9))) << "tối " << w;
  }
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
      // a span's lead word goes with it; numbers that are no time stay in the task
      {"remind me at noon to eat", "Eat"},
      {"remind me to upgrade to version 2.5 tomorrow", "Upgrade to version 2.5"},
      {"thứ 2 tuần sau 8h họp giao ban", "Họp giao ban"},
      {"nhắc tôi vào ngày mai gọi cho sếp", "Gọi cho sếp"},
      {"remind me by tonight to send the report", "Send the report"},
      {"remind me on friday at 5pm to pay rent", "Pay rent"},
      {"nhắc tôi 20 tháng 4 lúc 8h đi khám răng", "Đi khám răng"},
      {"remind me to call mom at half past 8 tonight", "Call mom"},
      {"nhắc tôi 9h kém 15 họp", "Họp"},
      {"meet in room 12.5 at 3pm", "Meet in room 12.5"},
      // a meal tells the hour and stays in the task
      {"nhắc tôi ăn tối lúc 7h", "Ăn tối"},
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
  auto t0 = thread_cpu_time();
  EXPECT_EQ(reminders::clean_task("gọi" + commas + "mẹ NHÉ"), "Gọi" + commas + "mẹ");
  auto s = reminders::split_request_at("nhắc tôi gọi mẹ" + commas + " lúc 8h tối giùm tôi", kWed);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->second, "Gọi mẹ");
  EXPECT_LT(thread_cpu_time() - t0, seconds(2));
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

// More of the same, with what a first try set without a word: noon for "12
// tonight", a time beside a part of the day it cannot be in, hours counted
// back from a time, "tmr", ranges, repeats and a bare hour after a day.
TEST(ReminderGrammar, MoreEverydayPhrasings) {
  const LocalTime kMorning = at(2025, 3, 12, 8);  // Wednesday 08:00
  const Case cases[] = {
      {"12 tonight", kWed, at(2025, 3, 13, 0)},
      {"at 12 tonight", kWed, at(2025, 3, 13, 0)},
      {"12 giờ tối nay", kWed, at(2025, 3, 13, 0)},
      {"12h tối", kWed, at(2025, 3, 13, 0)},
      {"8am tonight", kWed, std::nullopt},
      {"9pm this morning", kWed, std::nullopt},
      {"20h sáng mai", kWed, std::nullopt},
      {"an hour before 5pm", kWed, std::nullopt},
      {"half an hour before the 3pm meeting", kWed, std::nullopt},
      {"2 hours before 5pm", kWed, std::nullopt},
      {"1 tiếng trước 5h chiều", kWed, std::nullopt},
      {"họp 2 tiếng lúc 3h chiều", kWed, at(2025, 3, 12, 15)},  // how long, not when
      {"tmr at 9am", kMorning, std::nullopt},
      {"tmrw 9am", kMorning, std::nullopt},
      {"remind me at 7 tomorrow morning", kWed, at(2025, 3, 13, 7)},
      {"at 3 this afternoon", kWed, at(2025, 3, 12, 15)},
      {"in 15 mins", kWed, kWed + minutes(15)},
      {"tomorrow at 8:30", kWed, at(2025, 3, 13, 8, 30)},
      {"next tuesday 3pm", kWed, at(2025, 3, 18, 15)},
      {"on monday at 10", kWed, at(2025, 3, 17, 10)},
      {"at 5 pm", kWed, at(2025, 3, 12, 17)},
      {"at 5.30pm", kWed, at(2025, 3, 12, 17, 30)},
      {"at 11 tonight", kWed, at(2025, 3, 12, 23)},
      {"8 in the morning", kWed, at(2025, 3, 13, 8)},
      {"tomorrow at 6 in the evening", kWed, at(2025, 3, 13, 18)},
      {"at half past 7", kWed, at(2025, 3, 13, 7, 30)},
      {"in 90 minutes", kWed, kWed + minutes(90)},
      {"in 1h30", kWed, kWed + minutes(90)},
      {"noon tomorrow", kWed, at(2025, 3, 13, 12)},
      {"monday morning", kWed, at(2025, 3, 17, 9)},
      {"this sunday at 8pm", kWed, at(2025, 3, 16, 20)},
      {"the day after tomorrow at 9", kWed, at(2025, 3, 14, 9)},
      {"7 AM", kWed, at(2025, 3, 13, 7)},
      {"2 hours later", kWed, kWed + hours(2)},
      {"in two hours", kWed, kWed + hours(2)},
      {"in twenty minutes", kWed, kWed + minutes(20)},
      {"at 10 in 2 days", kWed, at(2025, 3, 14, 10)},
      {"tomorrow in 2 hours", kWed, std::nullopt},
      {"2 days from now", kWed, at(2025, 3, 14, 10)},
      {"June 5 at 8am", kWed, at(2025, 6, 5, 8)},
      {"the 5th of June", kWed, at(2025, 6, 5, 9)},
      {"on the 5th", kWed, std::nullopt},
      {"at 9 on the 15th", kWed, std::nullopt},
      {"8h sáng thứ 2", kWed, at(2025, 3, 17, 8)},
      {"tối thứ 7", kWed, at(2025, 3, 15, 20)},
      {"12h trưa mai", kWed, at(2025, 3, 13, 12)},
      {"chiều nay 5h", kWed, at(2025, 3, 12, 17)},
      {"5h chiều nay", kWed, at(2025, 3, 12, 17)},
      {"tầm 8h tối", kWed, at(2025, 3, 12, 20)},
      {"8h tối mai", kWed, at(2025, 3, 13, 20)},
      {"thứ 2 tuần trước", kWed, std::nullopt},
      {"ngày 15 tháng sau", kWed, std::nullopt},
      {"15/4 9h sáng", kWed, at(2025, 4, 15, 9)},
      {"lúc 7 giờ 30", kWed, at(2025, 3, 13, 7, 30)},
      {"7 giờ 30 phút tối", kWed, at(2025, 3, 12, 19, 30)},
      {"10p nữa", kWed, kWed + minutes(10)},
      {"1h nữa", kWed, kWed + hours(1)},
      {"mai lúc 7h30", kWed, at(2025, 3, 13, 7, 30)},
      {"đầu tuần sau", kWed, std::nullopt},
      {"sáng chủ nhật", kWed, at(2025, 3, 16, 9)},
      {"8h kém 5", kWed, at(2025, 3, 13, 7, 55)},
      {"chiều 2h", kWed, at(2025, 3, 12, 14)},
      {"trưa nay 12h30", kWed, at(2025, 3, 12, 12, 30)},
      {"1h sáng", kWed, at(2025, 3, 13, 1)},
      {"3 giờ sáng mai", kWed, at(2025, 3, 13, 3)},
      {"11h đêm nay", kWed, at(2025, 3, 12, 23)},
      {"8 giờ 15", kWed, at(2025, 3, 13, 8, 15)},
      {"ngày mai 8g", kWed, at(2025, 3, 13, 8)},
      {"thứ năm tuần này lúc 3 giờ chiều", kWed, at(2025, 3, 13, 15)},
      {"sau bữa trưa", kWed, std::nullopt},
      {"1 tiếng 30 phút nữa", kWed, kWed + minutes(90)},
      {"8h sáng ngày kia", kWed, at(2025, 3, 14, 8)},
      {"thứ 2 ngày 17/3", kWed, at(2025, 3, 17, 9)},
      {"thứ 3 ngày 17/3", kWed, std::nullopt},
      {"mùng 5 tháng 6 lúc 8h", kWed, at(2025, 6, 5, 8)},
      {"at 9 tomorrow night", kWed, at(2025, 3, 13, 21)},
      {"at midnight tonight", kWed, std::nullopt},
      {"every day at 8am", kWed, std::nullopt},
      {"hàng ngày lúc 8h", kWed, std::nullopt},
      {"mỗi sáng 7h", kWed, std::nullopt},
      {"8-9h tối", kWed, std::nullopt},
      {"từ 8h đến 9h tối", kWed, std::nullopt},
      {"at 9 or 10am", kWed, std::nullopt},
      {"in an hour or two", kWed, kWed + hours(1)},
      {"in 2 or 3 days", kWed, std::nullopt},
      {"vào 8h sáng thứ 6 tuần sau", kWed, at(2025, 3, 21, 8)},
      {"chủ nhật tới 9h", kWed, at(2025, 3, 16, 9)},
      {"sáng thứ 2 tới", kWed, at(2025, 3, 17, 9)},
      {"before 5pm tomorrow", kWed, at(2025, 3, 13, 17)},
      {"at 4:45 pm", kWed, at(2025, 3, 12, 16, 45)},
      {"at 7:00", kWed, at(2025, 3, 13, 7)},
      {"19:30 ngày 20/3", kWed, at(2025, 3, 20, 19, 30)},
      {"in 3 weeks", kWed, at(2025, 4, 2, 10)},
      {"next saturday morning", kWed, at(2025, 3, 22, 9)},
      {"by friday", kWed, at(2025, 3, 14, 9)},
      {"3h chiều thứ 5 tuần sau", kWed, at(2025, 3, 20, 15)},
      {"5 phút sau", kWed, kWed + minutes(5)},
      {"half past 5 tomorrow afternoon", kWed, at(2025, 3, 13, 17, 30)},
      {"at 10 past 7 tonight", kWed, at(2025, 3, 12, 19, 10)},
      {"quarter to midnight", kWed, std::nullopt},
      {"tonight at 11:30", kWed, at(2025, 3, 12, 23, 30)},
      {"in 1 and a half hours", kWed, std::nullopt},
      {"tomorrow 7", kWed, std::nullopt},
      {"mai 7", kWed, std::nullopt},
      {"buy 2 apples tomorrow", kWed, at(2025, 3, 13, 9)},
      {"12h tối thứ 6", kWed, at(2025, 3, 15, 0)},
      {"8am tối nay", kWed, std::nullopt},
      {"3pm sáng mai", kWed, std::nullopt},
      {"10am this evening", kWed, std::nullopt},
      {"2 hours after 5pm", kWed, std::nullopt},
      {"1-2 ngày nữa", kWed, std::nullopt},
      {"uống thuốc mỗi tối 9h", kWed, std::nullopt},
      {"every monday at 9am", kWed, std::nullopt},
      {"daily at 7pm", kWed, std::nullopt},
      {"wednesday next week 2pm", kWed, at(2025, 3, 19, 14)},
      {"9h30 sáng thứ 4 tuần sau", kWed, at(2025, 3, 19, 9, 30)},
      {"sáng mai 7 rưỡi", kWed, at(2025, 3, 13, 7, 30)},
      {"tối nay 9 rưỡi", kWed, at(2025, 3, 12, 21, 30)},
      {"4 giờ kém 15 chiều", kWed, at(2025, 3, 12, 15, 45)},
  };
  check_table(cases);
}

// The table of everyday phrasings in its three references: each phrase
// through the command reads as one of the readings a person accepts, and
// no reading is ever at or before now.
TEST(ReminderGrammar, PhrasingsTable) {
  const auto table = phrasings::load();
  EXPECT_EQ(table.malformed, std::vector<std::string>{});
  const auto& rows = table.rows;
  ASSERT_GT(rows.size(), 900u) << "the table of phrasings did not load";
  for (const auto& r : rows) {
    phrasings::freeze(r);
    std::optional<int64_t> got = reminders::reminder_parse(r.phrase);
    std::string read = phrasings::reading(got, r.zone);
    EXPECT_TRUE(r.accepts(read)) << r.zone << ' ' << r.reference << " \"" << r.phrase << "\": " << read;
    if (got) EXPECT_GT(*got, duration_cast<seconds>(r.now.time_since_epoch()).count()) << r.phrase;
  }
  reminders::set_clock(nullptr);
  ::setenv("TZ", kSaigon, 1);
}

// Every word about time is read by the reading chosen, or there is no
// reading: each phrase here once gave a time without a word of warning.
TEST(ReminderGrammar, EveryWordAboutTimeIsRead) {
  const Case cases[] = {
      // hours and minutes counted from now, not a clock
      {"1 giờ 30 phút nữa", kWed, at(2025, 3, 12, 11, 30)},
      {"2 giờ 15 phút nữa", kWed, at(2025, 3, 12, 12, 15)},
      {"1 tiếng 30 phút sau", kWed, at(2025, 3, 12, 11, 30)},
      {"sau 2 giờ 30 phút nữa", kWed, at(2025, 3, 12, 12, 30)},
      // a number of the task before a part of the day is no hour
      {"book a table for 4 tonight", kWed, std::nullopt},
      {"bring 4 tomorrow evening", kWed, std::nullopt},
      {"season 2 tomorrow morning", kWed, at(2025, 3, 13, 9)},
      {"episode 3 tonight", kWed, at(2025, 3, 12, 20)},
      {"9 tối", kWed, at(2025, 3, 12, 21)},
      {"mai 8 tối", kWed, at(2025, 3, 13, 20)},
      // minutes as words
      {"twenty past 6 pm", kWed, at(2025, 3, 12, 18, 20)},
      {"twenty-five to 9 am", kWed, at(2025, 3, 13, 8, 35)},
      {"ten to 9 tomorrow morning", kWed, at(2025, 3, 13, 8, 50)},
      // a bare part of the day after a weekday
      {"friday evening", kWed, at(2025, 3, 14, 20)},
      {"wednesday afternoon at 3", kWed, at(2025, 3, 12, 15)},
      {"tuesday night", kWed, at(2025, 3, 18, 21)},
      // days that are gone, or further than the reading went
      {"last monday", kWed, std::nullopt},
      {"next next friday", kWed, std::nullopt},
      {"thứ 6 tuần sau nữa", kWed, std::nullopt},
      {"thứ 2 tuần sau nữa lúc 8h", kWed, std::nullopt},
      {"chủ nhật tới 9h", kWed, at(2025, 3, 16, 9)},
      // ranges and repeats
      {"between 3 and 4pm", kWed, std::nullopt},
      {"between 9 and 10 tomorrow morning", kWed, std::nullopt},
      {"from 3 to 4pm", kWed, std::nullopt},
      {"weekdays at 7", kWed, std::nullopt},
      {"weekdays 8am", kWed, std::nullopt},
      {"tối nay hoặc mai", kWed, std::nullopt},
      // time counted back
      {"10 phút trước", kWed, std::nullopt},
      {"3 ngày trước", kWed, std::nullopt},
      {"5 days ago", kWed, std::nullopt},
      {"30 minutes before the meeting", kWed, std::nullopt},
      {"15 phút trước khi họp", kWed, std::nullopt},
      // without tone marks; "toi" before the time is "tôi"
      {"8h toi", kWed, at(2025, 3, 12, 20)},
      {"3h chieu", kWed, at(2025, 3, 12, 15)},
      {"9 gio toi", kWed, at(2025, 3, 12, 21)},
      {"chieu mai 3h", kWed, at(2025, 3, 13, 15)},
      {"thu 6 9h", kWed, at(2025, 3, 14, 9)},
      {"nhac toi mai 8h", kWed, at(2025, 3, 13, 8)},
      {"nhac toi 8h goi me", kWed, at(2025, 3, 13, 8)},
      // decimals and amounts of the task
      {"python 3.9 at 5pm", kWed, at(2025, 3, 12, 17)},
      {"score 9.5 at 3pm", kWed, at(2025, 3, 12, 15)},
      {"update node 18.17 tomorrow", kWed, at(2025, 3, 13, 9)},
      {"buy a week planner at 5pm", kWed, at(2025, 3, 12, 17)},
      {"học 2 tiếng lúc 8h tối", kWed, at(2025, 3, 12, 20)},
      // the pronoun before "mai"
      {"nhắc em mai đi khám răng lúc 2h chiều", kWed, at(2025, 3, 13, 14)},
      {"gặp anh mai lúc 3h chiều", kWed, at(2025, 3, 12, 15)},
      // words of the task that only look like time words
      {"gọi mẹ thêm lần nữa lúc 9h", kWed, at(2025, 3, 13, 9)},
      {"remind me at noon to eat", kWed, at(2025, 3, 12, 12)},
      {"đi học tiếng anh lúc 8h", kWed, at(2025, 3, 13, 8)},
      {"in an hour or two", kWed, at(2025, 3, 12, 11)},
  };
  check_table(cases);
  // The minutes and their "nữa" leave the task whole.
  auto s = reminders::split_request_at("Gọi mẹ 1 giờ 30 phút nữa", kWed);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->second, "Gọi mẹ");
}

// Words typed without tone marks are words about time too; repeats,
// days gone, and numbers of the task.
TEST(ReminderGrammar, WithoutToneMarksAndTheTask) {
  const Case cases[] = {
      // counted back, halves and quarters, weekdays and their weeks
      {"10 phut truoc", kWed, std::nullopt},
      {"10 phut truoc khi hop", kWed, std::nullopt},
      {"8h ruoi", kWed, at(2025, 3, 13, 8, 30)},
      {"8 gio ruoi toi", kWed, at(2025, 3, 12, 20, 30)},
      {"2h kem 15", kWed, at(2025, 3, 13, 1, 45)},
      {"thu 6 tuan toi 9h", kWed, at(2025, 3, 21, 9)},
      {"thu 6 tuan sau 9h", kWed, at(2025, 3, 21, 9)},
      {"chu nhat 9h", kWed, at(2025, 3, 16, 9)},
      {"thu hai 9h", kWed, at(2025, 3, 17, 9)},
      {"thu 6 toi", kWed, at(2025, 3, 14, 20)},
      {"thu 6 toi 8h", kWed, at(2025, 3, 14, 20)},
      {"nhac toi thu 6 9h", kWed, at(2025, 3, 14, 9)},
      {"ngay mai 9h", kWed, at(2025, 3, 13, 9)},
      {"luc 8h", kWed, at(2025, 3, 13, 8)},
      {"8h hoac 9h", kWed, std::nullopt},
      {"tuan sau 8h", kWed, std::nullopt},
      {"hop cuoi tuan luc 8h", kWed, std::nullopt},
      {"hom qua 9h", kWed, std::nullopt},
      {"mot 9h", kWed, std::nullopt},
      {"goi me toi nay luc 8h", kWed, std::nullopt},
      // ordinary words that only look like time words once unmarked
      {"mua mot cai ao luc 5h chieu", kWed, at(2025, 3, 12, 17)},
      {"an kem luc 3h chieu", kWed, at(2025, 3, 12, 15)},
      {"nhac toi qua nha ba luc 8h", kWed, at(2025, 3, 13, 8)},
      {"gui thu cho me luc 8h", kWed, at(2025, 3, 13, 8)},
      // words of the task beside a clock's lead
      {"dậy sớm lúc 6h", kWed, at(2025, 3, 13, 6)},
      {"mua lịch 1 tuần lúc 5h chiều", kWed, at(2025, 3, 12, 17)},
      {"last lúc 9h", kWed, std::nullopt},
      // repeats
      {"moi sang 7h", kWed, std::nullopt},
      {"hang ngay 7h", kWed, std::nullopt},
      {"moi 2 tieng", kWed, std::nullopt},
      {"mỗi buổi sáng lúc 7h", kWed, std::nullopt},
      {"uống thuốc 8h mỗi", kWed, std::nullopt},
      // the pronoun before "mai", typed either way
      {"nhac em mai di kham rang luc 2h chieu", kWed, at(2025, 3, 13, 14)},
      // days gone
      {"this past monday", kWed, std::nullopt},
      {"previous friday", kWed, std::nullopt},
      {"thứ 6 vừa rồi lúc 9h", kWed, std::nullopt},
      // a dotted number after a word of the task is the task's; a date
      // where a person puts one
      {"ruby 3.4 at 5pm", kWed, at(2025, 3, 12, 17)},
      {"swift 5.9 at 5pm", kWed, at(2025, 3, 12, 17)},
      {"đọc sách 2.3 lúc 8h", kWed, at(2025, 3, 13, 8)},
      {"ruby 3.4", kWed, std::nullopt},
      {"15.4 lúc 8h", kWed, at(2025, 4, 15, 8)},
      {"ngày 15.4 lúc 8h", kWed, at(2025, 4, 15, 8)},
      {"họp vào 15.4", kWed, at(2025, 4, 15, 9)},
      {"on 2.5 at 9am", kWed, at(2025, 5, 2, 9)},
      {"8h 15.4", kWed, at(2025, 4, 15, 8)},
      {"lúc 10.12", kWed, at(2025, 3, 12, 10, 12)},
      // at 02:20 in the first pass of the repeated hour, 02:10 comes again
      // in fifty minutes: the earliest instant after now
      {"lúc 2h10", at(2025, 10, 26, 2, 20), at(2025, 10, 26, 2, 10), kBerlin, false, true},
      {"hôm nay lúc 2h10", at(2025, 10, 26, 2, 20), at(2025, 10, 26, 2, 10), kBerlin, false, true},
  };
  check_table(cases);
}

namespace {
// Words about time, as a person writes them; typed without marks, a word
// counts when it is one of these with its marks dropped.
const char* const kTimeWords[] = {
    "sáng", "trưa", "chiều", "tối", "đêm", "mai", "mốt", "hôm", "nữa", "trước", "sau", "tới", "kém", "rưỡi",
    "hoặc", "mỗi", "thứ", "morning", "afternoon", "evening", "night", "tonight", "noon", "midnight", "today",
    "tomorrow", "yesterday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday",
    "weekday", "weekdays", "weekend", "past", "ago", "last", "next", "previous", "between", "every", "daily"};

bool time_word_of_test(std::string_view w) {
  for (const char* t : kTimeWords) {
    if (w == t) return true;
    bool ascii = std::all_of(w.begin(), w.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii && w == util::without_marks(t)) return true;
  }
  return false;
}

struct Word {
  size_t b, e;
  std::string_view w;
};
std::vector<Word> words_of(std::string_view s) {
  std::vector<Word> out;
  size_t i = 0;
  while (i < s.size()) {
    auto next = [&](size_t at) {
      size_t n = util::first_char_bytes(s.substr(at));
      auto c = util::decode_utf8(s.substr(at, n));
      return std::pair{std::max<size_t>(n, 1), !c.empty() && (util::is_alnum(c[0]) || c[0] == U'\'')};
    };
    auto [n, word] = next(i);
    if (!word) {
      i += n;
      continue;
    }
    size_t b = i;
    while (i < s.size() && next(i).second) i += next(i).first;
    out.push_back({b, i, s.substr(b, i - b)});
  }
  return out;
}
}  // namespace

// In every row of the table that reads as a time, each word about time is
// inside a span the reading consumed: none was left out of the reading.
TEST(ReminderGrammar, PhrasingsTableTimeWordsAreConsumed) {
  const auto table = phrasings::load();
  ASSERT_GT(table.rows.size(), 900u);
  for (const auto& r : table.rows) {
    phrasings::freeze(r);
    auto got = reminders::parse_when_at(r.phrase, r.now);
    if (!got) continue;
    const std::string lowered = util::to_lower(r.phrase);
    if (lowered.size() != r.phrase.size()) continue;  // spans are into the lower-cased text
    std::string left;
    const auto words = words_of(lowered);
    for (size_t i = 0; i < words.size(); ++i) {
      const auto& w = words[i];
      bool inside = std::any_of(got->spans.begin(), got->spans.end(),
                                [&](const Span& s) { return s.start <= w.b && w.e <= s.end; });
      std::string_view prev = i > 0 ? words[i - 1].w : "";
      // what a person reads as the task: a meal ("ăn trưa"), a name ("gọi Mai", "gặp mai")
      bool task = prev == "ăn" || prev == "bữa" || prev == "cơm" ||
                  (w.w == "mai" && (r.phrase.compare(w.b, 3, "Mai") == 0 || prev == "gặp"));
      if (!inside && !task && time_word_of_test(w.w)) left += " \"" + std::string(w.w) + "\"";
      // "chủ nhật", typed either way
      if (!inside && (w.w == "chủ" || w.w == "chu") && i + 1 < words.size() &&
          util::without_marks(words[i + 1].w) == "nhat")
        left += " \"" + std::string(w.w) + "\"";
    }
    EXPECT_EQ(left, "") << r.zone << ' ' << r.reference << " \"" << r.phrase << "\"";
  }
  reminders::set_clock(nullptr);
  ::setenv("TZ", kSaigon, 1);
}

// A stray word about time added to a row, with its marks or without, makes
// the answer "I couldn't tell" or leaves it as it was: never another time.
// Beside a row that is all time ("10 phút nữa", "thứ 6 tuần sau 9h") the
// word can only be about that time: the answer is "I couldn't tell".
TEST(ReminderGrammar, PhrasingsTableStrayTimeWord) {
  const auto table = phrasings::load();
  ASSERT_GT(table.rows.size(), 900u);
  // Words that no reading joins to a time after it, nor ("kém", "rưỡi")
  // before it; "trước 5pm" is the deadline 5pm.
  const char* const both_ends[] = {"mỗi", "moi", "hoặc", "hoac", "ago", "last", "previous", "between", "every"};
  const char* const before_only[] = {"kém", "rưỡi"};
  // Unmarked, these are also "ice cream" and "a fly": "kem lúc 3h" may be the task.
  const char* const task_too[] = {"kem", "ruoi"};
  const char* const after_only[] = {"trước", "truoc"};
  for (const auto& r : table.rows) {
    phrasings::freeze(r);
    auto first = reminders::parse_when_at(r.phrase, r.now);
    const std::string before = phrasings::reading(reminders::reminder_parse(r.phrase), r.zone);
    const std::vector<Span> spans = first ? first->spans : std::vector<Span>{};
    bool all_time = first.has_value();
    const std::string lowered = util::to_lower(r.phrase);
    for (const auto& w : words_of(lowered))
      if (!std::any_of(spans.begin(), spans.end(), [&](const Span& s) { return s.start <= w.b && w.e <= s.end; }))
        all_time = false;
    auto check = [&](const std::string& phrase, bool beside_time = true) {
      std::string got = phrasings::reading(reminders::reminder_parse(phrase), r.zone);
      EXPECT_TRUE(got == "refused" || (got == before && !(all_time && beside_time)))
          << r.zone << ' ' << r.reference << " \"" << phrase << "\": " << got << ", without the word " << before;
    };
    for (const char* w : both_ends) {
      check(std::string(w) + " " + r.phrase);
      check(r.phrase + " " + w);
    }
    for (const char* w : before_only) check(std::string(w) + " " + r.phrase);
    for (const char* w : after_only) check(r.phrase + " " + w);
    for (const char* w : task_too) check(std::string(w) + " " + r.phrase, false);
  }
  reminders::set_clock(nullptr);
  ::setenv("TZ", kSaigon, 1);
}
