// Reminders: reading Vietnamese and English time expressions into a due
// time on the local wall clock, the reminders.json store, and the
// "reminders" thread that fires them as notifications and events.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <date/date.h>

#include "host/app_handle.h"
#include "util/json.h"
#include "util/result.h"

namespace reminders {

// A local date-time without zone (date, time of day, fraction of a second).
using LocalTime = date::local_time<std::chrono::nanoseconds>;

// Half-open byte range into the lower-cased text.
struct Span {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const Span&) const = default;
};

// An instant on the system clock.
using Instant = std::chrono::system_clock::time_point;

struct WhenParse {
  std::vector<Span> spans;  // the bits of text that made up the time expression
  LocalTime due;            // on the local wall clock
  int64_t at = 0;           // the same moment in Unix seconds, also in an hour a clock change repeats
};

// ---- time grammar (no state; any thread) ----

// Offsets in seconds, minutes and hours count on the instant `now`, so they
// cross a clock change right; days, weeks and weekdays count on the local
// date and keep the wall-clock time.
std::optional<WhenParse> parse_when_at(std::string_view text, Instant now);
// The same with `now` on the local wall clock, read in the system zone.
std::optional<WhenParse> parse_when_at(std::string_view text, LocalTime now);
std::optional<LocalTime> parse_when(std::string_view text);
// Whether the text names a time, but one that is not after `now` ("hôm nay
// 9h" at 10:00): the readings above give none for it.
bool time_passed(std::string_view text, Instant now);
// (reading, task text); the task text can be empty.
std::optional<std::pair<WhenParse, std::string>> split_request_at(std::string_view text, Instant now);
std::optional<std::pair<WhenParse, std::string>> split_request_at(std::string_view text, LocalTime now);
// The task without request phrases and politeness words, first letter upper-cased.
std::string clean_task(std::string_view text);
// The first whole-word occurrence of `word`.
std::optional<Span> find_word(std::string_view haystack, std::string_view word);

// The system time zone: $TZ when it names a zone, else the system's own.
// A reading that occurs twice gives the earlier instant; one in a gap the
// clock skips is read with the offset from before the change.
int64_t local_unix(LocalTime dt);
// The same reading as an instant, the fraction of a second kept.
Instant from_local(LocalTime dt);
// The earliest instant of the reading that is after `after` (the second
// pass of a repeated hour once the first has gone), else from_local's.
Instant from_local_after(LocalTime dt, Instant after);
LocalTime to_local(std::chrono::system_clock::time_point t);

// The clock every "now" of this module reads; tests replace it.
using Clock = std::function<std::chrono::system_clock::time_point()>;
void set_clock(Clock clock);
std::chrono::system_clock::time_point clock_now();
LocalTime local_now();

// ---- store and scheduler ----

struct Reminder {
  std::string id;                  // "r<ms hex><counter hex>"
  std::string text;                // the task
  std::string when_text;           // the time expression as given, trimmed
  int64_t due = 0;                 // Unix seconds
  int64_t created = 0;             // Unix seconds
  std::string status;              // "pending", "fired", "cancelled"
  std::optional<int64_t> fired_at; // Unix seconds when fired
  std::string lang;                // "vi" gives the Vietnamese title
  bool late = false;               // in memory only: it fell due while the application was closed

  static Result<Reminder> from_json(const util::Json& j);
  static constexpr std::string_view json_type = "record:reminders::Reminder";
};
util::Json to_json(const Reminder& r);

using FireCallback = std::function<void(const Reminder&)>;

// The file's list; a missing or unreadable file reads as empty, and an
// unreadable one is moved aside ("reminders.json.bad-<time>") first.
std::vector<Reminder> load_file(const std::filesystem::path& file);
// Through "reminders.json.tmp" and a rename; the error is the failure's own text.
Status save_file(const std::filesystem::path& file, const std::vector<Reminder>& list);
// The notification of a fired reminder: (title, body).
std::pair<std::string, std::string> notice(const Reminder& r);

// Loads the store and starts the scheduler thread, once per process. With
// `hold_late`, reminders that fell due while the application was closed
// wait for release_late(); true when there are such reminders to release.
bool start(const std::filesystem::path& file, FireCallback fire, bool hold_late = false);
void release_late();
// The setup hook's entry: reminders.json in the data folder, notifications
// and events ("reminder-fired" carries `late`). What fell due while the
// application was closed fires once a window listens (at most 30 s after
// start-up), so the event is not lost before the bridge is up.
void start_for_app(const host::AppHandle& app);

Result<Reminder> add_at(std::string_view task, std::string_view when_text, int64_t due, std::string_view lang);
Status cancel(std::string_view id);
// Pending first, each group by due time.
std::vector<Reminder> list();

// The command's body: the due time from `when` (a number of seconds or an
// expression), else from the text itself.
Result<Reminder> reminder_add(std::string_view text, std::string_view when, const std::optional<std::string>& lang);
// Unix seconds of `when`, if it reads as a time.
std::optional<int64_t> reminder_parse(std::string_view when);

}  // namespace reminders

namespace dispatch {
class Dispatcher;
}

namespace reminders {
void register_commands(dispatch::Dispatcher& d);
}
