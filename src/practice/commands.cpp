/*
 * Binds the practice and usage log commands to their handlers. Handlers that mainly read or write
 * the practice folder pass their work to one ordered queue, so a read sees the writes queued
 * before it. Building the day, asking for a tip, speech and recording stay out of that queue.
 * Errors travel back through TRY as the command's result.
 */
#include "practice/commands.h"

#include "core/dispatcher.h"
#include "practice/audio.h"
#include "practice/progress.h"
#include "practice/recording.h"
#include "practice/scoring.h"
#include "practice/settings.h"
#include "practice/today.h"
#include "practice/usage.h"
#include "runtimes/llm.h"
#include "speech/tts/supertonic_tts.h"
#include "util/files.h"
#include "util/tasks.h"

namespace practice {

namespace {
// A clock set before 1970 is treated as the epoch rather than passed on as a negative time.
std::string today() { return local_date(std::max<int64_t>(util::unix_now(), 0)); }
Models models(state::AppState& st) { return {llm::writer_slot(st), st.model}; }

// The at-once commands' file work runs in the folder's queue: a slow disk
// or a large attempts log must not hold up every other command.
template <class F>
Status in_order(dispatch::Ctx& c, F work) {
  return dispatch::defer_in_order(c, store_queue(), std::move(work));
}
}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  using dispatch::Ctx;
  d.on("practice_settings", [](Ctx& c) {
    // Queued work captures the app handle and its arguments by value, because it may run after the
    // handler and its Ctx are gone.
    return in_order(c, [app = c.app]() -> Result<Json> { return to_json(load_settings(TRY(dir_for(app)))); });
  });
  d.on("practice_set_settings", [](Ctx& c, SettingsChange change) {
    return in_order(c, [app = c.app, change = std::move(change)]() -> Result<Json> {
      return to_json(TRY(change_settings(TRY(dir_for(app)), change)));
    });
  });
  d.on("practice_progress", [](Ctx& c) {
    return in_order(c, [app = c.app]() -> Result<Json> { return to_json(progress(read_attempts(TRY(dir_for(app))), today())); });
  });
  d.on("practice_summary", [](Ctx& c, std::string date) {
    return in_order(c, [app = c.app, date = std::move(date)]() -> Result<Json> {
      fs::path dir = TRY(dir_for(app));
      // Without a stored set there is nothing to sum up, so this is an error and not an empty
      // summary.
      auto day = load_day(dir, date);
      if (!day) return Err("No practice set for that day");
      return to_json(summary(*day, read_attempts(dir)));
    });
  });
  d.on("practice_skip", [](Ctx& c, std::string date, std::string exercise_id) {
    return in_order(c, [app = c.app, date = std::move(date), exercise_id = std::move(exercise_id)]() -> Status {
      fs::path dir = TRY(dir_for(app));
      // The exercise is looked up first, so an unknown id ends here and leaves no line in the log.
      Exercise ex = TRY(find_exercise(dir, date, exercise_id));
      Attempt a;
      a.ts = static_cast<uint64_t>(util::unix_now());
      a.date = date;
      a.exercise_id = ex.id;
      a.kind = ex.kind;
      // Score, target and answer keep their defaults, so a skip is logged with score 0 and empty
      // texts.
      a.skipped = true;
      return record_attempt(dir, a);
    });
  });
  d.on("practice_check_typed", [](Ctx& c, std::string date, std::string exercise_id, std::string typed) {
    return in_order(c, [app = c.app, date = std::move(date), exercise_id = std::move(exercise_id),
                        typed = std::move(typed)]() -> Result<Json> {
      fs::path dir = TRY(dir_for(app));
      // The id is resolved again from the stored set, so the typed text is judged against that set
      // and not against text sent by the caller.
      return to_json(check_typed(dir, date, TRY(find_exercise(dir, date, exercise_id)), typed));
    });
  });
  d.on("practice_check_answer", [](Ctx& c, std::string date, std::string exercise_id, uint64_t choice) {
    return in_order(c, [app = c.app, date = std::move(date), exercise_id = std::move(exercise_id), choice]() -> Result<Json> {
      fs::path dir = TRY(dir_for(app));
      return to_json(TRY(check_answer(dir, date, TRY(find_exercise(dir, date, exercise_id)), choice)));
    });
  });
  d.on("practice_today", [](Ctx& c, std::optional<std::string> level, std::optional<bool> rebuild,
                            std::optional<LlmCfg> llm) -> Result<Json> {
    // This runs in the handler itself and not through in_order. A missing rebuild flag means
    // false, and a missing LLM configuration means the default one.
    fs::path dir = TRY(dir_for(c.app));
    return to_json(TRY(
        practice::today(dir, today(), level, rebuild.value_or(false), llm.value_or(LlmCfg{}), models(c.state))));
  });
  d.on("practice_tip", [](Ctx& c, std::string date, std::string exercise_id, std::string said,
                          std::optional<LlmCfg> llm) -> Result<Json> {
    fs::path dir = TRY(dir_for(c.app));
    auto t = TRY(tip(dir, date, exercise_id, said, llm.value_or(LlmCfg{}), models(c.state)));
    // Having no tip is a normal outcome and becomes JSON null; only a failure becomes an error.
    return t ? Json(*t) : Json(nullptr);
  });
  d.on("practice_audio", [](Ctx& c, std::string text, std::string voice,
                            std::optional<bool> slow_arg) -> Result<host::Bytes> {
    // The slot is copied into the work, which locks it on the blocking thread, so waiting for
    // another synthesis does not hold up the handler's setup.
    util::Slot<supertonic_tts::SupertonicTts> slot = c.state.supertonic;
    const bool slow = slow_arg.value_or(false);
    return util::run_blocking([slot, text = std::move(text), voice = std::move(voice), slow]() -> Result<host::Bytes> {
      // Held across lookup and insertion, so one key is never spoken twice.
      auto guard = slot.lock_even_poisoned();
      if (guard.empty()) return Err("tts-not-loaded");
      return host::Bytes{clip_bytes(TRY(synth(*guard, text, voice, slow)))};
    });
  });
  d.on("practice_record_start", [](Ctx& c, std::optional<std::string> mic_device) -> Status {
    host::AppHandle app = c.app;
    // The lambda borrows local variables by reference, which holds only as long as run_blocking
    // finishes the work before it returns.
    return util::run_blocking([&] { return record_start(app, std::move(mic_device)); });
  });
  d.on("practice_record_stop", [](Ctx& c, std::string date, std::string exercise_id) -> Result<Json> {
    return to_json(TRY(record_stop(c.app, c.state, date, exercise_id)));
  });
  d.on("practice_record_cancel", [](Ctx&) -> Status {
    (void)stop_recorder();
    // The result of stopping is dropped, so cancelling reports success even when stop_recorder
    // returns nothing useful.
    return Ok();
  });
  d.on("usage_log_add", [](Ctx& c, UsageEntry e) {
    // The lambda is mutable so that the entry can be moved out of it; the work must therefore run
    // only once.
    return in_order(c, [app = c.app, e = std::move(e)]() mutable -> Result<bool> { return add_usage(TRY(dir_for(app)), std::move(e)); });
  });
  d.on("usage_log_stats", [](Ctx& c) {
    return in_order(c, [app = c.app]() -> Result<Json> { return to_json(usage_stats(TRY(dir_for(app)))); });
  });
  d.on("usage_log_clear", [](Ctx& c) {
    // The date is taken when the work runs, not when it is queued, so a wait past midnight uses
    // the new day.
    return in_order(c, [app = c.app]() -> Status { return clear_usage(TRY(dir_for(app)), today()); });
  });
}

}  // namespace practice
