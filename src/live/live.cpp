/*
 * Turns a stream of audio chunks into transcript, level and status events. Worker::run drains the
 * channel into feed, which cuts the audio into frames; frame tracks loudness, decides where an
 * utterance begins and ends, and asks the recogniser for text. Interim and speculative texts go
 * out under next_id_ without advancing it, so the final text replaces them under the same id.
 * Translation work is pushed to the optional queue alongside. Worker's state has no lock of its
 * own, so run, feed and flush belong to one thread.
 */
#include "live/live.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "util/log.h"
#include "util/record.h"
#include "util/text.h"

namespace live {

namespace {

constexpr size_t kPrerollSamples = 4800;
constexpr size_t kPrerollLevels = 15;
constexpr size_t kMinVoiced = 5600;     // 0.35 s: shorter bursts are noise
constexpr size_t kMinRecognize = 4000;  // 0.25 s
constexpr size_t kSpecTail = 3200;      // trailing silence sent to the recogniser
constexpr size_t kLevelEvery = 1600;
constexpr uint64_t kWarnAt = 128000;    // 8 s
constexpr auto kPassWait = std::chrono::milliseconds(200);

std::optional<std::string> normalized_language(const std::optional<std::string>& l) {
  // The dereference below relies on this check being true for an absent language.
  if (asr::is_auto_language(l)) return std::nullopt;
  return std::string(util::trim(*l));
}

}  // namespace

namespace {
constexpr util::Field<TranscriptEvent> kTranscriptEventFields[] = {
    util::write_only<&TranscriptEvent::id>("id"),
    util::write_only<&TranscriptEvent::text>("text"),
    util::write_only<&TranscriptEvent::is_final>("isFinal"),
    util::write_only<&TranscriptEvent::start_ms>("startMs"),
    util::write_only<&TranscriptEvent::end_ms>("endMs"),
    util::write_only<&TranscriptEvent::language>("language"),
};
}  // namespace

util::Json to_json(const TranscriptEvent& e) { return util::write_record(e, kTranscriptEventFields); }

std::pair<std::string, util::Json> event_message(const std::string& prefix, const LiveEvent& e) {
  return std::visit(
      [&](const auto& v) -> std::pair<std::string, util::Json> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TranscriptEvent>) return {prefix + "-transcript", to_json(v)};
        else if constexpr (std::is_same_v<T, live_translate::TranslationEvent>)
          return {prefix + "-translation", to_json(v)};
        else if constexpr (std::is_same_v<T, voice_speaker::SpeechEvent>)
          return {prefix + "-tts", to_json(v)};
        else if constexpr (std::is_same_v<T, LevelEvent>) {
          util::Json j = util::Json::object();
          j["rms"] = v.rms;
          return {prefix + "-level", j};
        } else {
          // Last branch of the visit: an event type added to the variant without its own branch
          // lands here and must have message and state to compile.
          util::Json j = util::Json::object();
          j["message"] = v.message ? util::Json(*v.message) : util::Json(nullptr);
          j["state"] = v.state;
          return {prefix + "-status", j};
        }
      },
      e);
}

Sink ui_sink(const host::AppHandle& app, const std::string& prefix) {
  // Captures app and prefix by value because the sink outlives this call.
  return std::make_shared<const std::function<void(const LiveEvent&)>>([app, prefix](const LiveEvent& e) {
    auto [name, payload] = event_message(prefix, e);
    (void)app.emit(name, payload);  // a failed emission is ignored
  });
}

const Tuning& tuning_for(const std::string& prefix) { return prefix == "voice" ? kVoiceTuning : kLiveTuning; }

Recognize slot_recognizer(util::Slot<asr::AsrEngine> slot, std::shared_ptr<std::atomic<bool>> cancel) {
  return [slot, cancel](std::span<const float> samples, const std::optional<std::string>& lang,
                        std::span<const uint32_t> prefix) -> Result<asr::AsrOutput> {
    // The slot stays locked through the whole transcription, and is checked on each call because
    // the model can be unloaded during a session.
    auto g = TRY(slot.lock());
    if (g.empty()) return Err("Qwen3-ASR model was unloaded");
    return g->transcribe(samples, lang, prefix, cancel);
  };
}

// ---- worker ----

Worker::Worker(WorkerParts parts) : p_(std::move(parts)) { p_.language = normalized_language(p_.language); }

std::optional<std::string> Worker::current_language() const { return p_.language ? p_.language : detected_; }

TranscriptEvent Worker::transcript(std::string text, size_t end, bool final, uint64_t id) const {
  // Sixteen samples make a millisecond: an utterance starting at sample 48000 with end 16000 spans
  // 3000 to 4000 ms. The end is a length within the utterance, not a stream position.
  uint64_t start_ms = utt_start_ / 16;
  return {id, std::move(text), final, start_ms, start_ms + end / 16, current_language()};
}

Status Worker::feed(std::span<const float> samples, bool muted) {
  // Muted audio becomes zeros instead of being dropped, so timestamps keep advancing and the
  // silence can end an utterance.
  if (muted) input_.insert(input_.end(), samples.size(), 0.0f);
  else input_.insert(input_.end(), samples.begin(), samples.end());
  size_t whole = input_.size() / kFrame * kFrame;
  for (size_t off = 0; off < whole; off += kFrame) TRY_STATUS(frame({input_.data() + off, kFrame}));
  // The remainder shorter than a frame waits for the next call.
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(whole));

  bool held = p_.tuning.yield_to_mlx && p_.mlx_lock && MLX_TRANSLATIONS_PENDING.load() != 0;
  // At most one interim pass per call, after all frames are in, so a backlog costs one
  // recognition. It is skipped while a speculative text stands, since that already covers the
  // speech, and while pending translations are to have the shared lock first.
  if (in_speech_ && !utt_.empty() && !spec_ && !held &&
      static_cast<float>(utt_.size() - len_at_interim_) >= p_.tuning.interim_every_s * kRate) {
    len_at_interim_ = utt_.size();
    TRY_STATUS(transcribe(false, utt_.size()));
  }
  return Ok();
}

Status Worker::frame(std::span<const float> f) {
  float sum = 0, amp = 0;
  for (float s : f) {
    sum += s * s;
    amp = std::max(amp, std::abs(s));
  }
  float rms = std::sqrt(sum / static_cast<float>(kFrame));
  total_ += kFrame;

  level_peak_ = std::max(level_peak_, rms);
  since_level_ += kFrame;
  if (since_level_ >= kLevelEvery) {
    // Maps -60..0 dB to 0..1 using the loudest frame since the last event: an RMS of 0.1 is -20 dB
    // and shows as about 0.67. The lower bound keeps log10 away from zero.
    float db = 20.0f * std::log10(std::max(level_peak_, 0.000001f));
    send(LevelEvent{std::clamp((db + 60.0f) / 60.0f, 0.0f, 1.0f)});
    level_peak_ = 0;
    since_level_ = 0;
  }

  peak_amp_ = std::max(peak_amp_, amp);
  if (!warned_ && total_ >= kWarnAt) {
    warned_ = true;
    if (peak_amp_ == 0.0f) send(StatusEvent{"running", std::string(kNoAudioWarning)});
  }

  // The noise floor drops quickly and rises slowly, so speech barely lifts it. Speech must exceed
  // three times the floor and at least 0.008; at a floor of 0.01 the threshold is 0.03.
  float a = rms < floor_ ? 0.2f : 0.002f;
  floor_ = std::clamp(floor_ * (1 - a) + rms * a, 0.0005f, 0.05f);
  bool voiced = rms > std::max(3 * floor_, 0.008f);

  if (!in_speech_) {
    preroll_.insert(preroll_.end(), f.begin(), f.end());
    preroll_levels_.push_back(rms);
    // Samples and levels are trimmed together because cut_utterance maps a level index back to a
    // sample position.
    if (preroll_.size() > kPrerollSamples) {
      preroll_.erase(preroll_.begin(), preroll_.end() - kPrerollSamples);
      if (preroll_levels_.size() > kPrerollLevels)
        preroll_levels_.erase(preroll_levels_.begin(), preroll_levels_.end() - kPrerollLevels);
    }
    if (!voiced) return Ok();
    // The utterance starts with the buffered audio before the first voiced frame, so a soft onset
    // isn't clipped; total_ already includes this frame.
    utt_start_ = total_ - preroll_.size();
    utt_ = std::exchange(preroll_, {});
    utt_levels_ = std::exchange(preroll_levels_, {});
    silence_ = 0;
    len_at_interim_ = 0;
    voiced_ = kFrame;
    in_speech_ = true;
    return Ok();
  }

  utt_.insert(utt_.end(), f.begin(), f.end());
  utt_levels_.push_back(rms);
  if (voiced) {
    voiced_ += kFrame;
    // Speech resumed after the pause, so the speculative text no longer covers the utterance.
    if (silence_ >= kFrame && spec_) drop_spec();
    silence_ = 0;
  } else {
    silence_ += kFrame;
    // Rounded down to whole frames, because silence_ grows a frame at a time and the equality test
    // below must hit it exactly, once per pause.
    size_t pause = static_cast<size_t>(p_.tuning.spec_pause_s * kRate / kFrame) * kFrame;
    if (p_.tuning.speculative && silence_ == pause && voiced_ >= kMinVoiced) {
      // Keeps at most 3200 samples of the trailing silence: 32000 samples ending in 8000 silent
      // ones give an end of 27200.
      size_t end = std::max<size_t>(utt_.size() - std::min<size_t>(silence_ - std::min<size_t>(silence_, kSpecTail), utt_.size()), 1);
      if (end >= kMinRecognize && (!spec_ || spec_->end != end)) {
        auto out = TRY(recognize("spec", end));
        if (!out.text.empty()) {
          send(transcript(out.text, end, false, next_id_));
          if (p_.queue) p_.queue->push({out.text, current_language(), next_id_, true, false});
          spec_ = Spec{std::move(out.text), end, current_language()};
        }
      }
    }
  }

  float seconds = static_cast<float>(utt_.size()) / kRate;
  float required = p_.tuning.end_silence_s;
  // With adaptive ending the required silence depends on length: the base value under 3 s, the mid
  // value from 3 s, the long value from 6 s.
  if (p_.tuning.adaptive_end && seconds >= 3 && seconds < 6) required = p_.tuning.end_silence_mid_s;
  else if (p_.tuning.adaptive_end && seconds >= 6) required = p_.tuning.end_silence_long_s;
  if (required * static_cast<float>(kRate) <= static_cast<float>(silence_)) return end_utterance();
  if (seconds >= p_.tuning.max_utterance_s) return cut_utterance();
  return Ok();
}

// The queued translation is found by next_id_, which is still the speculative text's id because
// only a final advances it.
void Worker::drop_spec() {
  if (!spec_) return;
  spec_.reset();
  if (p_.queue) p_.queue->cancel(next_id_);
}

// Promotes the speculative text to final without recognising again. The caller must have checked
// that spec_ is set.
Status Worker::finalize_spec() {
  auto s = std::move(*spec_);
  spec_.reset();
  uint64_t id = next_id_++;
  send(transcript(s.text, s.end, true, id));
  if (p_.queue) p_.queue->push({s.text, current_language(), id, false, false});
  return Ok();
}

// Clears what belongs to one utterance. The noise floor, detected language, id counter and
// unframed input carry over to the next.
void Worker::reset_utterance() {
  spec_.reset();
  queued_sentences_.clear();
  utt_.clear();
  utt_levels_.clear();
  preroll_.clear();
  preroll_levels_.clear();
  in_speech_ = false;
  silence_ = 0;
  len_at_interim_ = 0;
  voiced_ = 0;
  last_interim_tokens_.clear();
  forced_prefix_.clear();
}

// Ends the utterance at a pause. Too little voiced audio is discarded without a final. The status
// is kept until after the reset, so a failed recognition still leaves clean state.
Status Worker::end_utterance() {
  Status st = Ok();
  if (voiced_ >= kMinVoiced) {
    if (spec_) st = finalize_spec();
    else {
      size_t tail = silence_ > kSpecTail ? silence_ - kSpecTail : 0;
      st = transcribe(true, std::max<size_t>(utt_.size() > tail ? utt_.size() - tail : 0, 1));
    }
  } else {
    drop_spec();
  }
  reset_utterance();
  return st;
}

// Splits an utterance that reached the length limit while speech goes on. The audio after the cut
// stays in utt_ as the start of the next one, and in_speech_ remains true.
Status Worker::cut_utterance() {
  size_t cut = utt_.size();
  size_t n = utt_levels_.size();
  if (p_.tuning.cut_at_quietest) {
    size_t lo = n > 100 ? n - 100 : 0;
    size_t hi = n > 10 ? n - 10 : 0;
    // Looks for the quietest five-frame stretch between 100 and 10 frames from the end. With 500
    // levels the search covers 400 to 490, and a best start of 450 cuts after 452 frames, inside
    // the quiet stretch. With 15 levels or fewer the whole utterance is cut.
    if (hi > lo + 5) {
      size_t best = lo;
      float best_sum = 0;
      for (size_t s = lo; s + 5 <= hi; ++s) {
        float sum = 0;
        for (size_t k = 0; k < 5; ++k) sum += utt_levels_[s + k];
        if (s == lo || sum < best_sum) {
          best_sum = sum;
          best = s;
        }
      }
      cut = std::min(utt_.size(), (best + 2) * kFrame);
    }
  }
  // The speculative text is usable only if it covers exactly the audio being cut off.
  if (spec_ && spec_->end == cut) TRY_STATUS(finalize_spec());
  else {
    drop_spec();
    TRY_STATUS(transcribe(true, cut));
  }
  utt_.erase(utt_.begin(), utt_.begin() + static_cast<std::ptrdiff_t>(cut));
  utt_levels_.erase(utt_levels_.begin(), utt_levels_.begin() + static_cast<std::ptrdiff_t>(std::min(n, cut / kFrame)));
  utt_start_ += cut;
  last_interim_tokens_.clear();
  forced_prefix_.clear();
  silence_ = 0;
  len_at_interim_ = 0;
  // The remainder counts as voiced, since it was taken from ongoing speech.
  voiced_ = std::max<size_t>(utt_.size(), kFrame);
  return Ok();
}

Status Worker::transcribe(bool final, size_t end) {
  end = std::min(end, utt_.size());
  if (end < kMinRecognize) {
    // Audio too short to recognise still uses up its id, though no event is sent.
    if (final) ++next_id_;
    return Ok();
  }
  auto out = TRY(recognize(final ? "final" : "interim", end));
  if (final) {
    uint64_t id = next_id_++;
    // An empty final is still sent, so it can replace an interim under the same id, but isn't
    // queued for translation.
    send(transcript(out.text, end, true, id));
    if (!out.text.empty() && p_.queue) p_.queue->push({out.text, current_language(), id, false, false});
    return Ok();
  }
  if (out.text.empty()) return Ok();
  send(transcript(out.text, end, false, next_id_));
  if (p_.queue) {
    auto sentences = live_translate::split_sentences(out.text);
    // The last sentence may still change, so only those before it are queued, each once thanks to
    // the set. Three sentences queue the first two.
    for (size_t i = 0; i + 1 < sentences.size(); ++i)
      if (queued_sentences_.insert(sentences[i]).second)
        p_.queue->push({sentences[i], current_language(), 0, false, true});
    p_.queue->hint(out.text, current_language());
  }
  return Ok();
}

Result<asr::AsrOutput> Worker::recognize(std::string_view tag, size_t end) {
  bool counted = tag != "interim";
  // Final and speculative passes announce themselves while waiting for the shared lock; interim
  // passes don't. The lock is then held until this method returns.
  if (counted) ASR_WAITING.fetch_add(1);
  std::unique_lock<std::mutex> mlx;
  if (p_.mlx_lock) mlx = std::unique_lock(*p_.mlx_lock);
  if (counted) ASR_WAITING.fetch_sub(1);

  end = std::min(end, utt_.size());
  auto t0 = std::chrono::steady_clock::now();
  auto out = TRY(p_.recognize({utt_.data(), end}, p_.language, forced_prefix_));
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  util::log("live", "{} {:.1f}s audio in {:.0f} ms", tag, static_cast<double>(end) / kRate, ms);
  // A pass that reports no language keeps the earlier detection.
  if (out.language) detected_ = out.language;
  if (tag == "interim" && p_.tuning.prefix_reuse) {
    size_t k = 0;
    while (k < last_interim_tokens_.size() && k < out.tokens.size() && last_interim_tokens_[k] == out.tokens[k]) ++k;
    // Tokens on which two successive interims agree, less the last three, become the forced
    // prefix: ten in common fix seven. The prefix only grows until the utterance is cut or reset.
    size_t keep = k > 3 ? k - 3 : 0;
    if (keep > forced_prefix_.size()) forced_prefix_.assign(out.tokens.begin(), out.tokens.begin() + keep);
    last_interim_tokens_ = out.tokens;
  }
  return out;
}

// Finishes a pending utterance when the stream ends, as end_utterance does at a pause.
Status Worker::flush() {
  if (voiced_ < kMinVoiced) return Ok();
  Status st = Ok();
  if (spec_) st = finalize_spec();
  else {
    size_t tail = silence_ > kSpecTail ? silence_ - kSpecTail : 0;
    st = transcribe(true, std::max<size_t>(utt_.size() > tail ? utt_.size() - tail : 0, 1));
  }
  reset_utterance();
  return st;
}

Status Worker::run(loopback::ChunkChannel& rx, const std::atomic<bool>& stop) {
  std::vector<float> pass;
  for (;;) {
    loopback::Chunk chunk;
    auto r = rx.recv_for(chunk, kPassWait);
    if (r != loopback::ChunkChannel::Recv::Value) {
      // The stop flag is read only when a wait brings no chunk, so buffered audio is handled
      // first.
      if (r == loopback::ChunkChannel::Recv::Closed || stop.load()) return flush();
      continue;
    }
    // Read once per pass, so it applies to every chunk drained below.
    bool muted = p_.muted && p_.muted();
    pass = std::move(chunk);
    while (auto more = rx.try_recv()) pass.insert(pass.end(), more->begin(), more->end());
    TRY_STATUS(feed(pass, muted));
  }
}

}  // namespace live
