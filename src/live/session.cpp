// Assembling, running and stopping a live session.
#include <chrono>
#include <utility>

#include "live/echo_guard.h"
#include "live/live.h"
#include "live/voice_speaker.h"
#include "util/log.h"

namespace live {

namespace {

// How long a stop lets a recognition in flight finish (its final is worth
// having) before it cancels the request.
constexpr auto kStopGrace = std::chrono::seconds(2);

}  // namespace

struct Starter {
  static Result<std::unique_ptr<LiveSession>> run(StartArgs a);
};

Result<std::unique_ptr<LiveSession>> Starter::run(StartArgs a) {
  {
    auto g = TRY(a.asr.lock());
    if (g.empty()) return Err(kNoAsr);
  }
  auto s = std::make_unique<LiveSession>();
  Sink sink = a.sink;

  if (a.speaker) {
    auto sp = voice_speaker::spawn(*a.speaker, sink);
    if (!sp) return std::unexpected(sp.error());
    s->speaker_tx_ = sp->first;
    s->speaker_ = std::move(sp->second);
    sink = voice_speaker::tap(sink, sp->first);
  }

  if (a.translate) {
    s->queue_ = std::make_shared<live_translate::Queue>();
    live_translate::Settings settings{a.translate->target_lang, a.translate->category, a.translate->source_lang};
    auto th = live_translate::spawn(s->queue_, a.translate->backend, a.translate->mlx_lock, std::move(settings),
                                    [sink](live_translate::TranslationEvent e) { (*sink)(LiveEvent(std::move(e))); });
    if (!th) return Err("spawn live-translate: {}", th.error());
    s->translator_ = std::move(*th);
  }

  s->channel_ = std::make_shared<loopback::ChunkChannel>();
  auto cap = a.capture(a.source, s->channel_->sender());
  if (!cap) return std::unexpected(cap.error());  // the session's stop ends the translation thread
  s->capture_.emplace(std::move(*cap));

  WorkerParts parts;
  parts.tuning = tuning_for(a.prefix);
  parts.sink = sink;
  parts.recognize = a.recognize ? a.recognize : slot_recognizer(a.asr, s->cancel_);
  parts.mlx_lock = a.mlx_lock;
  parts.queue = s->queue_;
  parts.language = a.language;
  if (a.prefix == "voice") parts.muted = [] { return echo_guard::ECHO.muted(); };

  // A failed worker stops the capture too, so a dead session does not keep
  // the device open; the channel is closed with it.
  auto cap_stop = s->capture_->stop_flag();
  auto cap_ended = s->capture_->ended();
  auto worker = JoinHandle::spawn(
      "live-asr", [parts = std::move(parts), rx = s->channel_, stop = s->stop_, cancel = s->cancel_, sink, cap_stop,
                   cap_ended]() mutable {
        Worker w(std::move(parts));
        auto r = w.run(*rx, *stop);
        // Only a stop cancels: what failed then is the stop's doing.
        if (!r && cancel->load()) {
          util::log("live", "recognition cancelled by the stop: {}", r.error());
          r = Ok();
        }
        // A capture whose device or sound server went away ends the session
        // with the reason rather than as a stop.
        if (auto why = cap_ended->why(); r && why) r = std::unexpected(*why);
        if (r) {
          (*sink)(LiveEvent(StatusEvent{"stopped", std::nullopt}));
          return;
        }
        util::log("live", "worker error: {}", r.error());
        cap_stop->store(true);
        rx->close();
        (*sink)(LiveEvent(StatusEvent{"error", r.error()}));
      });
  if (!worker) return std::unexpected(worker.error());
  s->worker_ = std::move(*worker);
  (*sink)(LiveEvent(StatusEvent{"running", std::nullopt}));
  return s;
}

Result<std::unique_ptr<LiveSession>> start(StartArgs args) { return Starter::run(std::move(args)); }

Result<std::unique_ptr<LiveSession>> start(const host::AppHandle& app, util::Slot<asr::AsrEngine> asr,
                                           std::shared_ptr<std::mutex> mlx_lock, std::optional<std::string> language,
                                           std::optional<TranslateSpec> translate, loopback::CaptureSource source,
                                           std::string prefix, std::shared_ptr<voice_speaker::SpeakerSpec> speaker) {
  StartArgs a;
  a.sink = ui_sink(app, prefix);
  a.asr = std::move(asr);
  a.mlx_lock = std::move(mlx_lock);
  a.language = std::move(language);
  a.translate = std::move(translate);
  a.source = std::move(source);
  a.prefix = std::move(prefix);
  a.speaker = std::move(speaker);
  return start(std::move(a));
}

std::shared_ptr<LiveSession> LiveSession::placeholder() {
  auto p = std::make_shared<LiveSession>();
  p->placeholder_ = true;
  return p;
}

void LiveSession::settle() {
  {
    std::lock_guard lk(stop_m_);
    settled_ = true;
  }
  settled_cv_.notify_all();
}

void LiveSession::stop() {
  std::unique_lock lk(stop_m_);
  stop_->store(true);
  if (placeholder_ && !settled_) {
    util::log("live", "stopped during its start: the start is cancelled once it gives up");
    settled_cv_.wait(lk, [&] { return settled_; });
  }
  if (capture_) {
    capture_->stop();
    capture_.reset();
  }
  if (channel_) channel_->close();  // a capture that never started leaves nothing to wait for
  if (!worker_.wait_for(kStopGrace)) cancel_->store(true);
  worker_.join();
  if (queue_) {
    queue_->drop_background();
    queue_->close();
  }
  translator_.join();
  // Every producer has ended: the speaker finishes what is queued, then ends.
  if (speaker_tx_) speaker_tx_->queue().close();
  speaker_.join();
}

}  // namespace live
