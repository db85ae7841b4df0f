// Frees the three models loaded on demand (the GGUF model, the writer, the
// embedder) once nobody has used them for a while, so their memory returns
// to the system. A background thread looks every 30 s.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"
#include "host/app_handle.h"

namespace dispatch { class Dispatcher; }

namespace idle_unload {

extern std::atomic<bool> ENABLED;         // unloading is on (set_idle_unload)
extern std::atomic<uint64_t> LIMIT_SECS;  // idle limit, 900 s until the front end sets it
extern std::atomic<bool> STARTED;         // the thread has been started

// Starts the "idle-unload" thread once; later calls do nothing.
void start(const host::AppHandle& app);

// One pass over the GGUF model, writer and embedder slots ("buddy",
// "writer", "search"): each slot that is free right now and whose engine has
// been idle for at least `limit_secs` at `now` is emptied. Answers the names
// emptied, in that order. Never waits on a slot.
std::vector<std::string> check(state::AppState& st, uint64_t limit_secs, uint64_t now);

// What the thread does every 30 s: nothing while disabled; else the check
// with the limit of PARLAVO_IDLE_UNLOAD_SECS or LIMIT_SECS, then a log line
// and `models-idle-unloaded` when something was freed.
std::vector<std::string> tick(const host::AppHandle& app, state::AppState& st, uint64_t now);

// An unsigned 64-bit decimal: digits after one optional "+", no overflow.
std::optional<uint64_t> parse_u64(std::string_view s);

// Empties `slot` when it is free and its engine idle for at least
// `limit_secs` at `now` (0 idle when the clock reads before the last use).
template <class E>
bool unload_if_idle(const util::Slot<E>& slot, uint64_t limit_secs, uint64_t now) {
  auto g = slot.try_lock();
  if (!g || g->empty()) return false;
  uint64_t last = (*g)->last_used();
  uint64_t idle = now > last ? now - last : 0;
  if (idle < limit_secs) return false;
  g->take().reset();  // dropped while the slot is still held
  return true;
}

void register_commands(dispatch::Dispatcher& d);

}  // namespace idle_unload
