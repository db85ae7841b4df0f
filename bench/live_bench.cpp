// Live captions' own cost on 10 minutes of 48 kHz stereo speech, with a
// recogniser that answers at once: CPU share of one core for the capture
// conversion alone and with the segmenter (alternating rounds, medians),
// and the time from the frame that ends an utterance to its final
// transcript event through the capture channel and the worker thread, and
// on to a /events reader of the real command bridge on loopback.
#include "measure.h"
#include "test_support.h"
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "host/bridge.h"
#include "live/live.h"
#include "speech/tts/wav.h"

namespace {

using bench::median;

constexpr size_t kPeriod = 960;  // 20 ms of 48 kHz frames, the capture's fragment

double thread_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
using Clock = std::chrono::steady_clock;
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Recogniser {
  double busy_ms = 0;  // time inside the recogniser, left out of the pipeline's share
  live::Recognize fn() {
    return [this](std::span<const float> s, const std::optional<std::string>&,
                  std::span<const uint32_t>) -> Result<asr::AsrOutput> {
      auto t0 = Clock::now();
      asr::AsrOutput out{"good morning everyone", "English", {1, 2, 3, 4}};
      busy_ms += ms(Clock::now() - t0);
      (void)s;
      return out;
    };
  }
};

live::Sink counting_sink(size_t& finals) {
  return std::make_shared<const std::function<void(const live::LiveEvent&)>>([&finals](const live::LiveEvent& e) {
    if (auto* t = std::get_if<live::TranscriptEvent>(&e); t && t->is_final) ++finals;
  });
}

// CPU seconds (recogniser time left out) for one pass over the audio.
double run_round(const wav::Audio& a, bool segment, size_t& finals) {
  Recogniser rec;
  loopback::Converter conv(a.channels, a.sample_rate);
  live::WorkerParts p;
  p.sink = counting_sink(finals);
  p.recognize = rec.fn();
  p.language = "English";
  live::Worker w(std::move(p));
  size_t step = kPeriod * a.channels;
  double t0 = thread_cpu_s();
  for (size_t off = 0; off + step <= a.samples.size(); off += step) {
    auto out = conv.push_f32({a.samples.data() + off, step});
    if (segment) (void)w.feed(out);
  }
  if (segment) (void)w.flush();
  return thread_cpu_s() - t0 - rec.busy_ms / 1000.0;
}


}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: live_bench <48 kHz stereo wav>\n");
    return 2;
  }
  auto a = wav::read(argv[1]);
  if (!a) {
    std::fprintf(stderr, "%s\n", a.error().c_str());
    return 1;
  }
  double audio_s = static_cast<double>(a->samples.size() / a->channels) / a->sample_rate;
  std::printf("audio: %.1f s, %u ch @ %u Hz\n", audio_s, a->channels, a->sample_rate);

  std::vector<double> conv_only, with_seg;
  size_t finals = 0;
  for (int round = 0; round < 5; ++round) {
    size_t f = 0;
    conv_only.push_back(run_round(*a, false, f));
    finals = 0;
    with_seg.push_back(run_round(*a, true, finals));
  }
  double c = median(conv_only), s = median(with_seg);
  std::printf("conversion alone:         %.3f s CPU, %.3f %% of one core\n", c, 100 * c / audio_s);
  std::printf("conversion + segmenter:   %.3f s CPU, %.3f %% of one core (%zu finals)\n", s, 100 * s / audio_s,
              finals);

  // Threaded: the producer converts and sends each period as the capture
  // callback would (paced at 20x real time so the worker keeps up); the
  // sink stamps each final against the send time of the frame that ended it.
  size_t periods = a->samples.size() / (kPeriod * a->channels);
  std::vector<Clock::time_point> sent(periods);
  std::vector<double> lat;
  Recogniser rec;
  std::mutex m;
  live::Worker* wp = nullptr;
  double rec_before = 0;
  live::WorkerParts p;
  p.recognize = [&rec](std::span<const float> smp, const std::optional<std::string>& l, std::span<const uint32_t> pre) {
    return rec.fn()(smp, l, pre);
  };
  p.language = "English";
  // The windows see a final as the application emits it: through the bridge
  // to a /events reader, which stamps its arrival.
  TempDir scratch;
  host::AppHandle app;
  host::Bridge bridge(app, [](host::InvokeRequest, host::Responder&) { return false; });
  const std::string bridge_file = (scratch.path / "bridge.json").string();
  if (auto st = bridge.start(bridge_file); !st) return std::fprintf(stderr, "%s\n", st.error().c_str()), 1;
  const auto info = *host::read_bridge_info(bridge_file);
  std::vector<std::pair<Clock::time_point, double>> origin;  // per final: end frame sent, recogniser ms
  std::vector<double> bridged;
  std::atomic<bool> subscribed{false};
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", info.port);
    c.set_bearer_token_auth(info.token);
    c.set_tcp_nodelay(true);
    c.set_read_timeout(600, 0);
    std::string buf;
    c.Get("/events?window=main", [&](const char* data, size_t len) {
      auto now = Clock::now();
      buf.append(data, len);
      for (size_t at; (at = buf.find("\n\n")) != std::string::npos; buf.erase(0, at + 2)) {
        std::string ev = buf.substr(0, at);
        if (ev.find("event: bench-ready") != std::string::npos) subscribed = true;
        auto k = ev.find("\"seq\":");
        if (ev.find("event: live-transcript") == std::string::npos || k == std::string::npos) continue;
        size_t seq = std::strtoul(ev.c_str() + k + 6, nullptr, 10);
        std::lock_guard lk(m);
        if (seq < origin.size()) bridged.push_back(ms(now - origin[seq].first) - origin[seq].second);
      }
      return true;
    });
  });
  while (!subscribed) {
    (void)app.emit("bench-ready", nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  p.sink = std::make_shared<const std::function<void(const live::LiveEvent&)>>([&](const live::LiveEvent& e) {
    auto* t = std::get_if<live::TranscriptEvent>(&e);
    if (!t || !t->is_final) return;
    auto now = Clock::now();
    size_t frame = wp->samples_processed() / live::kFrame - 1;
    size_t seq;
    {
      std::lock_guard lk(m);
      if (frame >= periods) return;
      const double busy = rec.busy_ms - rec_before;
      lat.push_back(ms(now - sent[frame]) - busy);
      rec_before = rec.busy_ms;
      seq = origin.size();
      origin.emplace_back(sent[frame], busy);
    }
    (void)app.emit("live-transcript", util::Json{{"seq", seq}, {"text", t->text}, {"isFinal", true}});
  });
  live::Worker w(std::move(p));
  wp = &w;
  loopback::ChunkChannel ch;
  std::atomic<bool> stop{false};
  std::thread worker([&] { (void)w.run(ch, stop); });
  {
    auto tx = ch.sender();
    loopback::Converter conv(a->channels, a->sample_rate);
    auto start = Clock::now();
    for (size_t i = 0; i < periods; ++i) {
      auto out = conv.push_f32({a->samples.data() + i * kPeriod * a->channels, kPeriod * a->channels});
      sent[i] = Clock::now();
      tx.send(loopback::Chunk(out.begin(), out.end()));
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * (i + 1)));
    }
  }
  worker.join();
  for (int i = 0; i < 200; ++i) {  // the last events' way through the bridge
    {
      std::lock_guard lk(m);
      if (bridged.size() >= origin.size()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto report = [](const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (!v.empty())
      std::printf("%s: median %.3f ms, p95 %.3f ms, max %.3f ms over %zu utterances\n", what, v[v.size() / 2],
                  v[v.size() * 95 / 100], v.back(), v.size());
  };
  std::lock_guard lk(m);
  report("end frame -> final event", lat);
  report("end frame -> final event read through the bridge", bridged);
  std::fflush(stdout);
  std::error_code ec;
  std::filesystem::remove_all(scratch.path, ec);  // no destructor runs past _Exit
  std::_Exit(0);  // the reader's stream ends with the process
}
