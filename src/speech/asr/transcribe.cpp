// Whole-file transcription: 30 s chunks, one subtitle segment per chunk
// that yields text, with the chunk's own times.
#include <algorithm>
#include <cmath>

#include "speech/asr/asr.h"
#include "speech/asr/audio_io.h"
#include "util/log.h"
#include "util/text.h"

namespace asr {

namespace {

// The file's language is the given text as passed; only a blank one or the
// bare word "auto" (any ASCII case, no padding) defers to the engine. The
// prompt's rule trims first; this one deliberately does not.
bool defers_to_engine(const std::optional<std::string>& language) {
  if (!language || util::trim(*language).empty()) return true;
  return util::equals_ignore_ascii_case(*language, "auto");
}

}  // namespace

std::string srt_time(float seconds) {
  float r = std::round(seconds * 100.0f);  // halves away from zero
  uint64_t ms = r > 0.0f ? static_cast<uint64_t>(r) * 10 : 0;
  return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3600000, (ms % 3600000) / 60000, (ms % 60000) / 1000, ms % 1000);
}

Result<FileTranscript> transcribe_file(const util::Slot<AsrEngine>& slot, const std::string& path,
                                       const std::optional<std::string>& language,
                                       const std::shared_ptr<std::mutex>& mlx_lock,
                                       const std::shared_ptr<std::atomic<bool>>& cancel) {
  if (cancel && cancel->load()) return Err("Cancelled");
  auto decoded = audio_io::decode_audio_16k(path, cancel.get());
  if (!decoded && cancel && cancel->load()) return Err("Cancelled");
  if (!decoded) return Err("Audio extraction: {}", decoded.error());
  const std::vector<float>& samples = *decoded;
  const size_t total = samples.size();
  const float total_secs = static_cast<float>(total) / 16000.0f;

  FileTranscript out;
  std::optional<std::string> detected;
  for (size_t offset = 0; offset < total; offset += kChunkSamples) {
    if (cancel && cancel->load()) return Err("Cancelled");
    const size_t len = std::min(kChunkSamples, total - offset);
    if (len < kMinChunkSamples) continue;

    Result<AsrOutput> result;
    {
      // MLX lock first, then the slot; both released after this chunk.
      std::unique_lock<std::mutex> mlx;
      if (mlx_lock) mlx = std::unique_lock(*mlx_lock);
      auto guard = slot.lock();
      if (!guard) return Err(guard.error());
      if (guard->empty()) return Err("Qwen3-ASR model not loaded");
      result = (*guard)->transcribe(std::span(samples).subspan(offset, len), language);
    }
    if (!result) return Err(result.error());

    if (!detected && result->language) detected = result->language;
    if (!result->text.empty()) {
      const float start = static_cast<float>(offset) / 16000.0f;
      const float end = std::min(static_cast<float>(len) / 16000.0f + start, total_secs);
      out.segments.push_back(srt::Segment{
          .index = static_cast<uint32_t>(out.segments.size() + 1),
          .start_time = srt_time(start),
          .end_time = srt_time(end),
          .text = std::move(result->text),
          .translated_text = std::nullopt,
      });
    }
  }

  std::string name = !defers_to_engine(language) ? *language : detected.value_or("English");
  out.language_code = std::string(audio_io::name_to_lang_code(name).value_or("en"));
  util::log("asr", "segments={} lang={}", out.segments.size(), util::escape_control(name));
  return out;
}

}  // namespace asr
