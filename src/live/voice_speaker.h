// The voice speaker of Speak & Translate: a tap on the session's sink that
// queues final translations (and the first clause of provisional ones, to
// synthesise ahead), and the "voice-speaker" thread that speaks them clause
// by clause through the player.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live/echo_guard.h"
#include "live/live.h"
#include "live/speech_event.h"
#include "live/thread.h"
#include "util/result.h"
#include "util/slot.h"

namespace supertonic_tts { class SupertonicTts; }

namespace voice_speaker {

// Plays mono samples at a rate; shared, callable from any thread.
using Play = std::shared_ptr<const std::function<void(std::span<const float>, uint32_t)>>;
// One clause's synthesis: samples and their rate, or the engine's error.
using Synthesize = std::function<Result<std::pair<std::vector<float>, uint32_t>>(const std::string& clause,
                                                                                 uint32_t seed)>;

struct SpeakerSpec {
  std::string voice;
  std::string lang;
  util::Slot<supertonic_tts::SupertonicTts> tts;
  Play play;
  float speed = 1.0f;
  uint32_t steps = 5;
  Synthesize synthesize;  // none: the tts slot's engine
};

// Over the Supertonic slot: "Supertonic TTS is not loaded" once emptied.
Synthesize slot_synthesizer(const SpeakerSpec& spec);

struct Job {
  std::string text;
  std::chrono::steady_clock::time_point queued_at;
  uint64_t id = 0;
  bool presynth = false;
};

class JobQueue {
 public:
  void push(Job job);
  // The first speaking job, else the newest presynthesis job (the others
  // dropped); none once closed and empty. Waits while there is nothing.
  std::optional<Job> take();
  bool speaking_waits();
  void close();

 private:
  std::mutex m_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool closed_ = false;
};

// The producer's handle; releasing it closes the queue.
class SpeakerTx {
 public:
  explicit SpeakerTx(std::shared_ptr<JobQueue> q) : q_(std::move(q)) {}
  ~SpeakerTx() { q_->close(); }
  JobQueue& queue() { return *q_; }

 private:
  std::shared_ptr<JobQueue> q_;
};

// Starts "voice-speaker"; its events go to the untapped sink.
Result<std::pair<std::shared_ptr<SpeakerTx>, live::JoinHandle>> spawn(SpeakerSpec spec, live::Sink sink);
// The sink everything else of the session uses: it queues speech, then
// passes every event on.
live::Sink tap(live::Sink sink, std::shared_ptr<SpeakerTx> tx, echo_guard::EchoGuard& guard = echo_guard::ECHO);

std::vector<std::string> clauses(std::string_view text);

}  // namespace voice_speaker
