/*
 * Lists and resolves audio devices, sets up the virtual microphone and plays mono clips through
 * one or two outputs. Each output has its own thread, which opens the connection and stream,
 * reports the device's rate and then waits for a stop or the stream's end. VoiceOut::play converts
 * a clip to each output's rate and appends it to that output's queue, which the stream's callback
 * drains through SampleQueue::render. The queue, the stop flag and the end reason are shared
 * pointers held by both the owner and the thread. The first output decides whether a clip is
 * refused; the optional second one just plays along.
 */
#include "live/voice_out.h"

#include <cmath>
#include <cstring>
#include <future>
#include <thread>

#include "util/log.h"
#include "util/text.h"

namespace voice_out {

namespace {

constexpr auto kOpenLimit = std::chrono::seconds(20);
constexpr auto kStopPoll = std::chrono::milliseconds(50);

std::string id_of(const std::string& name) { return kIdPrefix + name; }

}  // namespace

// Splits at the first colon, so a server name may contain more of them. Sources are searched
// before sinks and win if both have the name; a list that can't be fetched is skipped, which ends
// in "not found".
Result<FoundDevice> device_by_id(pulse::Connection& host, const std::string& id) {
  auto colon = id.find(':');
  if (colon == std::string::npos) return Err("bad device id {}: missing host prefix", id);
  if (!util::equals_ignore_ascii_case(std::string_view(id).substr(0, colon), "pulseaudio"))
    return Err("bad device id {}: unknown audio host", id);
  std::string name = id.substr(colon + 1);
  if (auto sources = host.sources())
    for (auto& d : *sources)
      if (d.name == name) return FoundDevice{std::move(d), false};
  if (auto sinks = host.sinks())
    for (auto& d : *sinks)
      if (d.name == name) return FoundDevice{std::move(d), true};
  return Err("Audio device not found: {}", id);
}

util::Json to_json(const AudioDevices& d) {
  auto list = [](const std::vector<AudioDevice>& v) {
    util::Json a = util::Json::array();
    for (const auto& x : v) {
      util::Json j = util::Json::object();
      j["id"] = x.id;
      j["name"] = x.name;
      j["isDefault"] = x.is_default;
      a.push_back(std::move(j));
    }
    return a;
  };
  util::Json j = util::Json::object();
  j["inputs"] = list(d.inputs);
  j["outputs"] = list(d.outputs);
  j["virtualMicOutput"] = d.virtual_mic_output ? util::Json(*d.virtual_mic_output) : util::Json(nullptr);
  j["virtualMicName"] = d.virtual_mic_name ? util::Json(*d.virtual_mic_name) : util::Json(nullptr);
  return j;
}

Result<AudioDevices> list_devices() {
  auto c = TRY(pulse::Connection::open("Parlavo"));
  // An unknown default becomes an empty name rather than an error, so the devices are still
  // listed.
  auto def_source = c->default_source().value_or("");
  auto def_sink = c->default_sink().value_or("");
  AudioDevices out;
  for (auto& s : TRY(c->sources())) {
    if (s.is_monitor) continue;
    out.inputs.push_back({id_of(s.name), s.description, s.name == def_source});
  }
  for (auto& s : TRY(c->sinks())) {
    out.outputs.push_back({id_of(s.name), s.description, s.name == def_sink});
    if (!out.virtual_mic_output && s.name == kVirtualMicSink) {
      out.virtual_mic_output = id_of(s.name);
      out.virtual_mic_name = s.description;
    }
  }
  return out;
}

Result<std::string> setup_virtual_mic() {
  auto devices = TRY(list_devices());
  bool has_source = false;
  for (auto& d : devices.inputs) has_source |= d.id == id_of(kVirtualMicSource);
  auto c = TRY(pulse::Connection::open("Parlavo"));
  // Each half is created only if missing, so a repeated call loads nothing and a half-finished
  // setup is completed. The sink comes first because the source is remapped from its monitor.
  if (!devices.virtual_mic_output) {
    auto r = c->load_module("module-null-sink",
                            fmt::format("sink_name={} sink_properties=\"device.description='Parlavo Virtual Speaker'\"",
                                        kVirtualMicSink));
    if (!r) return Err("Could not create the virtual microphone: {}", r.error());
  }
  if (!has_source) {
    auto r = c->load_module("module-remap-source",
                            fmt::format("master={}.monitor source_name={} "
                                        "source_properties=\"device.description='Parlavo Virtual Microphone'\"",
                                        kVirtualMicSink, kVirtualMicSource));
    if (!r) return Err("Could not create the virtual microphone: {}", r.error());
  }
  util::log("voice-out", "virtual microphone ready: {}", kVirtualMicSource);
  // The sink's id is the answer, as that is where speech is played; other programs record from the
  // source.
  return id_of(kVirtualMicSink);
}

std::vector<float> decode_f32le(std::string_view bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t bits = 0;
    // Built from the last byte down, so the result doesn't depend on the host's byte order: 00 00
    // 80 3F becomes 0x3F800000, which is 1.0.
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<uint8_t>(bytes[i * 4 + static_cast<size_t>(b)]);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

std::vector<float> resample(std::span<const float> in, uint32_t rate, uint32_t out_rate) {
  if (in.empty() || rate == out_rate || rate == 0 || out_rate == 0) return {in.begin(), in.end()};
  double ratio = static_cast<double>(rate) / static_cast<double>(out_rate);
  // The length in integers: in × out_rate / rate, truncated, exactly.
  auto n = static_cast<size_t>(static_cast<uint64_t>(in.size()) * out_rate / rate);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    double p = static_cast<double>(i) * ratio;
    auto k = static_cast<size_t>(p);
    // The last input sample has no right neighbour and is held: 3 samples from 24000 to 48000 Hz
    // give 6, and the sixth, at position 2.5, equals the third.
    size_t k2 = std::min(k + 1, in.size() - 1);
    auto frac = static_cast<float>(p - static_cast<double>(k));
    out[i] = in[k] + (in[k2] - in[k]) * frac;
  }
  return out;
}

// Runs on the audio thread. The lock is tried once for the whole period; without it, or once the
// queue is empty, the remaining frames are zeros. Each mono sample is copied to every channel.
void SampleQueue::render(float* out, size_t frames, uint32_t channels) {
  std::unique_lock lk(m, std::try_to_lock);
  for (size_t f = 0; f < frames; ++f) {
    float v = 0.0f;
    if (lk.owns_lock() && !samples.empty()) {
      v = samples.front();
      samples.pop_front();
    }
    for (uint32_t c = 0; c < channels; ++c) out[f * channels + c] = v;
  }
}

// Sets the flag and then waits for the thread, which looks at it every 50 ms. A default-made,
// moved-from or already closed output has no thread to wait for, so repeated calls are harmless.
void Output::close() {
  if (stop) stop->store(true);
  thread.join();
}

Result<Output> open_output(const std::optional<std::string>& device, OnEnd on_end) {
  Output o;
  o.queue = std::make_shared<SampleQueue>();
  o.stop = std::make_shared<std::atomic<bool>>(false);
  o.ended = std::make_shared<pulse::Ended>();
  auto reply = std::make_shared<std::promise<Result<uint32_t>>>();
  auto replied = reply->get_future();
  // The thread captures the shared pointers and the reply by value, never the Output itself, which
  // is moved while the thread runs.
  auto th = live::JoinHandle::spawn(
      "voice-out",
      [device, queue = o.queue, stop = o.stop, ended = o.ended, on_end = std::move(on_end), reply] {
        auto opened = [&]() -> Result<std::pair<std::unique_ptr<pulse::Connection>, std::unique_ptr<pulse::PlaybackStream>>> {
          auto c = TRY(pulse::Connection::open("Parlavo"));
          pulse::Device dev;
          if (!device) {
            // The default sink is looked up for its channel count and rate; its name is not passed
            // to the stream.
            auto name = c->default_sink();
            if (!name || name->empty()) return Err("No default output device");
            dev = TRY(c->sink(*name));
          } else {
            auto found = TRY(device_by_id(*c, *device));
            // A source's id resolves too, but can't be played to, so it gets the same answer as a
            // missing device.
            if (!found.is_sink) return Err("Audio device not found: {}", *device);
            dev = std::move(found.device);
          }
          // The default output is left to the server, which moves it with the default.
          auto stream = TRY(c->play(
              device ? dev.name : std::string(), dev.config.channels, dev.config.rate,
              [queue](float* out, size_t frames, uint32_t ch) { queue->render(out, frames, ch); },
              [ended, id = device ? *device : kIdPrefix + dev.name](bool server_gone, std::string_view e) {
                util::log("voice-out", "stream ended: {}", e);
                // The stream's end is recorded here and acted on by the polling loop below, which
                // then closes the stream on its own thread.
                ended->set(server_gone ? pulse::server_lost(e) : pulse::device_removed(id), server_gone);
              }));
          util::log("voice-out", "playing to \"{}\" @ {} Hz", device ? *device : std::string("default"),
                    dev.config.rate);
          // Answered only after the stream is open, so the caller never gets a rate for an output
          // that failed to start.
          reply->set_value(dev.config.rate);
          return std::pair{std::move(c), std::move(stream)};
        }();
        if (!opened) {
          reply->set_value(std::unexpected(opened.error()));
          return;
        }
        while (!stop->load() && !ended->is_set()) std::this_thread::sleep_for(kStopPoll);
        // The stream is released before the connection it was opened on.
        opened->second.reset();
        opened->first.reset();
        if (auto why = ended->why()) {
          util::log("voice-out", "output ended: {}", *why);
          std::lock_guard lk(queue->m);
          queue->samples.clear();  // nothing will play them
        }
        // Called after the queue's lock is released, so the callback isn't run with it held. An
        // output that is merely told to stop has no reason set and stays quiet.
        if (auto why = ended->why(); why && on_end) on_end(*why);
      },
      0);
  if (!th) return std::unexpected(th.error());
  o.thread = std::move(*th);
  if (replied.wait_for(kOpenLimit) != std::future_status::ready) {
    o.stop->store(true);  // it ends by itself once it reaches its loop
    return Err(kOpenTimeout);
  }
  auto rate = replied.get();
  if (!rate) {
    // The thread has already sent its error and is returning, so this wait is short.
    o.thread.join();
    return std::unexpected(rate.error());
  }
  o.rate = *rate;
  return o;
}

Result<std::unique_ptr<VoiceOut>> VoiceOut::start(const std::optional<std::string>& device, bool monitor,
                                                   OnEnd on_end) {
  auto v = std::make_unique<VoiceOut>();
  v->outputs_.push_back(TRY(open_output(device, on_end)));
  // Monitoring adds the default output beside a named device. Without a name the first output is
  // the default already, and a second would play each clip twice.
  if (monitor && device) {
    auto second = open_output(std::nullopt, on_end);
    if (!second) return std::unexpected(second.error());  // v's destructor stops the first
    v->outputs_.push_back(std::move(*second));
  }
  return v;
}

// Refusals come before anything is queued, so a refused clip is not left playing on one output
// alone. After stop there are no outputs, and a clip is accepted without sound.
Status VoiceOut::play(std::span<const float> samples, uint32_t rate) {
  if (outputs_.empty()) return Ok();
  if (auto why = outputs_.front().ended->why()) return Err(*why);
  if (samples.empty()) return Ok();
  // Counted before the resampling, which a long clip at a low rate would
  // make many times larger.
  const double clip = static_cast<double>(samples.size()) / rate;
  // Separate from "busy", because waiting wouldn't help such a clip. A rate of 0 gives an infinite
  // length and is refused here too.
  if (clip > kMaxQueueSecs)
    return Err("a clip of {:.0f} s is longer than the {} s an output queues", clip, kMaxQueueSecs);
  {
    auto& first = outputs_.front();
    std::lock_guard lk(first.queue->m);
    // Queued samples are already at the output's rate, so that rate gives their length. With 50 s
    // queued, a 15 s clip is refused and a 10 s one fits.
    double queued = static_cast<double>(first.queue->samples.size()) / first.rate;
    if (queued + clip > kMaxQueueSecs) return Err("busy");
  }
  for (auto& o : outputs_) {
    // A monitor output that has ended is passed over, and the first one goes on playing.
    if (o.ended->is_set()) continue;
    auto clip = resample(samples, rate, o.rate);  // before the lock: the audio thread waits for an append only
    std::lock_guard lk(o.queue->m);
    o.queue->samples.insert(o.queue->samples.end(), clip.begin(), clip.end());
  }
  return Ok();
}

// Measures the first output's queue, the same one that decides "busy".
float VoiceOut::pending_secs() {
  if (outputs_.empty()) return 0;
  auto& o = outputs_.front();
  std::lock_guard lk(o.queue->m);
  return static_cast<float>(o.queue->samples.size()) / static_cast<float>(o.rate);
}

// Drops what is waiting but leaves the streams open; they play silence until the next clip.
void VoiceOut::clear() {
  for (auto& o : outputs_) {
    std::lock_guard lk(o.queue->m);
    o.queue->samples.clear();
  }
}

// Closes the outputs one after the other, waiting for each thread. The destructor calls it again,
// which finds an empty list.
void VoiceOut::stop() {
  for (auto& o : outputs_) o.close();
  outputs_.clear();
}

}  // namespace voice_out
