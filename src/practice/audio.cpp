/*
 * Speaks sentences and keeps the results for replays and pace checks. A request goes through
 * synth, which looks in a process-wide clip cache first; on a miss it cleans the text, calls the
 * engine, measures how long the voice is heard and stores both that length and the clip. The clips
 * and the measured lengths have separate mutexes, and neither is held while the engine speaks.
 * clip_bytes then packs a clip for sending.
 */
#include "practice/audio.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "practice/text.h"
#include "speech/tts/supertonic_tts.h"
#include "util/text.h"

namespace practice {

namespace {

constexpr size_t kClips = 32;
constexpr std::array<std::string_view, 10> kVoices{"F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"};

struct ClipCache {
  std::mutex m;
  std::deque<Clip> clips;  // oldest first
};
ClipCache& audio_cache() {
  static ClipCache c;
  return c;
}

struct Natural {
  std::mutex m;
  std::unordered_map<std::string, float> secs;
};
Natural& natural() {
  static Natural n;
  return n;
}

}  // namespace

std::string tts_text(std::string_view text) {
  std::u32string s = util::decode_utf8(text);
  for (auto& c : s) {
    if (c == 0x2018 || c == 0x2019) c = '\'';
    else if (c == 0x201C || c == 0x201D) c = '"';
  }
  size_t b = 0, e = s.size();
  while (b < e && util::is_space(s[b])) ++b;
  while (e > b && util::is_space(s[e - 1])) --e;
  return util::encode_utf8(std::u32string_view(s).substr(b, e - b));
}

// The frame size must be above zero, or the loop would not advance. With 2500 samples and a frame
// of 1000 the last value covers 500 samples and is divided by 500, so a short tail is not made to
// look quieter.
std::vector<float> frame_rms(const std::vector<float>& samples, size_t frame) {
  std::vector<float> rms;
  for (size_t at = 0; at < samples.size(); at += frame) {
    size_t n = std::min(frame, samples.size() - at);
    double sum = 0;
    for (size_t i = at; i < at + n; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    rms.push_back(static_cast<float>(std::sqrt(sum / static_cast<double>(n))));
  }
  return rms;
}

float voiced_secs(const std::vector<float>& samples, uint32_t rate) {
  if (samples.empty() || rate == 0) return 0;
  // At 24000 Hz a frame is 480 samples; the lower bound of 1 keeps rates below 50 from giving an
  // empty frame.
  const size_t frame = std::max<size_t>(rate / 50, 1);
  const std::vector<float> rms = frame_rms(samples, frame);
  // Loud means above 12% of the loudest frame, with a floor of 0.006 so that a nearly silent clip
  // does not count its own noise as voice.
  const float threshold = std::max(0.12f * *std::max_element(rms.begin(), rms.end()), 0.006f);
  auto first = std::find_if(rms.begin(), rms.end(), [&](float v) { return v > threshold; });
  if (first == rms.end()) return 0;
  auto last = std::find_if(rms.rbegin(), rms.rend(), [&](float v) { return v > threshold; });
  // Both ends are included: loud frames from index 3 to index 10 give 11 - 3 = 8 frames. Pauses
  // between them count too.
  size_t frames = static_cast<size_t>((rms.rend() - last) - (first - rms.begin()));
  return static_cast<float>(frame * frames) / static_cast<float>(rate);
}

std::optional<float> natural_secs(const std::string& key) {
  Natural& n = natural();
  std::lock_guard lk(n.m);
  if (auto it = n.secs.find(key); it != n.secs.end()) return it->second;
  return std::nullopt;
}

Result<Clip> synth(const Speak& speak, uint32_t rate, std::string_view text, std::string_view voice, bool slow) {
  const std::string key = fmt::format("{}|{}|{}", voice, slow ? "true" : "false", text);
  ClipCache& cache = audio_cache();
  {
    std::lock_guard lk(cache.m);
    for (const auto& c : cache.clips)
      if (c.key == key) return c;
  }
  const std::string_view use_voice =
      std::find(kVoices.begin(), kVoices.end(), voice) != kVoices.end() ? voice : std::string_view("F1");
  const float speed = slow ? 0.8f : 1.0f;
  auto samples = speak(tts_text(text), use_voice, speed);
  if (!samples) return std::unexpected(std::move(samples.error()));
  // Scales the length back to normal speed: 5 seconds heard at 0.8 is stored as 4.
  const float secs = speed * voiced_secs(*samples, rate);
  {
    Natural& n = natural();
    std::lock_guard lk(n.m);
    n.secs[text::key(text)] = secs;
  }
  Clip clip{key, std::make_shared<const std::vector<float>>(std::move(*samples)), rate};
  std::lock_guard lk(cache.m);
  // A cache hit does not move a clip, so the oldest made is dropped, not the least recently
  // played.
  cache.clips.push_back(clip);
  while (cache.clips.size() > kClips) cache.clips.pop_front();
  return clip;
}

Result<Clip> synth(supertonic_tts::SupertonicTts& engine, std::string_view text, std::string_view voice, bool slow) {
  Speak speak = [&engine](std::string_view t, std::string_view v, float speed) -> Result<std::vector<float>> {
    auto r = engine.synthesize_with(t, v, "en", 8, 7, [speed](float) { return speed; });
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(r->first);
  };
  return synth(speak, engine.sample_rate(), text, voice, slow);
}

std::string clip_bytes(const Clip& clip) {
  static_assert(std::endian::native == std::endian::little, "the answer is little-endian, as this machine");
  std::string out(4 + 4 * clip.samples->size(), '\0');
  std::memcpy(out.data(), &clip.rate, 4);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!clip.samples->empty()) std::memcpy(out.data() + 4, clip.samples->data(), 4 * clip.samples->size());
  return out;
}

}  // namespace practice
