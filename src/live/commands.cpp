#include "live/commands.h"

#include "core/dispatcher.h"
#include "live/live.h"
#include "translate/live_spec.h"
#include "util/tasks.h"

namespace live {

namespace {

using dispatch::Ctx;

// Stops a session outside the slot's lock, so a slow stop never blocks the
// commands that only look at the slot.
Status stop_taken(std::shared_ptr<LiveSession> s) {
  if (!s) return Ok();
  return util::run_blocking([s = std::move(s)]() mutable { s->stop(); });
}

}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  d.on("loopback_info", [](Ctx&) -> Result<util::Json> { return to_json(loopback::info()); });

  d.on("start_live_capture", [](Ctx& c, std::optional<std::string> source_lang,
                                std::optional<commands::LiveTranslateConfig> translate) -> Status {
    auto& st = c.state;
    TRY_STATUS(stop_taken(st.live_session.with([](auto& s) { return std::exchange(s, nullptr); })));
    bool mlx = false;
    {
      auto g = TRY(st.asr.lock());
      if (g.empty()) return Err(kNoAsr);
      mlx = g->is_mlx();
    }
    std::optional<TranslateSpec> spec;
    if (translate) spec = TRY(commands::live_translate_spec(*translate, st));
    auto session = TRY(util::run_blocking([&]() {
      return start(c.app, st.asr, mlx ? st.mlx_lock : nullptr, source_lang, std::move(spec),
                   loopback::CaptureSource::loopback(), "live");
    }));
    std::shared_ptr<LiveSession> fresh(std::move(session));
    // A session another start put there meanwhile is replaced, and stopped.
    return stop_taken(st.live_session.with([&](auto& s) { return std::exchange(s, fresh); }));
  });

  d.on("stop_live_capture", [](Ctx& c) -> Status {
    return stop_taken(c.state.live_session.with([](auto& s) { return std::exchange(s, nullptr); }));
  });
}

}  // namespace live
