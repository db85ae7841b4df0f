// The reminders store, the local clock and zone, and the scheduler thread.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <date/tz.h>

#include "assistant/reminders.h"
#include "util/files.h"
#include "util/log.h"
#include "util/record.h"
#include "util/tasks.h"
#include "util/text.h"

namespace reminders {

using namespace std::chrono;
using util::Json;

// ---- clock and zone ----

namespace {
// Both outlive static destruction: the scheduler thread may still read the clock.
std::mutex& clock_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
Clock& clock_fn() {
  static auto* c = new Clock;
  return *c;
}

// The variable is read on each call, so a changed TZ takes effect at once. A leading colon is
// dropped, so ":Europe/Paris" is looked up as "Europe/Paris". A name the zone database doesn't
// know throws, and the lookup falls through to the system's zone.
const date::time_zone* system_zone() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string name = tz[0] == ':' ? tz + 1 : tz;
    try {
      return date::locate_zone(name);
    } catch (...) {
    }
  }
  try {
    return date::current_zone();
  } catch (...) {
    return nullptr;  // no zone data: UTC
  }
}

// Floors rather than truncates, so a time before 1970 also rounds down: -0.5 s gives -1, not 0.
int64_t unix_seconds(system_clock::time_point t) { return duration_cast<seconds>(floor<seconds>(t).time_since_epoch()).count(); }
}  // namespace

// An empty Clock brings the system clock back, because clock_now tests for one before calling it.
void set_clock(Clock c) {
  std::lock_guard lk(clock_mutex());
  clock_fn() = std::move(c);
}

// The installed clock runs with the mutex held, so it must not call clock_now or set_clock itself:
// the mutex isn't recursive.
system_clock::time_point clock_now() {
  std::lock_guard lk(clock_mutex());
  return clock_fn() ? clock_fn()() : system_clock::now();
}

LocalTime to_local(system_clock::time_point t) {
  auto ns = date::sys_time<nanoseconds>(duration_cast<nanoseconds>(t.time_since_epoch()));
  const date::time_zone* z = system_zone();
  // Without zone data the UTC reading is passed off as local time; from_local does the same, so
  // the two still undo each other.
  if (!z) return LocalTime(ns.time_since_epoch());
  return z->to_local(ns);
}

LocalTime local_now() { return to_local(clock_now()); }

namespace {
// Local time is UTC plus the offset, so the offset is subtracted: 12:00 at +7 h is 05:00 UTC.
Instant at_offset(LocalTime dt, seconds offset) {
  return Instant(duration_cast<Instant::duration>(dt.time_since_epoch() - offset));
}
}  // namespace

Instant from_local(LocalTime dt) {
  const date::time_zone* z = system_zone();
  if (!z) return Instant(duration_cast<Instant::duration>(dt.time_since_epoch()));
  // The zone lookup takes whole seconds; the fraction stays in dt and goes through at_offset.
  auto info = z->get_info(date::floor<seconds>(dt));
  switch (info.result) {
    case date::local_info::unique: return at_offset(dt, info.first.offset);
    // When clocks go back a local time occurs twice, and the earlier one is taken. 02:30 with
    // offsets +2 h and then +1 h is 00:30 or 01:30 UTC, so 00:30 is returned.
    case date::local_info::ambiguous: return std::min(at_offset(dt, info.first.offset), at_offset(dt, info.second.offset));
    // A skipped time lands after the gap by the amount it was into it: 02:30 at the old +1 h is
    // 01:30 UTC, which a clock now at +2 h shows as 03:30.
    default: return at_offset(dt, info.first.offset);  // in the gap: the offset in force before the change
  }
}

// Picks the second pass of a repeated hour when the first is already over. With passes at 00:30
// and 01:30 UTC and after at 00:45, it returns 01:30. If neither pass is later than after, the
// first comes back, so a caller that needs a future instant must compare the result.
Instant from_local_after(LocalTime dt, Instant after) {
  Instant first = from_local(dt);
  const date::time_zone* z = system_zone();
  if (first > after || !z) return first;
  auto info = z->get_info(date::floor<seconds>(dt));
  if (info.result != date::local_info::ambiguous) return first;
  Instant second = std::max(at_offset(dt, info.first.offset), at_offset(dt, info.second.offset));
  return second > after ? second : first;
}

int64_t local_unix(LocalTime dt) { return unix_seconds(from_local(dt)); }

// ---- records ----

namespace {
// One table serves both reading and writing, so the two can't drift apart. The late flag isn't in
// it: it isn't saved, and start works it out again from the due time.
constexpr util::Field<Reminder> kReminderFields[] = {
    util::field<&Reminder::id>("id"),
    util::field<&Reminder::text>("text"),
    util::field<&Reminder::when_text>("whenText"),
    util::field<&Reminder::due>("due"),
    util::field<&Reminder::created>("created"),
    util::field<&Reminder::status>("status"),
    util::field<&Reminder::fired_at>("firedAt"),
    util::field<&Reminder::lang>("lang"),
};
}  // namespace

Result<Reminder> Reminder::from_json(const Json& j) {
  return util::read_record(j, kReminderFields, {"struct Reminder"});
}

Json to_json(const Reminder& r) { return util::write_record(r, kReminderFields); }

// ---- file ----

std::vector<Reminder> load_file(const std::filesystem::path& file) {
  auto text = util::read_file(file);
  if (!text) return {};
  std::vector<Reminder> out;
  auto j = util::parse_json(*text);
  bool ok = j && j->is_array();
  // All or nothing: one entry that can't be read rejects the whole file, so a later save can't
  // quietly drop it.
  if (ok)
    for (const auto& e : *j) {
      auto r = Reminder::from_json(e);
      if (!r) {
        ok = false;
        break;
      }
      out.push_back(std::move(*r));
    }
  if (ok) return out;
  // A blank file counts as an empty list and stays where it is; only one with content is moved
  // aside.
  if (!util::trim(*text).empty()) {
    // Kept for the user rather than replaced by the next save.
    if (auto bad = util::move_aside(file)) util::log("reminders", "{} could not be read; kept as {}", file.string(), bad->string());
    else util::log("reminders", "{} could not be read nor moved aside: {}", file.string(), bad.error());
  }
  return {};
}

Status save_file(const std::filesystem::path& file, const std::vector<Reminder>& list) {
  Json arr = Json::array();
  for (const auto& r : list) arr.push_back(to_json(r));
  std::string bytes;
  try {
    // Invalid UTF-8 in a text is written as the replacement character. The default handler would
    // throw, and one bad string would then block saving the whole list.
    bytes = arr.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Err(e.what());
  }
  return util::write_atomic(file, bytes);
}

// ---- store and scheduler ----

namespace {
struct Store {
  std::filesystem::path path;
  std::vector<Reminder> list;  // in the order added
};

// The mutex guards store and hold_late. The store is empty until start fills it, and add_at and
// cancel return an error until then.
struct Sched {
  std::mutex m;
  std::optional<Store> store;
  std::condition_variable cv;
  bool hold_late = false;  // the late ones wait for release_late
};
// Never destroyed: the scheduler, joined at exit, uses it to the end.
Sched& S() {
  static Sched* s = new Sched;
  return *s;
}

constexpr int64_t kKeepDone = 2592000;  // fired and cancelled reminders stay 30 days

// The time keeps ids apart between runs and the counter within one millisecond: 255 ms with
// counter 1 gives "rff1". A clock before 1970 counts as 0.
std::string new_id() {
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1);
  int64_t ms = duration_cast<milliseconds>(clock_now().time_since_epoch()).count();
  return fmt::format("r{:x}{:x}", ms < 0 ? 0 : ms, n);
}

// The scheduler loop: marks what is due as fired, saves, runs the callbacks unlocked, then sleeps
// until the next due time or a notification.
void run(FireCallback fire, const std::stop_token& stop) {
  auto& s = S();
  // Registered before the lock is taken, since a stop already requested runs the callback right
  // here and it locks the same mutex. Taking that lock also keeps the notification from slipping
  // between the stop check and the wait.
  std::stop_callback wake(stop, [&s] {
    std::lock_guard held(s.m);
    s.cv.notify_all();
  });
  std::unique_lock lk(s.m);
  while (!stop.stop_requested()) {
    int64_t t = unix_seconds(clock_now());
    std::vector<Reminder> fired;
    // True for a reminder to leave alone: one no longer pending, or a late one still held back.
    auto waits = [&](const Reminder& r) { return r.status != "pending" || (r.late && s.hold_late); };
    if (s.store)
      for (auto& r : s.store->list)
        if (!waits(r) && r.due <= t) {
          r.status = "fired";
          r.fired_at = t;
          // Copied, because the callbacks run after unlocking, when the list may change under
          // them.
          fired.push_back(r);
        }
    if (!fired.empty()) {
      // Saved before the callbacks run, so the file already says fired when the user is told. A
      // failed save is logged and the callbacks still run.
      if (auto saved = save_file(s.store->path, s.store->list); !saved) util::log("reminders", "save: {}", saved.error());
      // Unlocked so that the callback may call list, add_at or cancel, which take the same mutex.
      lk.unlock();
      for (const auto& r : fired) {
        // The task is the user's own text: the log keeps its length only.
        util::log("reminders", "firing {} ({} chars){}", r.id, util::char_count(r.text), r.late ? ", late" : "");
        if (fire) fire(r);
      }
      lk.lock();
      // Starts over with a fresh time and list: callbacks take time, and reminders may have been
      // added or cancelled meanwhile.
      continue;
    }
    int64_t wait = 60;
    if (s.store) {
      std::optional<int64_t> earliest;
      for (const auto& r : s.store->list)
        if (!waits(r)) earliest = std::min(earliest.value_or(r.due), r.due);
      // Kept between 1 and 60 seconds: due in 5 s waits 5, due in 500 s waits 60. The cap lets a
      // changed wall clock be noticed within a minute, as the wait itself doesn't follow it.
      if (earliest) wait = std::min<int64_t>(60, std::max<int64_t>(1, *earliest - t));
    }
    // Any change wakes it; a stop does too (its callback notifies under the lock).
    s.cv.wait_for(lk, seconds(wait));
  }
}

// The module's workers: the scheduler and the late reminders' release.
// Made at the first start, they are stopped and joined at exit.
struct Workers {
  util::Worker scheduler;
  util::Worker late;
};
Workers& workers() {
  static Workers w;
  return w;
}
}  // namespace

// Loads the list and starts the scheduler, once: a later call returns false and changes nothing.
// Returns true when late reminders are being held, and the caller must then see that release_late
// is called.
bool start(const std::filesystem::path& file, FireCallback fire, bool hold_late) {
  auto& s = S();
  bool held = false;
  {
    std::lock_guard lk(s.m);
    if (s.store) return false;
    s.store = Store{file, load_file(file)};
    const int64_t t = unix_seconds(clock_now());
    for (auto& r : s.store->list)
      if (r.status == "pending" && r.due <= t) r.late = held = true;
    held = held && hold_late;
    // Set before the scheduler starts, so its first pass can't fire a late reminder too early.
    s.hold_late = held;
  }
  auto started = workers().scheduler.start(
      "reminders", [fire = std::move(fire)](std::stop_token stop) mutable { run(std::move(fire), stop); });
  if (!started) util::log("reminders", "the scheduler could not start: {}", started.error());
  return held;
}

void release_late() {
  auto& s = S();
  {
    std::lock_guard lk(s.m);
    s.hold_late = false;
  }
  s.cv.notify_all();
}

std::pair<std::string, std::string> notice(const Reminder& r) {
  return {r.lang == "vi" ? "Nhắc việc" : "Reminder", r.text};
}

void start_for_app(const host::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  bool held = start(*dir / "reminders.json", [app](const Reminder& r) {
    auto [title, body] = notice(r);
    if (auto shown = host::notify(title, body); !shown) util::log("reminders", "notification: {}", shown.error());
    Json fired = to_json(r);
    // Added by hand, since the record's own fields don't include it.
    fired["late"] = r.late;
    (void)app.emit("reminder-fired", fired);
    (void)app.emit("reminder-changed", nullptr);
  }, true);
  if (!held) return;
  // The windows connect once the bridge is up, after this hook.
  (void)workers().late.start("reminders-late", [app](std::stop_token stop) {
    // Up to 150 waits of 200 ms, about 30 seconds. The release follows whether a window connected,
    // the time ran out or a stop was requested.
    for (int i = 0; i < 150 && !stop.stop_requested(); ++i)
      if (app.events().wait_for_window(std::chrono::milliseconds(200))) break;
    release_late();
  });
}

// Blank tasks are refused, but due isn't compared with the clock: one already past fires on the
// scheduler's next pass.
Result<Reminder> add_at(std::string_view task, std::string_view when_text, int64_t due, std::string_view lang) {
  std::string text(util::trim(task));
  if (text.empty()) return Err("What should I remind you about?");
  Reminder r;
  r.id = new_id();
  r.text = std::move(text);
  r.when_text = std::string(util::trim(when_text));
  r.due = due;
  r.created = unix_seconds(clock_now());
  r.status = "pending";
  r.lang = std::string(lang);

  auto& s = S();
  std::lock_guard lk(s.m);
  if (!s.store) return Err("Reminders aren't ready yet");
  // The whole list is copied because the cleanup below may also remove entries, and a failed save
  // must undo both.
  auto before = s.store->list;
  s.store->list.push_back(r);
  // The 30 days count from the due time, not from firing or cancelling, and old entries leave only
  // when one is added. Created at 3000000, the cutoff is 408000: a fired one due then goes, one
  // due at 408001 stays.
  int64_t cutoff = r.created - kKeepDone;
  std::erase_if(s.store->list, [&](const Reminder& x) { return x.status != "pending" && x.due <= cutoff; });
  if (auto saved = save_file(s.store->path, s.store->list); !saved) {
    s.store->list = std::move(before);  // what the caller was told failed did not happen
    return std::unexpected(saved.error());
  }
  s.cv.notify_all();
  return r;
}

Status cancel(std::string_view id) {
  auto& s = S();
  std::lock_guard lk(s.m);
  if (!s.store) return Err("Reminders aren't ready yet");
  auto it = std::find_if(s.store->list.begin(), s.store->list.end(), [&](const Reminder& r) { return r.id == id; });
  if (it == s.store->list.end()) return Err("No such reminder");
  std::string old = it->status;
  // A reminder already fired or cancelled keeps its status, and the call still succeeds.
  if (it->status == "pending") it->status = "cancelled";
  if (auto saved = save_file(s.store->path, s.store->list); !saved) {
    it->status = old;
    return saved;
  }
  s.cv.notify_all();
  return Ok();
}

std::vector<Reminder> list() {
  auto& s = S();
  std::vector<Reminder> out;
  {
    std::lock_guard lk(s.m);
    if (s.store) out = s.store->list;
  }
  // Pending ones come first, as false sorts before true, then by due time; equal ones keep the
  // order they were added in.
  std::stable_sort(out.begin(), out.end(), [](const Reminder& a, const Reminder& b) {
    return std::pair(a.status != "pending", a.due) < std::pair(b.status != "pending", b.due);
  });
  return out;
}

}  // namespace reminders
