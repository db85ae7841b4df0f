// Synthetic audio, a scripted recogniser and an event recorder for the live
// pipeline's tests.
#pragma once

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "live/live.h"
#include "speech/asr/qwen3_asr_remote.h"

namespace live_test {

// One 20 ms frame: a 440 Hz tone of the given amplitude, or silence.
inline std::vector<float> tone(float amp, size_t samples = live::kFrame, size_t phase = 0) {
  std::vector<float> f(samples);
  for (size_t i = 0; i < samples; ++i)
    f[i] = amp * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i + phase) / 16000.0f);
  return f;
}
inline std::vector<float> silence(size_t samples = live::kFrame) { return std::vector<float>(samples, 0.0f); }

struct Events {
  std::mutex m;
  std::vector<live::LiveEvent> all;

  live::Sink sink() {
    return std::make_shared<const std::function<void(const live::LiveEvent&)>>([this](const live::LiveEvent& e) {
      std::lock_guard lk(m);
      all.push_back(e);
    });
  }
  template <class T>
  std::vector<T> of() {
    std::lock_guard lk(m);
    std::vector<T> out;
    for (auto& e : all)
      if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
    return out;
  }
  std::vector<live::TranscriptEvent> finals() {
    std::vector<live::TranscriptEvent> out;
    for (auto& t : of<live::TranscriptEvent>())
      if (t.is_final) out.push_back(t);
    return out;
  }
};

// Translation events as the queue's thread sends them.
struct Translations {
  std::mutex m;
  std::vector<live_translate::TranslationEvent> all;
  live_translate::EventSink sink() {
    return [this](live_translate::TranslationEvent e) {
      std::lock_guard lk(m);
      all.push_back(std::move(e));
    };
  }
  std::vector<live_translate::TranslationEvent> snapshot() {
    std::lock_guard lk(m);
    return all;
  }
  // The last event of each job (partial ones left out).
  std::vector<live_translate::TranslationEvent> finished() {
    std::vector<live_translate::TranslationEvent> out;
    for (auto& e : snapshot())
      if (!e.partial) out.push_back(e);
    return out;
  }
};

// Answers every call at once with the next scripted text (the last one
// repeats) and records the audio length of each call.
struct Script {
  std::mutex m;
  std::vector<std::string> texts{"hello world"};
  std::optional<std::string> language = "English";
  std::vector<size_t> calls;
  std::optional<std::string> fail;  // every call fails with this

  live::Recognize fn() {
    return [this](std::span<const float> s, const std::optional<std::string>&,
                  std::span<const uint32_t>) -> Result<asr::AsrOutput> {
      std::lock_guard lk(m);
      if (fail) return Err(*fail);
      size_t i = std::min(calls.size(), texts.size() - 1);
      calls.push_back(s.size());
      return asr::AsrOutput{texts[i], language, {1, 2, 3}};
    };
  }
  size_t count() {
    std::lock_guard lk(m);
    return calls.size();
  }
};

// A recogniser slot holding the remote engine of a loopback server.
inline util::Slot<asr::AsrEngine> remote_asr_slot(int port) {
  qwen3_asr_remote::RemoteAsrConfig cfg;
  cfg.url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  auto r = qwen3_asr_remote::RemoteAsr::connect(cfg);
  util::Slot<asr::AsrEngine> s;
  if (r) s.lock()->put(std::make_shared<asr::AsrEngine>(std::make_shared<qwen3_asr_remote::RemoteAsr>(std::move(*r))));
  return s;
}

}  // namespace live_test
