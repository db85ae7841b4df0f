// The one signal form of every speech path: mono 32-bit float at 16 kHz.
// Decoding any audio or video file to it, the 16-bit WAV image a 16 kHz
// signal travels in, the language-name table, and the log-mel front end of
// the on-device recognisers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace audio_io {

inline constexpr uint32_t kSampleRate = 16000;

// Source rates and channel counts real recordings have (telephone speech to
// the fastest studio converters; what FFmpeg's own resampler takes). A
// track outside them is refused by name: a header claiming 1 Hz would
// otherwise ask for 16,000 output samples per input sample.
inline constexpr int kMinSourceRate = 8000;
inline constexpr int kMaxSourceRate = 768000;
inline constexpr int kMaxChannels = 64;

// The most samples a decode hands on at once.
inline constexpr size_t kDecodeBlock = 4096;

// Receives the decoded signal in order, at most kDecodeBlock samples a call.
// An error it answers ends the decode with that error.
using SampleSink = std::function<Status(std::span<const float>)>;

// Streams the first usable audio track of a file to `sink` as 16 kHz mono:
// what the decode holds does not grow with the recording's length. A raised
// `cancel` ends it within a block with "Cancelled".
Status decode_audio_16k_stream(const std::string& path, const SampleSink& sink,
                               const std::atomic<bool>* cancel = nullptr);

// The same signal in one vector.
Result<std::vector<float>> decode_audio_16k(const std::string& path, const std::atomic<bool>* cancel = nullptr);

// ISO code of an English language name ("Vietnamese" -> "vi"); exact match.
std::optional<std::string_view> name_to_lang_code(std::string_view name);

// A sample as a 16-bit WAV holds it: clamped to [-1, 1], truncated, NaN as silence.
int16_t pcm16(float s);

// 44-byte header plus signed 16-bit samples, mono, 16 kHz.
std::string encode_wav_16k(std::span<const float> samples);

// 128-band log-mel spectrogram: 25 ms Hann windows every 10 ms, 400-point
// FFT, Slaney mel filters, log10 and an 8-decade clamp per call.
class MelExtractor {
 public:
  static constexpr size_t kBands = 128;
  static constexpr size_t kFftSize = 400;
  static constexpr size_t kHop = 160;

  // Builds the filter matrix and plans the FFT.
  static Result<MelExtractor> create();

  // (values, frames): band-major, value of band m at frame t at m * frames + t.
  // Never fails; safe to call from several threads at once.
  std::pair<std::vector<float>, size_t> log_mel(std::span<const float> samples) const;

  size_t n_freq() const { return n_freq_; }
  const std::vector<float>& filters() const { return filters_; }  // 128 x n_freq, row-major

  struct Plan;

 private:
  MelExtractor() = default;

  std::vector<float> filters_;           // mel filter matrix, 128 x n_freq_
  size_t n_freq_ = 0;                    // FFT bins per filter row (201)
  std::vector<std::pair<uint32_t, uint32_t>> spans_;  // per band: first bin, one past the last non-zero bin
  std::vector<float> window_;            // periodic Hann, 400 values
  std::shared_ptr<const Plan> plan_;     // forward FFT, planned once
};

}  // namespace audio_io
