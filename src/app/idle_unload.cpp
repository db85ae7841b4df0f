/*
 * A watcher thread runs tick, which settles the limit in force and has check empty the idle slots.
 * The command handler and the watcher share only atomics, so a new setting applies from the next
 * pass without a restart.
 */
#include "app/idle_unload.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/dispatcher.h"
#include "runtimes/embedder.h"
#include "runtimes/inference.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"
#include "util/tasks.h"

namespace idle_unload {

std::atomic<bool> ENABLED{true};
std::atomic<uint64_t> LIMIT_SECS{900};
std::atomic<bool> STARTED{false};

namespace {

// Also the slack on the limit: with 900 s, an idle model goes roughly 900 to 930 s after its last
// use.
constexpr auto kTick = std::chrono::seconds(30);

uint64_t unix_now() { return static_cast<uint64_t>(util::unix_now()); }

}  // namespace

std::optional<uint64_t> parse_u64(std::string_view s) { return util::parse_u64(s); }

std::vector<std::string> check(state::AppState& st, uint64_t limit_secs, uint64_t now) {
  // One slot at a time: never two slot locks held together.
  std::vector<std::string> freed;
  if (unload_if_idle(st.model, limit_secs, now)) freed.push_back("buddy");
  if (unload_if_idle(st.writer, limit_secs, now)) freed.push_back("writer");
  if (unload_if_idle(st.embedder, limit_secs, now)) freed.push_back("search");
  return freed;
}

std::vector<std::string> tick(const host::AppHandle& app, state::AppState& st, uint64_t now) {
  if (!ENABLED.load()) return {};
  uint64_t limit = LIMIT_SECS.load();
  // A readable value here overrides the front end's limit, but not its off switch; an unreadable
  // one is ignored.
  if (const char* env = std::getenv("PARLAVO_IDLE_UNLOAD_SECS"))
    if (auto v = parse_u64(env)) limit = *v;
  auto freed = check(st, limit, now);
  if (freed.empty()) return freed;
  std::string list;
  for (const auto& n : freed) list += (list.empty() ? "\"" : ", \"") + n + "\"";
  util::log("idle-unload", "freed [{}]", list);
  (void)app.emit("models-idle-unloaded", util::Json(freed));
  return freed;
}

void start(const host::AppHandle& app) {
  // Test and set in one step, so concurrent callers cannot both start it. The flag stays set even
  // if the thread fails, so nothing retries.
  if (STARTED.exchange(true)) return;
  // The module's one watcher, stopped and joined at exit.
  static util::Worker watcher;
  // A thread that cannot be made leaves the models loaded; nothing to tell.
  (void)watcher.start("idle-unload", [app](std::stop_token stop) {
    while (util::sleep_for(stop, kTick)) tick(app, app.state<state::AppState>(), unix_now());
  });
}

void register_commands(dispatch::Dispatcher& d) {
  d.on("set_idle_unload", [](dispatch::Ctx&, uint32_t minutes) -> Status {
    ENABLED.store(minutes != 0);
    // Widened before multiplying so large values cannot wrap in 32 bits; 15 minutes gives 900.
    // Zero keeps the old limit.
    if (minutes != 0) LIMIT_SECS.store(static_cast<uint64_t>(minutes) * 60);
    return Ok();
  });
}

}  // namespace idle_unload
