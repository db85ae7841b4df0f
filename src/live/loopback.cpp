#include "live/loopback.h"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <future>

#include "live/pulse.h"
#include "live/voice_out.h"
#include "util/log.h"
#include "util/record.h"
#include "util/tasks.h"

namespace loopback {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kStopPoll = std::chrono::milliseconds(50);
constexpr double kOutRate = 16000.0;

struct Opened {
  std::string source;  // the server's source to record
  pulse::StreamConfig config;
  std::string device_id;  // what the windows are told went away
  bool monitor = false;   // the source is a sink's monitor
};

std::string id_of(const std::string& name) { return voice_out::kIdPrefix + name; }

Result<Opened> choose(pulse::Connection& c, const CaptureSource& src) {
  if (src.kind == CaptureSource::Kind::Loopback) {
    auto name = TRY(c.default_sink());
    if (name.empty()) return Err("No default output device");
    auto sink = c.sink(name);
    if (!sink) return Err("Output config: {}", sink.error());
    return Opened{sink->monitor_source, pulse::readable(sink->config), id_of(sink->name), true};
  }
  if (!src.device) {
    auto name = TRY(c.default_source());
    if (name.empty()) return Err("No microphone found");
    auto dev = c.source(name);
    if (!dev) return Err("Microphone config: {}", dev.error());
    return Opened{dev->name, pulse::readable(dev->config), id_of(dev->name), dev->is_monitor};
  }
  auto found = TRY(voice_out::device_by_id(c, *src.device));
  if (found.is_sink)
    return Opened{found.device.monitor_source, pulse::readable(found.device.config), *src.device, true};
  return Opened{found.device.name, pulse::readable(found.device.config), *src.device, found.device.is_monitor};
}

// The system's output and the default microphone follow the default; a
// named device stays the one it names.
bool follows_default(const CaptureSource& src) { return src.kind == CaptureSource::Kind::Loopback || !src.device; }

// One record stream on the chosen source, and how it ended if it did.
struct Recording {
  Opened chosen;
  std::shared_ptr<pulse::Ended> ended = std::make_shared<pulse::Ended>();
  std::unique_ptr<pulse::RecordStream> stream;
};

// Steps 2 to 4 on a chosen source: the running stream, or the error text.
Result<Recording> record_on(pulse::Connection& conn, const CaptureSource& src, Opened chosen,
                            const ChunkChannel::Sender& tx) {
  const auto& cfg = chosen.config;
  util::log("loopback", "capturing {}: {}ch @ {} Hz {}", src.debug(), cfg.channels, cfg.rate, cfg.format_name);
  if (cfg.format == pulse::Format::Other) return Err("Unsupported sample format {}", cfg.format_name);

  Recording rec{std::move(chosen)};
  auto conv = std::make_shared<Converter>(cfg.channels, cfg.rate);
  bool s16 = cfg.format == pulse::Format::S16;
  auto data = [conv, s16, tx](const void* p, size_t bytes) {
    std::span<const float> out =
        s16 ? conv->push_s16({static_cast<const int16_t*>(p), bytes / sizeof(int16_t)})
            : conv->push_f32({static_cast<const float*>(p), bytes / sizeof(float)});
    if (!out.empty()) tx.send(Chunk(out.begin(), out.end()));  // a gone reader is fine
  };
  auto ended = [end = rec.ended, id = rec.chosen.device_id](bool server_gone, std::string_view e) {
    util::log("loopback", "stream ended: {}", e);
    end->set(server_gone ? pulse::server_lost(e) : pulse::device_removed(id), server_gone);
  };
  auto stream = conn.record(rec.chosen.source, cfg, std::move(data), std::move(ended));
  if (!stream) {
    if (src.kind == CaptureSource::Kind::Loopback)
      return Err("Could not open system-audio capture (the default output's monitor): {}", stream.error());
    return Err("Could not open the microphone (Microphone permission required): {}", stream.error());
  }
  rec.stream = std::move(*stream);
  return rec;
}

// The source the default now names, when it is another one this capture
// may switch to (the default microphone never becomes a sink's monitor).
std::optional<Opened> moved_default(pulse::Connection& conn, const CaptureSource& src, const std::string& current) {
  auto now = choose(conn, src);
  if (!now || now->source == current) return std::nullopt;
  if (src.kind == CaptureSource::Kind::Mic && now->monitor) return std::nullopt;
  return std::move(*now);
}

// Records until the stop flag is raised, following the default where the
// source is one; answers why the capture ended by itself, if it did.
std::optional<std::string> run_capture(pulse::Connection& conn, const CaptureSource& src, Recording rec,
                                       const ChunkChannel::Sender& tx, const std::atomic<bool>& stop) {
  uint64_t seen = conn.server_changes();
  while (!stop.load()) {
    std::this_thread::sleep_for(kStopPoll);
    bool gone = rec.ended->is_set();
    if (!gone && !(follows_default(src) && conn.server_changes() != seen)) continue;
    seen = conn.server_changes();
    auto why = rec.ended->why();
    if (gone && rec.ended->server_gone()) return why;
    if (follows_default(src))
      if (auto next = moved_default(conn, src, rec.chosen.source)) {
        rec.stream.reset();
        auto again = record_on(conn, src, std::move(*next), tx);
        if (!again) return again.error();
        rec = std::move(*again);
        continue;
      }
    if (gone) return why;
  }
  return std::nullopt;
}

}  // namespace

std::string CaptureSource::debug() const {
  if (kind == Kind::Loopback) return "Loopback";
  if (!device) return "Mic(None)";
  return fmt::format("Mic(Some(\"{}\"))", *device);
}

Converter::Converter(uint32_t channels, uint32_t device_rate)
    : channels_(channels ? channels : 1), ratio_(static_cast<double>(device_rate) / kOutRate) {}

std::span<const float> Converter::push_f32(std::span<const float> in) {
  size_t frames = in.size() / channels_;
  mono_.resize(frames);
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (uint32_t c = 0; c < channels_; ++c) sum += in[f * channels_ + c];
    mono_[f] = sum / static_cast<float>(channels_);
  }
  return resample();
}

std::span<const float> Converter::push_s16(std::span<const int16_t> in) {
  size_t frames = in.size() / channels_;
  mono_.resize(frames);
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (uint32_t c = 0; c < channels_; ++c) sum += static_cast<float>(in[f * channels_ + c]) / 32768.0f;
    mono_[f] = sum / static_cast<float>(channels_);
  }
  return resample();
}

std::span<const float> Converter::resample() {
  if (std::abs(ratio_ - 1.0) < 1e-9) return mono_;
  pending_.insert(pending_.end(), mono_.begin(), mono_.end());
  out_.clear();
  while (pos_ + 1 < static_cast<double>(pending_.size())) {
    auto i = static_cast<size_t>(std::floor(pos_));
    out_.push_back(pending_[i] + (pending_[i + 1] - pending_[i]) * static_cast<float>(pos_ - static_cast<double>(i)));
    pos_ += ratio_;
  }
  size_t drop = std::min(pending_.size(), static_cast<size_t>(std::floor(pos_)));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(drop));
  pos_ -= static_cast<double>(drop);
  return out_;
}

Result<LoopbackCapture> start_source(const CaptureSource& source, ChunkChannel::Sender tx) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto end = std::make_shared<pulse::Ended>();
  auto report = std::make_shared<std::promise<Status>>();
  auto reported = report->get_future();
  auto cap = TRY(LoopbackCapture::run(
      "loopback-capture", stop,
      [source, tx = std::move(tx), stop, report, end]() mutable {
        auto opened = [&]() -> Result<std::pair<std::unique_ptr<pulse::Connection>, Recording>> {
          auto conn = TRY(pulse::Connection::open("Parlavo"));
          // A start given up on ends here rather than after its other waits.
          if (stop->load()) return Err(kStartTimeout);
          auto chosen = TRY(choose(*conn, source));
          if (stop->load()) return Err(kStartTimeout);
          auto rec = TRY(record_on(*conn, source, std::move(chosen), tx));
          return std::pair{std::move(conn), std::move(rec)};
        }();
        if (!opened) {
          report->set_value(std::unexpected(opened.error()));
          return;
        }
        report->set_value(Ok());
        auto why = run_capture(*opened->first, source, std::move(opened->second), tx, *stop);
        opened->first.reset();  // its streams are gone already
        if (why) {
          util::log("loopback", "capture ended: {}", *why);
          end->set(*why);  // before the reader sees the channel close
        }
        tx.release();
      },
      end));
  if (reported.wait_for(kStartLimit) != std::future_status::ready) {
    // Every wait on the server ends within its answer limit, so this join is
    // bounded too, and nothing of the start outlives its answer.
    cap.stop();
    return Err(kStartTimeout);
  }
  if (auto r = reported.get(); !r) {
    cap.stop();
    return std::unexpected(r.error());
  }
  return cap;
}

namespace {
constexpr util::Field<LoopbackInfo> kLoopbackInfoFields[] = {
    util::write_only<&LoopbackInfo::supported>("supported"),
    util::write_only<&LoopbackInfo::platform>("platform"),
    util::write_only<&LoopbackInfo::note>("note"),
};
}  // namespace

util::Json to_json(const LoopbackInfo& i) { return util::write_record(i, kLoopbackInfoFields); }

LoopbackInfo info() {
  return {true, "linux",
          "Captures all system audio through the default output's monitor (PulseAudio or PipeWire). No permission "
          "is needed."};
}

}  // namespace loopback
