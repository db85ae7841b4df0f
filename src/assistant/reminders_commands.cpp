// reminder_add, reminder_cancel, reminder_list, reminder_parse.
#include <charconv>

#include "assistant/reminders.h"
#include "core/dispatcher.h"
#include "util/tasks.h"
#include "util/text.h"

namespace reminders {

using util::Json;

namespace {
// An optional sign, then ASCII digits only.
std::optional<int64_t> whole_number(std::string_view s) {
  std::string_view digits = s;
  // Only the copy loses its sign here, so a second sign as in "+-5" fails the digit test below.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // from_chars reads a leading minus but not a plus, so the plus has to go first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for int64_t ends here as no number, and reminder_add then tries it as a
  // time expression.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The store's commands run one at a time in its queue, off the main thread:
// each rewrites reminders.json, and the scheduler holds the store while it
// saves what fired.
template <class F>
Status in_order(dispatch::Ctx& c, F work) {
  static util::Strand queue(util::blocking_pool());
  return dispatch::defer_in_order(c, queue, std::move(work));
}
}  // namespace

Result<Reminder> reminder_add(std::string_view text, std::string_view when, const std::optional<std::string>& lang) {
  // Read once, so that each attempt below and the final check measure against the same instant.
  Instant now = clock_now();
  std::string_view w = util::trim(when);
  int64_t due;
  std::string task;
  // A plain number is an absolute time in Unix seconds, not an offset: "30" means 30 seconds after
  // the epoch and is refused below as passed.
  if (auto n = whole_number(w)) {
    due = *n;
    task = clean_task(text);
  } else if (auto p = parse_when_at(w, now)) {
    due = p->at;
    // Reached when `when` is empty or unreadable; the task is then what remains of the text
    // without its time expression.
    task = clean_task(text);
  } else if (auto split = split_request_at(text, now)) {
    due = split->first.at;
    task = std::move(split->second);
  } else if (time_passed(w, now) || time_passed(text, now)) {
    return Err("That time has already passed.");
  } else {
    return Err("I couldn't tell when \"{}\" is. Try “in 30 minutes” or “tomorrow at 9am”.",
               w.empty() ? util::trim(text) : w);
  }
  int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The grammar gives only times after now, so this check matters for plain numbers.
  if (!(t < due)) return Err("That time has already passed.");
  // A text that is all time, such as "in 30 minutes", leaves no task, so the whole text becomes
  // it: "In 30 minutes".
  if (task.empty()) task = clean_task(text);
  return add_at(task, when, due, lang.value_or("en"));
}

std::optional<int64_t> reminder_parse(std::string_view when) {
  // Unlike reminder_add, this does not try a plain number as Unix seconds first.
  auto due = parse_when_at(when, clock_now());
  if (!due) return std::nullopt;
  return due->at;
}

void register_commands(dispatch::Dispatcher& d) {
  using dispatch::Ctx;
  d.on("reminder_add", [](Ctx& c, std::string text, std::string when, std::optional<std::string> lang) {
    return in_order(c, [app = c.app, text = std::move(text), when = std::move(when),
                        lang = std::move(lang)]() -> Result<Reminder> {
      auto r = reminder_add(text, when, lang);
      // Sent only after a successful add; a failed emit does not turn it into an error.
      if (r) (void)app.emit("reminder-changed", nullptr);
      return r;
    });
  });
  d.on("reminder_cancel", [](Ctx& c, std::string id) {
    return in_order(c, [app = c.app, id = std::move(id)]() -> Status {
      TRY_STATUS(cancel(id));
      (void)app.emit("reminder-changed", nullptr);
      return Ok();
    });
  });
  d.on("reminder_list", [](Ctx& c) {
    return in_order(c, []() -> Result<Json> {
      Json arr = Json::array();
      for (const auto& r : list()) arr.push_back(to_json(r));
      return arr;
    });
  });
  d.on("reminder_parse", [](Ctx&, std::string when) -> Result<Json> {
    auto t = reminder_parse(when);
    // An unreadable time is answered with null, not an error.
    return t ? Json(*t) : Json(nullptr);
  });
}

}  // namespace reminders
