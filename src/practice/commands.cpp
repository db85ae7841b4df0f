#include "practice/commands.h"

#include "core/dispatcher.h"
#include "practice/progress.h"
#include "practice/settings.h"
#include "practice/usage.h"
#include "util/files.h"

namespace practice {

namespace {
std::string today() { return local_date(util::unix_now()); }
}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  using dispatch::Ctx;
  d.on("practice_settings", [](Ctx& c) -> Result<Json> { return to_json(load_settings(TRY(dir_for(c.app)))); });
  d.on("practice_set_settings", [](Ctx& c, SettingsChange change) -> Result<Json> {
    return to_json(TRY(change_settings(TRY(dir_for(c.app)), change)));
  });
  d.on("practice_progress", [](Ctx& c) -> Result<Json> {
    return to_json(progress(read_attempts(TRY(dir_for(c.app))), today()));
  });
  d.on("practice_summary", [](Ctx& c, std::string date) -> Result<Json> {
    fs::path dir = TRY(dir_for(c.app));
    auto day = load_day(dir, date);
    if (!day) return Err("No practice set for that day");
    return to_json(summary(*day, read_attempts(dir)));
  });
  d.on("practice_skip", [](Ctx& c, std::string date, std::string exercise_id) -> Status {
    fs::path dir = TRY(dir_for(c.app));
    Exercise ex = TRY(find_exercise(dir, date, exercise_id));
    Attempt a;
    a.ts = static_cast<uint64_t>(util::unix_now());
    a.date = date;
    a.exercise_id = ex.id;
    a.kind = ex.kind;
    a.skipped = true;
    return record_attempt(dir, a);
  });
  d.on("usage_log_add", [](Ctx& c, UsageEntry e) -> Result<bool> { return add_usage(TRY(dir_for(c.app)), std::move(e)); });
  d.on("usage_log_stats", [](Ctx& c) -> Result<Json> { return to_json(usage_stats(TRY(dir_for(c.app)))); });
  d.on("usage_log_clear", [](Ctx& c) -> Status { return clear_usage(TRY(dir_for(c.app)), today()); });
}

}  // namespace practice
